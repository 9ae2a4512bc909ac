#include "app/importworker.h"

#include "app/linestore.h"

#include <QElapsedTimer>

#include <utility>

namespace att {

// Gathers what the run reports on the worker's thread and sends it on in
// batches: when kBatchIntervalMs have passed and the window has taken the last
// batch. A window that falls behind thus gets fewer, larger batches rather
// than a growing queue of them.
class ImportWorker::Observer final : public ImportObserver {
public:
    explicit Observer(ImportWorker& worker) : m_worker(worker) { m_sinceSent.start(); }

    void clearMessages() override
    {
        m_output.cleared = true;
        m_output.lines.resize(0);
        m_output.lineCount = 0;
    }

    void appendMessage(const QString& line) override
    {
        if (m_output.lineCount > 0)
            m_output.lines += '\n';
        ++m_output.lineCount;
        LineStore::appendUtf8Lines(m_output.lines, line);
        sendIfDue();
    }

    void setProgress(int value) override
    {
        m_output.progress = value;
        sendIfDue();
    }

    void setSummary(const QString& text) override { m_output.summary = text; }
    void setBusy(bool busy) override { m_output.busy = busy; }

    bool stopRequested() override { return m_worker.m_stopRequested.load(std::memory_order_relaxed); }

    // Sends whatever is gathered, due or not.
    void send()
    {
        m_worker.m_outputInFlight.store(true);
        emit m_worker.outputReady(std::exchange(m_output, RunOutput()));
        m_sinceSent.restart();
    }

private:
    void sendIfDue()
    {
        if (m_sinceSent.hasExpired(kBatchIntervalMs) && !m_worker.m_outputInFlight.load())
            send();
    }

    ImportWorker& m_worker;
    RunOutput m_output;
    QElapsedTimer m_sinceSent;
};

void ImportWorker::run(const QString& connectionString, const QString& logPath)
{
    // A batch of an earlier run that never reached a window must not hold
    // back this run's.
    m_outputInFlight.store(false);
    Observer observer(*this);
    const RunReport report = ImportRun(m_store, observer).run(connectionString, logPath);
    observer.send();
    emit runEnded(report);
}

void ImportWorker::disconnectStore()
{
    m_store.Disconnect();
}

}  // namespace att
