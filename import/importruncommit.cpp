#include "import/importrun.h"

#include "store/attendancestore.h"

#include <algorithm>

// The run's side of the store: handing it the queued records, committing,
// and counting what was committed.
namespace att {

namespace {

// How often an idle follower looks whether the database ended its session,
// so that it fails at once (and a supervisor starts it again) rather than
// when the next line comes.
constexpr std::chrono::milliseconds kIdleSessionCheck{1000};

}  // namespace

bool ImportRun::commitWhileWaiting(bool idle, RunReport& report)
{
    // A batch must not hold the database while the log is slow to come.
    if (StoreError error = commit(false); !error.ok()) {
        fail(report, error);
        return false;
    }
    if (StoreError error = checkIdleSession(idle); !error.ok()) {
        fail(report, error);
        return false;
    }
    return true;
}

StoreError ImportRun::checkIdleSession(bool idle)
{
    if (!idle) {
        m_sinceSessionCheck.invalidate();
        return {};
    }
    if (m_sinceSessionCheck.isValid() && m_sinceSessionCheck.elapsed() < kIdleSessionCheck.count())
        return {};
    m_sinceSessionCheck.start();
    return m_store.checkConnection();
}

void ImportRun::passCheckpoint()
{
    if (!m_done.pending)
        return;
    m_store.advanceCheckpoint(m_done.fingerprint, m_done.offset, m_done.lineNumber, m_done.tail, m_fileId);
    m_done.pending = false;
}

void ImportRun::reportCommitted(RunReport& report) const
{
    const RecordCounts& counts = m_queue.counts();
    report.recordCount = counts.records;
    // Only what was committed counts as stored.
    report.successCount = static_cast<int>(m_store.committedRecords() - m_committedBefore);
    report.repeatCount = counts.repeats;
    report.refusedCount = counts.refused;
    report.cutOffRecords = counts.cutOff;
    // What was read past the last commit is read again by the next run.
    report.committedBytes = m_committedPosition.offset;
    for (std::size_t i = 0; i < report.rangesRead.size(); ++i) {
        ByteRange& range = report.rangesRead[i];
        if (i == m_committedPosition.range)
            range.to = std::max(range.from, m_committedPosition.offset);
        else if (i > m_committedPosition.range)
            range.to = range.from;
    }
}

StoreError ImportRun::commit(bool force)
{
    const bool pending = m_store.hasPendingWrites();
    if (pending)
        m_observer.aboutToCommit();
    const StoreError error = force ? m_store.CommitPending() : m_store.commitIfDue();
    // After a failed commit nothing more is: the rolled-back lines are not.
    m_commitFailed = m_commitFailed || !error.ok();
    if (m_commitFailed || m_store.hasPendingWrites())
        return error;
    // Nothing waits for a commit: every settled line is as durable as it gets.
    m_committedPosition = m_settledPosition;
    if (pending)
        m_observer.linesCommitted();
    return error;
}

StoreError ImportRun::flushQueue()
{
    m_queuedSince.invalidate();
    if (m_queue.empty())
        return {};
    const StoreError error = m_queue.flush(&m_lineNumber);
    // Every line done so far has its records in the batch now.
    if (error.ok()) {
        passCheckpoint();
        m_settledPosition = m_donePosition;
        m_observer.linesSettled(m_lastLine);
    }
    return error;
}

bool ImportRun::flushQueue(RunReport& report)
{
    if (StoreError error = flushQueue(); !error.ok()) {
        fail(report, error, QStringLiteral("stopped at log line %1").arg(m_lineNumber));
        return false;
    }
    return true;
}

}  // namespace att
