#pragma once

#include "store/logcheckpoint.h"
#include "store/storeerror.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <optional>

namespace att {

class StoreEngine;

// The store's writes between two commits: one transaction, committed every
// kBatchRecords records or kBatchIntervalMs milliseconds, whichever comes
// first, so that other programs sharing the database get in between; and the
// checkpoint of a resumed import, stored in the transaction of the lines it
// covers. A dry run's batch only reads, and its commit keeps nothing.
// `engine` must outlive the batch; used from the connection's thread.
class WriteBatch {
public:
    static constexpr int kBatchRecords = 5000;
    static constexpr int kBatchIntervalMs = 200;

    WriteBatch(StoreEngine& engine, bool readOnly) : m_engine(engine), m_readOnly(readOnly) {}
    ~WriteBatch();
    WriteBatch(const WriteBatch&) = delete;
    WriteBatch& operator=(const WriteBatch&) = delete;

    // Begins the transaction unless one is open. RunFailed when the engine
    // will not let this program write (or, in a dry run, read) now.
    StoreError open();
    // `handled` more records went through the open transaction, `stored` of
    // them stored. Repeats count towards the batch's size as well: a batch of
    // repeats holds the engine's lock (a server's import lock) no longer than
    // one of new records.
    void handled(int handled, int stored)
    {
        m_handled += handled;
        m_records += stored;
    }

    // Commits the open transaction, if any, with a checkpoint that moved. On
    // failure it is rolled back and the run cannot go on.
    StoreError commit();
    // Commits when the batch has reached its size or age, or has stored
    // records where the engine commits each batch that does.
    StoreError commitIfDue();

    // See AttendanceStore::trackCheckpoint() and advanceCheckpoint().
    StoreError trackCheckpoint(const QString& logPath, std::optional<LogCheckpoint>* stored, QStringList* otherLogs);
    void advanceCheckpoint(const LogFingerprint& fingerprint, std::int64_t offset, std::int64_t lineNumber,
                           const QByteArray& tail, const QString& fileId);
    // Tracking ends; a checkpoint not committed yet is forgotten.
    void stopTracking();

    qint64 committedRecords() const { return m_committed; }
    bool hasPendingWrites() const { return m_open || m_checkpointMoved; }

private:
    StoreEngine& m_engine;
    const bool m_readOnly;
    bool m_open = false;
    int m_records = 0;  // stored in the open transaction
    int m_handled = 0;  // gone through the open transaction: stored, repeated or refused
    qint64 m_committed = 0;
    QElapsedTimer m_age;

    std::unique_ptr<CheckpointTable> m_checkpoints;  // while a resumed import tracks its log
    LogCheckpoint m_checkpoint;                      // where the lines of the current batch end
    QByteArray m_checkpointTail;                     // the bytes m_checkpoint.tail is the digest of
    bool m_checkpointMoved = false;                  // m_checkpoint is not stored yet
};

}  // namespace att
