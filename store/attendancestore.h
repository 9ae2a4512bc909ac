#pragma once

#include "store/attendancerecord.h"
#include "store/connectiontarget.h"
#include "store/logcheckpoint.h"
#include "store/recordstatements.h"
#include "store/referencetables.h"
#include "store/storeerror.h"
#include "store/writebatch.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace att {

class StoreEngine;

// All access to the attendance database: one connection, the statements that the
// import runs, and the commit policy. Not safe for use by two runs at once; every
// call must come from the thread that made the connection.
//
// Writes are grouped into batches (WriteBatch), each one transaction,
// committed every kBatchRecords records or kBatchIntervalMs milliseconds,
// whichever comes first, so that other programs sharing the database get in
// between. Every error is
// sorted by its consequence (StoreError::Kind): RecordRefused leaves the batch
// intact and the run goes on; RunFailed means the run must stop; what was
// committed stays committed.
class AttendanceStore {
public:
    static constexpr int kBatchRecords = WriteBatch::kBatchRecords;
    static constexpr int kBatchIntervalMs = WriteBatch::kBatchIntervalMs;

    AttendanceStore();
    ~AttendanceStore();
    AttendanceStore(const AttendanceStore&) = delete;
    AttendanceStore& operator=(const AttendanceStore&) = delete;

    // Closes any open connection, then opens the database that
    // `connectionString` names. Never creates a database file. Fails with
    // ConnectionFailed when the database cannot be reached or is none this
    // program can use, and with RunFailed (cause Locked) when it was reached
    // but another program held it locked past the busy timeout.
    StoreError Connect(const QString& connectionString);

    // A wait for a lock another program holds (SQLite), or for a PostgreSQL
    // server's answer or connection, asks `stopRequested` every tenth of a
    // second at most and gives up once it says true, failing as on a timeout
    // (PostgreSQL: see PostgreSqlSession). Holds for the open connection and
    // the next ones. Called on the store's thread. Empty: waits run their course.
    void setStopCheck(std::function<bool()> stopRequested);
    // Commits pending writes and closes the connection; harmless when closed.
    // A commit that failed is returned: that batch is not stored.
    StoreError Disconnect();

    // From the next Connect() on, a dry run writes nothing: SQLite files are
    // opened read-only, missing Status rows are only looked for, batches take
    // no write lock, and the records a run would store are only counted (as
    // committed) and read as repeats afterwards; a check type that Status would
    // not hold is refused as the database would (DryRunRecordStatements).
    void setDryRun(bool dryRun) { m_dryRun = dryRun; }

    // Prepares every statement of an import, so that a missing table or column
    // fails the run before the first record (RunFailed).
    StoreError prepareStatements();

    // A statement that would add the index the repeat check needs, when the
    // database has none; the empty text otherwise. Never run unasked.
    QString missingRepeatCheckIndex();

    // Makes sure Status rows 0 to 15 exist; existing rows are left unchanged.
    // Writes only when a row is missing, in one transaction, so importers
    // seeding the same table at once do not collide.
    StoreError SeedStatusTable();

    // Reads FingerClient as it is now; later lookups answer from this snapshot.
    StoreError OpenDeviceTable();

    // The first FingerClient row whose Clientid equals the decimal text
    // `deviceIdText`: numerically for a numeric value, character for character
    // for a text value. Null when there is none. The pointer lives until the next
    // OpenDeviceTable() or Disconnect().
    const DeviceRow* LookupDevice(const QString& deviceIdText) const;

    // Imports `records` in order within the current batch; see
    // RecordStatements::importBatch. The way to hand over many records at once.
    StoreError importRecords(std::span<const AttendanceRecord> records, std::vector<RecordResult>* results);
    // How many records importRecords() takes best at once.
    std::size_t batchRecords() const
    {
        return m_records ? m_records->batchRecords() : RecordStatements::kBatchRecords;
    }

    // Whether the connection is still there, from what the server sent while
    // it was idle; never waits. RunFailed (a lost session) when it is not.
    StoreError checkConnection();

    // Commits the current batch, if any. On failure the batch is rolled back
    // and the run cannot go on.
    StoreError CommitPending();
    // Commits when the batch has reached its size or age; call between records
    // and while waiting for input.
    StoreError commitIfDue();

    // Resumed imports: opens the checkpoint table, creating it on first use, and
    // from then on every commit also stores, in the same transaction, the
    // checkpoint of `logPath` as advanceCheckpoint() last set it. `stored`
    // receives what an earlier run left; `otherLogs` the other logs that have a
    // checkpoint. Tracking ends with Disconnect(). A dry run reads the
    // checkpoint, never creates the table and never writes one.
    StoreError trackCheckpoint(const QString& logPath, std::optional<LogCheckpoint>* stored, QStringList* otherLogs);
    // Every line up to `offset` is imported into the current batch, or held
    // nothing to import. `tail` is the file's bytes just before `offset` (up
    // to LogFingerprint::kMaxBytes), `fileId` the file's identity (may be
    // empty). Only remembered; the next commit writes it, with the digest of
    // `tail`, worked out then rather than for every line.
    void advanceCheckpoint(const LogFingerprint& fingerprint, std::int64_t offset, std::int64_t lineNumber,
                           const QByteArray& tail = {}, const QString& fileId = {});

    // Records inserted and committed since Connect().
    qint64 committedRecords() const { return m_batch ? m_batch->committedRecords() : 0; }
    // Whether a batch or a moved checkpoint waits for its commit.
    bool hasPendingWrites() const { return m_batch && m_batch->hasPendingWrites(); }

    // Creates the attendance tables in a new, empty database; the only operation
    // that may create an SQLite database file.
    static StoreError createSchema(const QString& connectionString);

private:
    bool isConnected() const;
    // Prepares the record statements when they are not, and opens a batch.
    StoreError ensureBatch();

    ConnectionTarget m_target;
    std::unique_ptr<StoreEngine> m_engine;      // from Connect() to the next one
    std::unique_ptr<WriteBatch> m_batch;        // lives as long as m_engine
    std::unique_ptr<RecordStatements> m_records;
    bool m_dryRun = false;  // for the next Connect(); m_target.readOnly for this one
    std::function<bool()> m_stopCheck;
    DeviceTable m_devices;
};

}  // namespace att
