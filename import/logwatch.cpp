/*
 * Puts a reading thread to sleep until a log may have changed, on Linux by polling an inotify
 * descriptor together with an eventfd that other threads write to. The watch calls register a
 * directory and an open file on the one inotify descriptor, and wait() sorts the events by watch
 * number and file name. Where no eventfd could be had, and on other platforms, wait() and wake()
 * meet through a mutex, a condition variable and a flag instead.
 */
#include "import/logwatch.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#ifdef Q_OS_LINUX
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#endif

namespace att {

#ifdef Q_OS_LINUX

namespace {

// Changes under the log's name in its directory: a new file, a rename, a
// removal, and writes to whichever file holds the name now.
constexpr std::uint32_t kPathEvents =
    IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB;
// Changes to the open file, under whatever name it has by now.
constexpr std::uint32_t kFileEvents = IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF;

}  // namespace

LogWatch::LogWatch()
{
    m_inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    m_wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

LogWatch::~LogWatch()
{
    if (m_inotify >= 0)
        ::close(m_inotify);
    if (m_wakeFd >= 0)
        ::close(m_wakeFd);
}

void LogWatch::watchPath(const QString& logPath)
{
    if (m_inotify < 0)
        return;
    const QFileInfo info(logPath);
    m_fileName = info.fileName();
    if (m_pathWatch >= 0)
        ::inotify_rm_watch(m_inotify, m_pathWatch);
    // The directory is watched, not the file, so the log need not exist yet. On failure
    // m_pathWatch is -1 and kernelReports() answers false.
    m_pathWatch = ::inotify_add_watch(m_inotify, QFile::encodeName(info.absolutePath()).constData(), kPathEvents);
}

void LogWatch::watchFile(const QString& filePath)
{
    if (m_inotify < 0)
        return;
    // For the same file, old and new number are one watch, so removing the old one unconditionally
    // would leave nothing watched.
    const int previous = m_fileWatch;
    m_fileWatch = ::inotify_add_watch(m_inotify, QFile::encodeName(filePath).constData(), kFileEvents);
    // The same file watched again keeps its descriptor.
    if (previous >= 0 && previous != m_fileWatch)
        ::inotify_rm_watch(m_inotify, previous);
}

void LogWatch::wait(std::chrono::milliseconds fallback)
{
    using Clock = std::chrono::steady_clock;
    if (m_wakeFd < 0) {
        std::unique_lock lock(m_mutex);
        m_woken.wait_for(lock, fallback, [&] { return m_wakeRequested; });
        m_wakeRequested = false;
        return;
    }
    const Clock::time_point deadline = Clock::now() + fallback;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return;
        pollfd fds[2] = {{m_wakeFd, POLLIN, 0}, {m_inotify, POLLIN, 0}};
        // The cast above rounds down, so one millisecond is added to keep poll() from returning
        // early: with 249.9 ms left, it waits 250.
        const int ready = ::poll(fds, m_inotify >= 0 ? 2 : 1, static_cast<int>(left.count()) + 1);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (ready == 0)
            return;
        if (fds[0].revents != 0) {
            std::uint64_t count = 0;
            // Reading resets the counter, so several wake() calls before this point end one wait()
            // only.
            [[maybe_unused]] const ssize_t got = ::read(m_wakeFd, &count, sizeof count);
            return;
        }
        // Events about other files of the directory are read and let pass.
        bool relevant = false;
        alignas(inotify_event) char buffer[4096];
        // Reads until the non-blocking descriptor is empty; events left behind would make the next
        // poll() return at once.
        for (;;) {
            const ssize_t got = ::read(m_inotify, buffer, sizeof buffer);
            if (got <= 0)
                break;
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                // The kernel's queue was full and events were lost, so a change to the log may be
                // among them.
                if (event->mask & IN_Q_OVERFLOW)
                    relevant = true;
                else if (event->wd == m_fileWatch)
                    relevant = true;
                else if (event->wd == m_pathWatch && event->len > 0 &&
                         QFile::decodeName(event->name) == m_fileName)
                    relevant = true;
                // Records vary in length: the name, with its padding, follows the fixed header.
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        if (relevant)
            return;
    }
}

void LogWatch::wake()
{
    if (m_wakeFd >= 0) {
        // The counter stays above zero until wait() reads it, so a wake() that comes first is not
        // lost.
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(m_wakeFd, &one, sizeof one);
        return;
    }
    std::lock_guard lock(m_mutex);
    m_wakeRequested = true;
    m_woken.notify_all();
}

#else  // no kernel source of events: the fallback interval alone

LogWatch::LogWatch() = default;
LogWatch::~LogWatch() = default;

void LogWatch::watchPath(const QString& logPath)
{
    m_fileName = QFileInfo(logPath).fileName();
}

void LogWatch::watchFile(const QString&) {}

void LogWatch::wait(std::chrono::milliseconds fallback)
{
    std::unique_lock lock(m_mutex);
    // The flag lets an earlier wake() end this wait at once, and a spurious wake-up sleeps on.
    m_woken.wait_for(lock, fallback, [&] { return m_wakeRequested; });
    m_wakeRequested = false;
}

void LogWatch::wake()
{
    std::lock_guard lock(m_mutex);
    m_wakeRequested = true;
    m_woken.notify_all();
}

#endif

}  // namespace att
