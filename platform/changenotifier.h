#pragma once

#include <QString>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace att {

// Sleeps until a followed file may have changed, without polling it: where
// the system reports changes (inotify on Linux, directory change notices on
// Windows) it wakes on writes to the watched file and on files appearing,
// renamed or removed under the watched name; elsewhere, or when the system
// refuses, only the fallback interval of wait() wakes it. A wake-up is a hint
// to look, never a promise that something changed.
//
// watchPath(), watchFile() and wait() are for one thread, the reading one;
// wake() may come from any thread.
class ChangeNotifier {
public:
    ChangeNotifier();
    ~ChangeNotifier();
    ChangeNotifier(const ChangeNotifier&) = delete;
    ChangeNotifier& operator=(const ChangeNotifier&) = delete;

    // Watches the directory entry `path`: a file created, written, renamed
    // or removed under that name.
    void watchPath(const QString& path);
    // Watches the file `filePath` names now, wherever it is renamed to later
    // (where the system follows a file; on Windows its name in its folder);
    // replaces the file watched before.
    void watchFile(const QString& filePath);

    // Returns when a watched change may have happened, wake() was called (also
    // before this call), or `fallback` has passed.
    void wait(std::chrono::milliseconds fallback);
    // Ends the current or the next wait() at once.
    void wake();

private:
    // The system's source of events, defined by each platform's implementation;
    // null where there is none.
    struct System;
    std::unique_ptr<System> m_system;

    // Without a source of events of the system: only wake() ends a wait early.
    void waitForWake(std::chrono::milliseconds fallback);
    void signalWake();
    std::mutex m_mutex;
    std::condition_variable m_woken;
    bool m_wakeRequested = false;
};

}  // namespace att
