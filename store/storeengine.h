#pragma once

#include "store/connectiontarget.h"
#include "store/odbcsession.h"
#include "store/recordstatements.h"
#include "store/session.h"
#include "store/storeerror.h"

#include <QDateTime>
#include <QString>
#include <QVariant>

#include <functional>
#include <memory>
#include <optional>

namespace att {

// What differs between database engines, chosen once per connection: how the
// connection opens, how a write batch begins and ends, how a refused record is
// told from a failure that ends the run, and how a check time is bound. Each
// engine owns its session; the store holds one engine for the life of a
// connection.
class StoreEngine {
public:
    virtual ~StoreEngine() = default;

    // Opens the database. ConnectionFailed when it cannot be reached or is
    // none this program can use; RunFailed when it is one but cannot be used
    // now (locked past the timeout). Only `mayCreate` makes a missing SQLite
    // file. Messages start with the target's description.
    virtual StoreError open(const ConnectionTarget& target, bool mayCreate = false) = 0;
    void close() { session().close(); }
    // The connection, open between open() and close().
    virtual Session& session() = 0;

    // Where the engine waits for a lock on its own, it asks `stopRequested`
    // while it waits and gives up once that says true; the statement then
    // fails as on a timeout. Set before open().
    virtual void setStopCheck(std::function<bool()> stopRequested) { Q_UNUSED(stopRequested); }

    // Starts a write batch. Fails with RunFailed when the engine will not let
    // this program write now (locked past the timeout, read-only, ...).
    virtual StoreError begin();
    // Starts a write batch of records (and of the checkpoint that goes with
    // them); begin() by default. An engine whose importers write at once
    // takes a lighter lock here than begin()'s, which stays for changes of
    // the tables themselves.
    virtual StoreError beginRecords() { return begin(); }
    // Whether each call of RecordStatements::importBatch that stored records
    // must be committed before the next: the engine's statements rely on it
    // to keep importers from waiting on each other in a circle.
    virtual bool commitsEachRecordBatch() const { return false; }
    // Makes the batch durable. A failure means the batch is gone: rollback()
    // follows, and the run cannot go on.
    virtual StoreError commit();
    virtual void rollback();
    // A dry run's batch: a transaction that only reads, ended by
    // endReading(), which keeps nothing. Failures end the run.
    virtual StoreError beginReading();
    virtual StoreError endReading();

    // `error`, a write that failed and ends the run, or a truer account of it
    // where the engine has one.
    virtual StoreError writeFailed(StoreError error) const { return error; }

    // Whether a failed statement refused only the record it wrote (a
    // constraint, a value the column will not take); anything else ends the
    // run. The default reads an SQLSTATE.
    virtual bool refusesRecordOnly(const SessionError& error) const;
    // What a person can do about a failed statement (StoreError::Cause). The
    // default reads an SQLSTATE.
    virtual StoreError::Cause causeOf(const SessionError& error) const;
    // RunFailed for the session's last failure, with its cause; "context:
    // text" when `context` is not empty. A session that ended is said so.
    StoreError failure(const QString& context = QString());

    // The check time (day-count) as the Checktime parameter of this engine.
    virtual QVariant checkTimeValue(double dayCount) const;

    // Prepares the repeat check and the insert on the open session, which must
    // outlive them. RunFailed naming the table when they cannot be prepared.
    virtual std::unique_ptr<RecordStatements> prepareRecordStatements(StoreError* error);

    // When no index of Checkinout serves the repeat check (one whose first two
    // columns are Userid and Checktime, in either order), a statement that would
    // add one; otherwise, or where the engine cannot tell, the empty text.
    virtual QString missingRepeatCheckIndex() { return {}; }
    // The statement that creates the table of import checkpoints when it is
    // missing (columns LogPath text primary key, Fingerprint text, and the 64-bit
    // integers FingerprintBytes, ByteOffset, LineNumber, then UpdatedAt, the
    // time of the last write). Empty when resumed imports are not offered on
    // this engine.
    QString checkpointTableStatement() const;
    // Whether the table of import checkpoints exists, as the unqualified name
    // in the checkpoint statements finds it; false where the engine cannot tell.
    virtual bool hasCheckpointTable() { return false; }
    // `now` as the UpdatedAt parameter: local time as text "yyyy-MM-dd HH:mm:ss".
    virtual QVariant checkpointTimeValue(const QDateTime& now) const;

    // For a dry run: why this session may not `action` ("INSERT", "UPDATE")
    // rows of `table`, in the words the database would refuse it with;
    // empty when it may, or where the engine cannot tell before trying.
    virtual QString writeRefused(const QString& table, const QString& action)
    {
        Q_UNUSED(table);
        Q_UNUSED(action);
        return {};
    }

    // Whether the database refuses a Checkinout row whose Checktype is not a
    // Statusid (the foreign key of the attendance schema). A dry run refuses what
    // this says the database would; engines that cannot tell assume the key.
    virtual bool checkTypeReferencesStatus() { return true; }

    // The schema script that creates the tables (a resource path), and the
    // statement counting the tables already there; empty when this program
    // does not create tables on this engine.
    virtual QString schemaResource() const { return {}; }
    virtual QString countTablesStatement() const { return {}; }

    // Creates the engine for a resolved connection target.
    static std::unique_ptr<StoreEngine> create(const ConnectionTarget& target);

protected:
    // ConnectionFailed for the session's failure to open `target`.
    StoreError openFailed(const ConnectionTarget& target);
    // The engine's types of the checkpoint table's 64-bit integers and of its
    // time; empty when resumed imports are not offered on this engine.
    struct CheckpointTypes {
        const char* integer;
        const char* time;
    };
    virtual std::optional<CheckpointTypes> checkpointTypes() const { return std::nullopt; }
    // The error of a session that ended under the run.
    virtual StoreError sessionLost(const QString& detail) const { return StoreError::runFailed(detail); }
    // Runs `statement`; the failure() of it otherwise.
    StoreError runControl(const QString& statement);
};

// ODBC, through Qt SQL: SQLSTATE classes 22 and 23 refuse a record; check
// times are bound as date-time values, as Access and other ODBC sources
// compare them. An SQLite file reached through ODBC is SQLite's own: its
// driver's generic SQLSTATE is read by SQLite's result code, and its times
// are the text the SQLite path writes, so either path sees the other's rows.
class OdbcEngine final : public StoreEngine {
public:
    StoreError open(const ConnectionTarget& target, bool mayCreate) override;
    Session& session() override { return m_session; }
    StoreError begin() override;
    StoreError commit() override;
    void rollback() override;
    StoreError beginReading() override { return begin(); }
    StoreError endReading() override;
    bool refusesRecordOnly(const SessionError& error) const override;
    StoreError::Cause causeOf(const SessionError& error) const override;
    QVariant checkTimeValue(double dayCount) const override;

private:
    // Whether `error` is the SQLite driver's generic SQLSTATE, its cause in
    // the native code.
    bool isSqliteGeneric(const SessionError& error) const;

    OdbcSession m_session;
};

}  // namespace att
