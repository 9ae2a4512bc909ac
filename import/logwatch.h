#pragma once

#include <QString>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace att {

// Sleeps until a followed log may have changed, without polling it: on Linux
// the kernel reports writes to the open file and files appearing, renamed or
// removed at the log's path (inotify); elsewhere, or when the kernel refuses,
// only the fallback interval of wait() wakes it. A wake-up is a hint to look,
// never a promise that something changed.
//
// watchPath(), watchFile() and wait() are for one thread, the reading one;
// wake() may come from any thread.
class LogWatch {
public:
    LogWatch();
    ~LogWatch();
    LogWatch(const LogWatch&) = delete;
    LogWatch& operator=(const LogWatch&) = delete;

    // Watches the directory entry `logPath`: a file created, written, renamed
    // or removed under that name.
    void watchPath(const QString& logPath);
    // Watches the file `filePath` names now, wherever it is renamed to later;
    // replaces the file watched before.
    void watchFile(const QString& filePath);

    // Returns when a watched change may have happened, wake() was called (also
    // before this call), or `fallback` has passed.
    void wait(std::chrono::milliseconds fallback);
    // Ends the current or the next wait() at once.
    void wake();

    // Whether the kernel reports changes; false means only the fallback wakes.
    bool kernelReports() const { return m_inotify >= 0 && m_pathWatch >= 0; }

private:
    int m_inotify = -1;
    int m_wakeFd = -1;
    int m_pathWatch = -1;
    int m_fileWatch = -1;
    QString m_fileName;  // the log's name in its directory

    // Without a kernel source of events.
    std::mutex m_mutex;
    std::condition_variable m_woken;
    bool m_wakeRequested = false;
};

}  // namespace att
