#pragma once

#include "store/connectiontarget.h"
#include "store/logcheckpoint.h"
#include "store/recordstatements.h"
#include "store/sqlitebusywait.h"
#include "store/storeerror.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QSqlDatabase>
#include <QString>
#include <QVariant>

#include <functional>
#include <memory>
#include <string_view>

class QSqlError;

namespace att {

// What differs between database engines, chosen once when a connection opens:
// the driver and its options, how a write batch begins and ends, how a refused
// record is told from a failure that ends the run, and how a check time is
// bound. The store holds one for the life of a connection.
class StoreEngine {
public:
    virtual ~StoreEngine() = default;

    // The Qt SQL driver and the options it is opened with.
    virtual QString driverName() const = 0;
    virtual QString connectOptions() const { return {}; }

    // Checks and settings right after the connection opened. An error means the
    // database is unusable and the connection is closed again: ConnectionFailed
    // when it is not a database this program can use, RunFailed when it is
    // one but cannot be used now (locked past the timeout).
    virtual StoreError afterOpen(QSqlDatabase& db) { Q_UNUSED(db); return {}; }

    // Where the engine waits for a lock on its own, it asks `stopRequested`
    // while it waits and gives up once that says true; the statement then
    // fails as on a timeout. Set before the connection opens.
    virtual void setStopCheck(std::function<bool()> stopRequested) { Q_UNUSED(stopRequested); }

    // Starts a write batch. Fails with RunFailed when the engine will not let
    // this program write now (locked past the timeout, read-only, ...).
    virtual StoreError begin(QSqlDatabase& db);
    // Makes the batch durable. A failure means the batch is gone: rollback()
    // follows, and the run cannot go on.
    virtual StoreError commit(QSqlDatabase& db);
    virtual void rollback(QSqlDatabase& db);
    // A dry run's batch: a transaction that only reads, ended by
    // endReading(), which keeps nothing. Failures end the run.
    virtual StoreError beginReading(QSqlDatabase& db);
    virtual StoreError endReading(QSqlDatabase& db);

    // `error`, a write that failed and ends the run, or a truer account of it
    // where the engine has one.
    virtual StoreError writeFailed(StoreError error) const { return error; }

    // Whether a failed statement refused only the record it wrote (a constraint,
    // a value the column will not take); anything else ends the run.
    virtual bool refusesRecordOnly(const QSqlError& error) const = 0;
    // Whether a refused statement spoils the rest of the transaction unless it
    // ran inside a savepoint.
    virtual bool needsSavepointPerRecord() const { return false; }

    // The check time (day-count) as the Checktime parameter of this engine.
    virtual QVariant checkTimeValue(double dayCount) const;

    // Prepares the repeat check and the insert on `db`, which must outlive them.
    virtual std::unique_ptr<RecordStatements> prepareRecordStatements(QSqlDatabase& db, StoreError* error) const
    {
        return prepareQtRecordStatements(db, *this, error);
    }

    // When no index of Checkinout serves the repeat check (one whose first two
    // columns are Userid and Checktime, in either order), a statement that would
    // add one; otherwise, or where the engine cannot tell, the empty text.
    virtual QString missingRepeatCheckIndex(QSqlDatabase& db) const { Q_UNUSED(db); return {}; }
    // The statement that creates the table of import checkpoints when it is
    // missing (columns LogPath text primary key, Fingerprint text, and the 64-bit
    // integers FingerprintBytes, ByteOffset, LineNumber, then UpdatedAt, the
    // time of the last write). Empty when resumed imports are not offered on
    // this engine.
    virtual QString checkpointTableStatement() const { return {}; }
    // Prepares the statements on the existing checkpoint table; `db` must
    // outlive them. Without `laterColumns` they leave out the columns of
    // kLaterCheckpointColumns, which the table lacks.
    virtual std::unique_ptr<CheckpointStatements> prepareCheckpointStatements(QSqlDatabase& db, bool laterColumns,
                                                                              StoreError* error) const
    {
        return prepareQtCheckpointStatements(db, *this, laterColumns, error);
    }
    // Whether the table of import checkpoints exists, as the unqualified name
    // in the checkpoint statements finds it; false where the engine cannot tell.
    virtual bool hasCheckpointTable(QSqlDatabase& db) const;
    // `now` as the UpdatedAt parameter: local time as text "yyyy-MM-dd HH:mm:ss".
    virtual QVariant checkpointTimeValue(const QDateTime& now) const;
    // The error of a failed statement on `table`: RunFailed naming the table,
    // or the engine's own words for a session that ended under the run.
    virtual StoreError statementFailed(const QSqlDatabase& db, const QSqlError& error, const QString& table) const;
    // What a person can do about a failed statement (StoreError::Cause): the
    // engine reads its own error code. The default reads an SQLSTATE.
    virtual StoreError::Cause causeOf(const QSqlError& error) const;
    // RunFailed for a failed statement, with its cause; "context: text" when
    // `context` is not empty.
    StoreError failure(const QSqlError& error, const QString& context = QString()) const;

