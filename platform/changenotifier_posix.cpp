#include "platform/changenotifier.h"

#ifdef __linux__

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace att {

namespace {

// Changes under the watched name in its directory: a new file, a rename, a
// removal, and writes to whichever file holds the name now.
constexpr std::uint32_t kPathEvents =
    IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB;
// Changes to the open file, under whatever name it has by now.
constexpr std::uint32_t kFileEvents = IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF;

}  // namespace

struct ChangeNotifier::System {
    int inotify = -1;
    int wakeFd = -1;
    int pathWatch = -1;
    int fileWatch = -1;
    QString pathName;  // the watched entry's name in its directory

    ~System()
    {
        if (inotify >= 0)
            ::close(inotify);
        if (wakeFd >= 0)
            ::close(wakeFd);
    }

    // Reads the pending events; whether one of them concerns what is watched.
    // Events about other files of the directory are read and let pass.
    bool takeRelevantEvents() const
    {
        bool relevant = false;
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t got = ::read(inotify, buffer, sizeof buffer);
            if (got <= 0)
                return relevant;
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->mask & IN_Q_OVERFLOW)
                    relevant = true;
                else if (event->wd == fileWatch)
                    relevant = true;
                else if (event->wd == pathWatch && event->len > 0 && QFile::decodeName(event->name) == pathName)
                    relevant = true;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }
};

ChangeNotifier::ChangeNotifier()
{
    auto system = std::make_unique<System>();
    system->inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    system->wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // Without a way to be woken, only the fallback wait is left.
    if (system->wakeFd >= 0)
        m_system = std::move(system);
}

ChangeNotifier::~ChangeNotifier() = default;

void ChangeNotifier::watchPath(const QString& path)
{
    if (!m_system || m_system->inotify < 0)
        return;
    System& system = *m_system;
    const QFileInfo info(path);
    system.pathName = info.fileName();
    if (system.pathWatch >= 0)
        ::inotify_rm_watch(system.inotify, system.pathWatch);
    system.pathWatch =
        ::inotify_add_watch(system.inotify, QFile::encodeName(info.absolutePath()).constData(), kPathEvents);
}

void ChangeNotifier::watchFile(const QString& filePath)
{
    if (!m_system || m_system->inotify < 0)
        return;
    System& system = *m_system;
    const int previous = system.fileWatch;
    system.fileWatch = ::inotify_add_watch(system.inotify, QFile::encodeName(filePath).constData(), kFileEvents);
    // The same file watched again keeps its descriptor.
    if (previous >= 0 && previous != system.fileWatch)
        ::inotify_rm_watch(system.inotify, previous);
}

void ChangeNotifier::wait(std::chrono::milliseconds fallback)
{
    using Clock = std::chrono::steady_clock;
    if (!m_system) {
        waitForWake(fallback);
        return;
    }
    const System& system = *m_system;
    const Clock::time_point deadline = Clock::now() + fallback;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return;
        pollfd fds[2] = {{system.wakeFd, POLLIN, 0}, {system.inotify, POLLIN, 0}};
        const int ready = ::poll(fds, system.inotify >= 0 ? 2 : 1, static_cast<int>(left.count()) + 1);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (ready == 0)
            return;
        if (fds[0].revents != 0) {
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t got = ::read(system.wakeFd, &count, sizeof count);
            return;
        }
        if (system.takeRelevantEvents())
            return;
    }
}

void ChangeNotifier::wake()
{
    if (!m_system) {
        signalWake();
        return;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(m_system->wakeFd, &one, sizeof one);
}

}  // namespace att

#else  // no source of events of the system: the fallback interval alone

namespace att {

struct ChangeNotifier::System {};

ChangeNotifier::ChangeNotifier() = default;
ChangeNotifier::~ChangeNotifier() = default;

void ChangeNotifier::watchPath(const QString&) {}

void ChangeNotifier::watchFile(const QString&) {}

void ChangeNotifier::wait(std::chrono::milliseconds fallback)
{
    waitForWake(fallback);
}

void ChangeNotifier::wake()
{
    signalWake();
}

}  // namespace att

#endif
