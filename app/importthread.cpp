/*
 * Runs each import as a call queued to m_context, which lives on the import thread, while the
 * owner's thread collects the results. The run's observer merges what it is told into m_output
 * under m_mutex and takeOutput() empties that, so lines add up between two calls while progress,
 * summary and busy keep just the latest value. The stop flag is an atomic outside the mutex.
 * m_running is set before a run is queued and cleared together with storing its report, which is
 * what waitForReport() sleeps on.
 */
#include "app/importthread.h"

#include "store/attendancestore.h"

#include <utility>

namespace att {

// Called by the run on the import thread; only stores what the owner's thread
// picks up with takeOutput().
class ImportThread::Observer final : public ImportObserver {
public:
    explicit Observer(ImportThread& owner) : m_owner(owner) {}

    void clearMessages() override
    {
        QMutexLocker lock(&m_owner.m_mutex);
        RunOutput& output = m_owner.m_output;
        output.cleared = true;
        output.lines.resize(0);
        output.lineCount = 0;
    }

    void appendMessage(const QString& line) override
    {
        QMutexLocker lock(&m_owner.m_mutex);
        RunOutput& output = m_owner.m_output;
        // The count decides, not the text: an empty line followed by "a" gives "\na" with a count
        // of 2.
        if (output.lineCount++ > 0)
            output.lines += u'\n';
        output.lines += line;
    }

    void setProgress(int value) override
    {
        QMutexLocker lock(&m_owner.m_mutex);
        m_owner.m_output.progress = value;
    }

    void setSummary(const QString& text) override
    {
        QMutexLocker lock(&m_owner.m_mutex);
        m_owner.m_output.summary = text;
    }

    void setBusy(bool busy) override
    {
        QMutexLocker lock(&m_owner.m_mutex);
        m_owner.m_output.busy = busy;
    }

    bool stopRequested() override { return m_owner.m_stopRequested.load(std::memory_order_relaxed); }

private:
    ImportThread& m_owner;
};

ImportThread::ImportThread(std::function<void()> finished)
    : m_finished(std::move(finished)), m_context(std::make_unique<QObject>()),
      m_store(std::make_unique<AttendanceStore>())
{
    m_thread.setObjectName(QStringLiteral("import"));
    m_context->moveToThread(&m_thread);
    m_thread.start();
}

ImportThread::~ImportThread()
{
    requestStop();
    // Queued after any run, so the store is idle by then.
    QMetaObject::invokeMethod(
        m_context.get(), [this] { m_store.reset(); }, Qt::BlockingQueuedConnection);
    m_thread.quit();
    m_thread.wait();
}

void ImportThread::start(const QString& connectionString, const QString& logPath)
{
    {
        QMutexLocker lock(&m_mutex);
        Q_ASSERT(!m_running);
        // Set before the run is queued, so a waitForReport() right after start() waits even if the
        // import thread has not begun.
        m_running = true;
        m_output = RunOutput();
    }
    // Reset here and not in runOnThread(), where it would wipe out a stop requested while the run
    // was still queued.
    m_stopRequested.store(false);
    QMetaObject::invokeMethod(
        m_context.get(), [this, connectionString, logPath] { runOnThread(connectionString, logPath); },
        Qt::QueuedConnection);
}

void ImportThread::runOnThread(const QString& connectionString, const QString& logPath)
{
    Observer observer(*this);
    const RunReport report = ImportRun(*m_store, observer).run(connectionString, logPath);
    {
        QMutexLocker lock(&m_mutex);
        m_report = report;
        m_running = false;
    }
    m_ended.wakeAll();
    // Called with the mutex released, since isRunning() or takeOutput() would otherwise block on
    // it.
    if (m_finished)
        m_finished();
}

void ImportThread::requestStop()
{
    m_stopRequested.store(true);
}

bool ImportThread::isRunning() const
{
    QMutexLocker lock(&m_mutex);
    return m_running;
}

RunReport ImportThread::waitForReport()
{
    QMutexLocker lock(&m_mutex);
    while (m_running)
        m_ended.wait(&m_mutex);
    return m_report;
}

void ImportThread::takeOutput(RunOutput& output)
{
    QMutexLocker lock(&m_mutex);
    // Text the caller left in `output` would end up in front of the run's next lines.
    std::swap(output.lines, m_output.lines);
    output.lineCount = std::exchange(m_output.lineCount, 0);
    output.cleared = std::exchange(m_output.cleared, false);
    output.progress = std::exchange(m_output.progress, std::nullopt);
    output.summary = std::exchange(m_output.summary, std::nullopt);
    output.busy = std::exchange(m_output.busy, std::nullopt);
}

void ImportThread::disconnectStore()
{
    // Calling this from m_finished would deadlock: the import thread would wait for itself.
    QMetaObject::invokeMethod(
        m_context.get(), [this] { m_store->Disconnect(); }, Qt::BlockingQueuedConnection);
}

}  // namespace att