    // Whether the database refuses a Checkinout row whose Checktype is not a
    // Statusid (the foreign key of the attendance schema). A dry run refuses what
    // this says the database would; engines that cannot tell assume the key.
    virtual bool checkTypeReferencesStatus(QSqlDatabase& db) const
    {
        Q_UNUSED(db);
        return true;
    }

    // The schema script that creates the tables (a resource path), and the
    // statement counting the tables already there; empty when this program
    // does not create tables on this engine.
    virtual QString schemaResource() const { return {}; }
    virtual QString countTablesStatement() const { return {}; }

    // Creates the engine for a resolved connection target.
    static std::unique_ptr<StoreEngine> create(const ConnectionTarget& target);
};

// How the engines' own error codes are read, one place for the Qt SQL paths
// and for the statements that talk to an engine's library directly.
// An SQLite result code, primary or extended: whether it refuses only the row
// (a constraint, a value of the wrong type, a value too big).
bool sqliteCodeRefusesRecord(int resultCode);
// An SQLSTATE: whether it refuses only the records the statement wrote (class
// 22, a value the column will not take; 23, a constraint), and whether the
// session is gone with it (class 08, a connection exception; 57P, the server
// shutting down or the database dropped).
bool sqlStateRefusesRecord(std::string_view state);
bool sqlStateEndsSession(std::string_view state);
// What a person can do about an SQLite result code or an SQLSTATE: the
// database is locked by another program (SQLite's BUSY and LOCKED, SQLSTATE
// 55P03), or cannot be written (SQLite's READONLY, SQLSTATE 25006).
StoreError::Cause sqliteCodeCause(int resultCode);
StoreError::Cause sqlStateCause(std::string_view state);

// A one-line text for a database error, without driver internals. A password
// that the driver echoes inside another value (a host or database name that
// swallowed it for want of a ';') is masked.
QString databaseErrorText(const QSqlError& error);

// SQLite: one writer at a time for the whole file. A batch takes the write lock
// up front; between batches the lock is left free long enough that another
// program waiting for it with its busy timeout gets its turn.
class SqliteEngine final : public StoreEngine {
public:
    // How long a statement waits for a lock another program holds before the
    // run fails, unless the connection string sets "Busy Timeout".
    static constexpr int kDefaultBusyTimeoutMs = 10000;
    // A waiting SQLite writer retries every 100 ms at most: a pause of twice
    // that, even on a loaded machine long enough for its retry to fall inside,
    // after at most this much writing lets a writer with a busy timeout of
    // 2 s in (a pause starts within 1.5 s of its first try).
    static constexpr int kMaxHoldStreakMs = 1200;
    static constexpr int kYieldPauseMs = 200;

    explicit SqliteEngine(const ConnectionTarget& target);

    QString driverName() const override { return QStringLiteral("QSQLITE"); }
    QString connectOptions() const override;
    StoreError afterOpen(QSqlDatabase& db) override;
    void setStopCheck(std::function<bool()> stopRequested) override;
    StoreError begin(QSqlDatabase& db) override;
    StoreError commit(QSqlDatabase& db) override;
    void rollback(QSqlDatabase& db) override;
    // SQLite refuses to write into a file that was removed or replaced under
    // it, in the words of a read-only database: that is said instead.
    StoreError writeFailed(StoreError error) const override;
    bool refusesRecordOnly(const QSqlError& error) const override;
    StoreError::Cause causeOf(const QSqlError& error) const override;
    std::unique_ptr<RecordStatements> prepareRecordStatements(QSqlDatabase& db, StoreError* error) const override;
    QString missingRepeatCheckIndex(QSqlDatabase& db) const override;
    bool checkTypeReferencesStatus(QSqlDatabase& db) const override;
    QString checkpointTableStatement() const override;

