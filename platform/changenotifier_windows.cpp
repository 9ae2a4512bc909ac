#include "platform/changenotifier.h"

#include "platform/windowsfile.h"

#include <QFileInfo>

namespace att {

namespace {

constexpr DWORD kChanges = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE |
                           FILE_NOTIFY_CHANGE_ATTRIBUTES;

// Change notices of one folder about one name in it: a file created, written,
// renamed or removed under that name. With `followRenames`, the name goes
// with the file when it is renamed within the folder.
class FolderWatch {
public:
    FolderWatch(const QString& filePath, bool followRenames)
        : m_path(filePath), m_name(QFileInfo(filePath).fileName()), m_followRenames(followRenames)
    {
        m_folder = CreateFileW(windows::nativePath(QFileInfo(filePath).absolutePath()).c_str(), FILE_LIST_DIRECTORY,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
        m_overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        listen();
    }
    ~FolderWatch()
    {
        if (m_listening) {
            // The system writes into m_buffer until the request is cancelled.
            CancelIoEx(m_folder, &m_overlapped);
            DWORD unused = 0;
            GetOverlappedResult(m_folder, &m_overlapped, &unused, TRUE);
        }
        if (m_folder != INVALID_HANDLE_VALUE)
            CloseHandle(m_folder);
        if (m_overlapped.hEvent)
            CloseHandle(m_overlapped.hEvent);
    }
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    const QString& path() const { return m_path; }
    // Signalled when notices have come; null while nothing is asked for.
    HANDLE event() const { return m_listening ? m_overlapped.hEvent : nullptr; }

    // After event(): whether the notices concern the watched name; asks for
    // the next ones.
    bool takeRelevantNotices()
    {
        DWORD bytes = 0;
        const bool done = GetOverlappedResult(m_folder, &m_overlapped, &bytes, FALSE) != 0;
        m_listening = false;
        // No bytes: more changed than the buffer held, so anything may have.
        const bool relevant = !done || bytes == 0 || mentionsName(bytes);
        listen();
        return relevant;
    }

private:
    void listen()
    {
        if (m_folder == INVALID_HANDLE_VALUE || !m_overlapped.hEvent)
            return;
        ResetEvent(m_overlapped.hEvent);
        m_listening = ReadDirectoryChangesW(m_folder, m_buffer, sizeof m_buffer, FALSE, kChanges, nullptr,
                                            &m_overlapped, nullptr) != 0;
    }

    bool mentionsName(DWORD bytes)
    {
        bool relevant = false;
        bool renamedFromName = false;
        for (DWORD at = 0; at < bytes;) {
            const auto* notice = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(m_buffer + at);
            const QString name = QString::fromWCharArray(notice->FileName, notice->FileNameLength / sizeof(WCHAR));
            if (m_followRenames && renamedFromName && notice->Action == FILE_ACTION_RENAMED_NEW_NAME)
                m_name = name;
            renamedFromName = notice->Action == FILE_ACTION_RENAMED_OLD_NAME &&
                              name.compare(m_name, Qt::CaseInsensitive) == 0;
            if (name.compare(m_name, Qt::CaseInsensitive) == 0)
                relevant = true;
            if (notice->NextEntryOffset == 0)
                break;
            at += notice->NextEntryOffset;
        }
        return relevant;
    }

    QString m_path;
    QString m_name;
    bool m_followRenames;
    HANDLE m_folder = INVALID_HANDLE_VALUE;
    OVERLAPPED m_overlapped{};
    bool m_listening = false;
    alignas(DWORD) char m_buffer[16 * 1024];
};

}  // namespace

struct ChangeNotifier::System {
    HANDLE wake = nullptr;  // an auto-reset event: a wake() before a wait() is kept for it
    std::unique_ptr<FolderWatch> path;
    std::unique_ptr<FolderWatch> file;

    ~System()
    {
        if (wake)
            CloseHandle(wake);
    }
};

ChangeNotifier::ChangeNotifier()
{
    auto system = std::make_unique<System>();
    system->wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // Without a way to be woken, only the fallback wait is left.
    if (system->wake)
        m_system = std::move(system);
}

ChangeNotifier::~ChangeNotifier() = default;

void ChangeNotifier::watchPath(const QString& path)
{
    if (m_system)
        m_system->path = std::make_unique<FolderWatch>(path, false);
}

void ChangeNotifier::watchFile(const QString& filePath)
{
    if (m_system && !(m_system->file && m_system->file->path() == filePath))
        m_system->file = std::make_unique<FolderWatch>(filePath, true);
}

void ChangeNotifier::wait(std::chrono::milliseconds fallback)
{
    using Clock = std::chrono::steady_clock;
    if (!m_system) {
        waitForWake(fallback);
        return;
    }
    System& system = *m_system;
    const Clock::time_point deadline = Clock::now() + fallback;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return;
        HANDLE events[3] = {system.wake};
        FolderWatch* watches[3] = {nullptr};
        DWORD count = 1;
        for (FolderWatch* watch : {system.path.get(), system.file.get()}) {
            if (watch && watch->event()) {
                events[count] = watch->event();
                watches[count++] = watch;
            }
        }
        const DWORD ready = WaitForMultipleObjects(count, events, FALSE, static_cast<DWORD>(left.count()) + 1);
        if (ready == WAIT_OBJECT_0 || ready == WAIT_TIMEOUT || ready >= WAIT_OBJECT_0 + count)
            return;
        if (watches[ready - WAIT_OBJECT_0]->takeRelevantNotices())
            return;
    }
}

void ChangeNotifier::wake()
{
    if (!m_system) {
        signalWake();
        return;
    }
    SetEvent(m_system->wake);
}

}  // namespace att
