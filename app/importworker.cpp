#include "app/importworker.h"

#include <QElapsedTimer>

namespace att {

// Sends what the run shows on in batches: when kBatchIntervalMs have passed
// and the window has taken the last batch. A window that falls behind thus
// gets fewer, larger batches rather than a growing queue of them.
class ImportWorker::Observer final : public RunOutputGatherer {
public:
    explicit Observer(ImportWorker& worker) : m_worker(worker) { m_sinceSent.start(); }

    bool stopRequested() override { return m_worker.m_stopRequested.load(std::memory_order_relaxed); }

    // Sends whatever is gathered, due or not.
    void send()
    {
        m_worker.m_outputInFlight.store(true);
        emit m_worker.outputReady(take());
        m_sinceSent.restart();
    }

protected:
    void gathered() override
    {
        if (m_sinceSent.hasExpired(kBatchIntervalMs) && !m_worker.m_outputInFlight.load())
            send();
    }

private:
    ImportWorker& m_worker;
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
