#pragma once

#include "store/postgresqlsession.h"
#include "store/storeengine.h"

namespace att {

// PostgreSQL, on libpq: a refused statement aborts the transaction, so records
// are written inside savepoints; SQLSTATE classes 22 and 23 refuse a record.
//
// Importers on several machines share the database. With the unique index
// on (Checktime, Userid) they write at once: the index keeps pairs single,
// and a pair another importer stored first is a repeat, never a refusal.
// Without it, each importer copies its new records while the others write,
// and only the look for pairs stored beside the copy, and the commit, wait
// for the move lock: no pair is stored twice. Both take the import lock
// shared; changes of the tables (the checkpoint table, Status) take it
// alone, and so wait for the batches under way, as do importers of earlier
// versions, which take it alone too.
class PostgreSqlEngine final : public StoreEngine {
public:
    // The advisory lock's key, the same for every importer of a database.
    static constexpr qint64 kImportLockKey = 0x4174744c6f67;  // "AttLog"
    // The advisory lock under which importers without the unique index
    // look at their copies and commit them, one at a time.
    static constexpr qint64 kMoveLockKey = 0x4174744d6f76;  // "AttMov"

    StoreError open(const ConnectionTarget& target, bool mayCreate) override;
    Session& session() override { return m_session; }
    // A connect that waits for the server is given up once a stop is asked for.
    void setStopCheck(std::function<bool()> stopRequested) override
    {
        m_session.setStopCheck(std::move(stopRequested));
    }
    // Waits for the import lock, alone; the transaction reads committed rows
    // afresh at each statement, whatever the session's default isolation level.
    StoreError begin() override;
    // A batch of records: the import lock, shared; see above.
    StoreError beginRecords() override;
    // Without the unique index, so that the move lock is held from a
    // batch's look for twins to its commit only; with it, once other
    // importers were met, so that they wait for this one's rows as briefly
    // as can be, and its copies in key order hold no rows of earlier batches.
    bool commitsEachRecordBatch() const override
    {
        return m_indexes && (!m_indexes->uniquePair || m_session.metOtherWriters());
    }
    // A transaction in which a statement failed is rolled back and said so:
    // the server would answer its COMMIT as if it had been kept.
    StoreError commit() override;
    void rollback() override;
    // A dry run's batch: a read-only transaction, committed so that its
    // session's temporary table keeps what it added (the server lets such a
    // transaction write nothing else).
    StoreError beginReading() override;
    StoreError endReading() override;
    // A statement cancelled for a stop request: Stopped.
    StoreError::Cause causeOf(const SessionError& error) const override;
    std::unique_ptr<RecordStatements> prepareRecordStatements(StoreError* error) override;
    QString missingRepeatCheckIndex() override;
    // The server's own words: "permission denied for table NAME".
    QString writeRefused(const QString& table, const QString& action) override;
    QString schemaResource() const override { return QStringLiteral(":/schema/postgresql.sql"); }
    QString countTablesStatement() const override;
    bool hasCheckpointTable() override;
    // A time with its offset from UTC, so that importers in several time zones
    // write comparable times.
    QVariant checkpointTimeValue(const QDateTime& now) const override;

    // The one-line error for a session that ended under the run.
    static StoreError connectionLost(const QString& detail);

protected:
    StoreError sessionLost(const QString& detail) const override { return connectionLost(detail); }
    std::optional<CheckpointTypes> checkpointTypes() const override;

private:
    // What the catalog says of Checkinout's indexes, read once per connection.
    struct CheckinoutIndexes {
        bool servesRepeatCheck = false;  // one led by Userid and Checktime, in either order
        bool uniquePair = false;         // a unique one on exactly those, that ON CONFLICT can use
        bool checkTimeLeads = false;     // one led by Checktime, without a predicate
    };
    StoreError readCheckinoutIndexes();
    // Begins a transaction that first takes `lock`.
    StoreError beginLocked(const QString& lock);

    PostgreSqlSession m_session;
    std::optional<CheckinoutIndexes> m_indexes;
};

}  // namespace att
