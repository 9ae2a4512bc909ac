#include "store/writebatch.h"

#include "store/storeengine.h"

namespace att {

WriteBatch::~WriteBatch() = default;

StoreError WriteBatch::open()
{
    if (m_open)
        return {};
    if (StoreError error = m_readOnly ? m_engine.beginReading() : m_engine.beginRecords(); !error.ok())
        return m_engine.writeFailed(error).withContext(m_readOnly ? QStringLiteral("cannot start reading")
                                                                  : QStringLiteral("cannot start writing"));
    m_open = true;
    m_records = 0;
    m_handled = 0;
    m_age.start();
    return {};
}

StoreError WriteBatch::commitIfDue()
{
    // Lines without records still move the checkpoint; a batch of its own
    // stores it when it is due.
    if (!m_open && m_checkpointMoved) {
        if (StoreError error = open(); !error.ok())
            return error;
    }
    const bool due = m_open && (m_handled >= kBatchRecords || m_age.elapsed() >= kBatchIntervalMs ||
                                (m_records > 0 && !m_readOnly && m_engine.commitsEachRecordBatch()));
    return due ? commit() : StoreError();
}

StoreError WriteBatch::commit()
{
    if (!hasPendingWrites())
        return {};
    if (StoreError error = open(); !error.ok())
        return error;
    m_open = false;
    // The checkpoint goes into the batch whose lines it covers, just before the
    // commit: both are stored, or neither. A dry run stores neither.
    if (m_checkpointMoved) {
        m_checkpoint.tail.reset();
        if (m_checkpointTail.size() == tailBytesAt(m_checkpoint.offset) && m_checkpoint.offset > 0)
            m_checkpoint.tail = LogFingerprint::of(m_checkpointTail);
    }
    StoreError error = m_checkpointMoved && !m_readOnly ? m_checkpoints->write(m_checkpoint) : StoreError();
    if (error.ok())
        error = m_readOnly ? m_engine.endReading() : m_engine.commit();
    if (!error.ok()) {
        error = m_engine.writeFailed(error);
        m_engine.rollback();
        // The stored checkpoint still tells where the committed lines end; a
        // later commit must not move it past records that are now gone.
        stopTracking();
        const int lost = m_records;
        m_records = 0;
        return error.withContext(QStringLiteral("the last %1 records could not be committed").arg(lost));
    }
    m_committed += m_records;
    m_records = 0;
    m_checkpointMoved = false;
    return {};
}

StoreError WriteBatch::trackCheckpoint(const QString& logPath, std::optional<LogCheckpoint>* stored,
                                       QStringList* otherLogs)
{
    if (hasPendingWrites()) {
        if (StoreError error = commit(); !error.ok())
            return error;
    }
    auto checkpoints = std::make_unique<CheckpointTable>(m_engine);
    if (StoreError error = checkpoints->open(!m_readOnly); !error.ok())
        return error;
    if (StoreError error = checkpoints->load(logPath, stored); !error.ok())
        return error;
    if (StoreError error = checkpoints->otherLogs(logPath, otherLogs); !error.ok())
        return error;
    m_checkpoints = std::move(checkpoints);
    m_checkpoint = stored->value_or(LogCheckpoint{logPath, {}, 0, 0, {}, {}});
    m_checkpointMoved = false;
    return {};
}

void WriteBatch::advanceCheckpoint(const LogFingerprint& fingerprint, std::int64_t offset, std::int64_t lineNumber,
                                   const QByteArray& tail, const QString& fileId)
{
    if (!m_checkpoints)
        return;
    m_checkpoint.fingerprint = fingerprint;
    m_checkpoint.offset = offset;
    m_checkpoint.lineNumber = lineNumber;
    m_checkpointTail = tail;
    m_checkpoint.fileId = fileId;
    m_checkpointMoved = true;
}

void WriteBatch::stopTracking()
{
    m_checkpoints.reset();
    m_checkpointMoved = false;
}

}  // namespace att