    QString schemaResource() const override { return QStringLiteral(":/schema/sqlite.sql"); }
    QString countTablesStatement() const override { return QStringLiteral("select count(*) from sqlite_master"); }

private:
    // The file the connection opened must still be the one at its path: a
    // batch committed into a removed or replaced file would be lost unseen.
    StoreError checkFileIdentity() const;

    QString m_path;
    int m_busyTimeoutMs;
    bool m_readOnly;
    SqliteBusyWait m_busyWait;  // the connection's busy handler, where it has one
    quint64 m_device = 0;
    quint64 m_inode = 0;
    bool m_identityKnown = false;
    QElapsedTimer m_holdStreak;  // time since the lock was last left free for a while
    QElapsedTimer m_sinceRelease;
    bool m_released = false;
};

// PostgreSQL: a refused statement aborts the transaction, so records are
// written inside savepoints; SQLSTATE classes 22 and 23 refuse a record.
//
// Importers on several machines share the database. Each write transaction
// first takes a transaction-level advisory lock, so one importer at a time
// checks and inserts, and every check sees what the others committed: no pair
// is stored twice, also in a site's own database without a unique index, and
// a record another importer stored first is a repeat, never a refusal.
class PostgreSqlEngine final : public StoreEngine {
public:
    // The advisory lock's key, the same for every importer of a database.
    static constexpr qint64 kImportLockKey = 0x4174744c6f67;  // "AttLog"

    explicit PostgreSqlEngine(const ConnectionTarget& target) : m_connectOptions(target.connectOptions) {}

    QString driverName() const override { return QStringLiteral("QPSQL"); }
    // libpq's keys of the connection string (sslmode, connect_timeout, ...).
    QString connectOptions() const override { return m_connectOptions; }
    StoreError afterOpen(QSqlDatabase& db) override;
    // Waits for the import lock; the transaction reads committed rows afresh
    // at each statement, whatever the session's default isolation level.
    StoreError begin(QSqlDatabase& db) override;
    StoreError commit(QSqlDatabase& db) override;
    void rollback(QSqlDatabase& db) override;
    StoreError beginReading(QSqlDatabase& db) override;
    StoreError endReading(QSqlDatabase& db) override;
    bool refusesRecordOnly(const QSqlError& error) const override;
    bool needsSavepointPerRecord() const override { return true; }
    std::unique_ptr<RecordStatements> prepareRecordStatements(QSqlDatabase& db, StoreError* error) const override;
    QString schemaResource() const override { return QStringLiteral(":/schema/postgresql.sql"); }
    QString countTablesStatement() const override;
    QString checkpointTableStatement() const override;
    std::unique_ptr<CheckpointStatements> prepareCheckpointStatements(QSqlDatabase& db, bool laterColumns,
                                                                      StoreError* error) const override;
    bool hasCheckpointTable(QSqlDatabase& db) const override;
    // A time with its offset from UTC, so that importers in several time zones
    // write comparable times.
    QVariant checkpointTimeValue(const QDateTime& now) const override;
    StoreError statementFailed(const QSqlDatabase& db, const QSqlError& error, const QString& table) const override;

    // The one-line error for a session that ended under the run.
    static StoreError connectionLost(const QString& detail);

private:
    QString m_connectOptions;
};

// ODBC: SQLSTATE classes 22 and 23 refuse a record; check times are bound as
// date-time values, as Access and other ODBC sources compare them.
class OdbcEngine final : public StoreEngine {
public:
    QString driverName() const override { return QStringLiteral("QODBC"); }
    bool refusesRecordOnly(const QSqlError& error) const override;
    QVariant checkTimeValue(double dayCount) const override;
};

}  // namespace att
