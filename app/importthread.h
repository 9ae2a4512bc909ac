#pragma once

#include "import/importrun.h"

#include <QMutex>
#include <QString>
#include <QThread>
#include <QWaitCondition>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

namespace att {

class AttendanceStore;

// What a run reported since it was last asked; see ImportThread::takeOutput.
struct RunOutput {
    bool cleared = false;  // the run cleared its messages: drop what was shown
    QString lines;         // new message lines, joined by '\n'
    int lineCount = 0;
    std::optional<int> progress;
    std::optional<QString> summary;
    std::optional<bool> busy;
};

// Runs imports on a thread of its own, so that the database work and the
// window's drawing use two cores. The AttendanceStore lives on that thread:
// every database call, the disconnect and its destruction happen there.
// Everything else is called from the owner's thread. Destroying the
// ImportThread stops a run, then disconnects and joins the thread.
class ImportThread final {
public:
    // `finished` is called on the import thread after each run; it may only
    // hand over to another thread (a queued invocation, for instance).
    explicit ImportThread(std::function<void()> finished);
    ~ImportThread();
    ImportThread(const ImportThread&) = delete;
    ImportThread& operator=(const ImportThread&) = delete;

    // Starts a run; there must be none going on.
    void start(const QString& connectionString, const QString& logPath);
    // The run stops at its next line or record; what it stored stays stored.
    void requestStop();
    bool isRunning() const;
    // Blocks until the run has ended and returns its report.
    RunReport waitForReport();

    // Moves what the run reported since the last call into `output`. The
    // text buffer `output` brings (emptied by the caller) goes back to the run,
    // so its memory is reused rather than allocated anew each time.
    void takeOutput(RunOutput& output);

    // Commits pending writes and closes the connection; waits for that. Not
    // during a run.
    void disconnectStore();

private:
    class Observer;

    void runOnThread(const QString& connectionString, const QString& logPath);

    std::function<void()> m_finished;
    QThread m_thread;
    std::unique_ptr<QObject> m_context;  // lives on m_thread; queued work runs there
    std::unique_ptr<AttendanceStore> m_store;
    std::atomic<bool> m_stopRequested{false};

    mutable QMutex m_mutex;  // guards everything below
    QWaitCondition m_ended;
    bool m_running = false;
    RunReport m_report;
    RunOutput m_output;
};

}  // namespace att
