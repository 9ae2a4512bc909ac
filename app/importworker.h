#pragma once

#include "app/runoutput.h"
#include "import/importrun.h"
#include "store/attendancestore.h"

#include <QObject>
#include <QString>

#include <atomic>

namespace att {

// Runs imports for a window, on the thread it has been moved to. It owns the
// window's database connection: every database call, the disconnect and the
// store's destruction happen on that thread, so it must also be destroyed
// there (deleteLater on the thread's finished signal). Runs are started and the
// store disconnected through queued calls; results come back through queued
// signals. Only requestStop(), clearStopRequest() and outputTaken() are called
// from other threads.
class ImportWorker final : public QObject {
    Q_OBJECT

public:
    // How long output gathers before it is sent. Each batch costs the window a
    // scroll and a redraw of its list, a few milliseconds whatever its size,
    // besides the lines themselves; ten batches a second keep the list and the
    // gauge moving at a fraction of that cost.
    static constexpr int kBatchIntervalMs = 100;

    ImportWorker() = default;

    // Any thread. The run going on, or the next one, stops at its next line or
    // record; what it stored stays stored.
    void requestStop() { m_stopRequested.store(true); }
    // Any thread, while no run is going on: the next run goes to its end.
    void clearStopRequest() { m_stopRequested.store(false); }

    // Any thread: the receiver of outputReady has dealt with the last batch;
    // until then the run gathers its output into the next one.
    void outputTaken() { m_outputInFlight.store(false); }

public slots:
    // Imports the log at `logPath` into the database that `connectionString`
    // names; outputReady carries what the run shows along the way, runEnded
    // (always emitted, after the last batch) how it ended.
    void run(const QString& connectionString, const QString& logPath);
    // Commits pending writes and closes the connection; harmless when closed.
    void disconnectStore();

signals:
    void outputReady(const att::RunOutput& output);
    void runEnded(const att::RunReport& report);

private:
    class Observer;

    AttendanceStore m_store;
    std::atomic<bool> m_stopRequested{false};
    std::atomic<bool> m_outputInFlight{false};
};

}  // namespace att
