/*
 * Looks for repeats and inserts attendance records with two SQLite statements, prepared once and
 * used again for each record. The object is handed out only when both are prepared. Both calls
 * share the time text that bindTime() writes, and insert() keeps the last sensor id as UTF-8 as
 * well. These members are bound without a copy, so they must not change between the bind and the
 * end of the step.
 */
#include "store/recordstatements.h"

#include "store/daytime.h"
#include "store/errorcodes.h"

#include <sqlite3.h>

namespace att {

namespace {

// Prepared statements owned by this object, finalized with it.
class Statement {
public:
    Statement() = default;
    // Finalizing a null pointer does nothing, so a statement that was never prepared needs no
    // test.
    ~Statement() { sqlite3_finalize(m_statement); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    int prepare(sqlite3* db, const char* text) { return sqlite3_prepare_v2(db, text, -1, &m_statement, nullptr); }
    sqlite3_stmt* get() const { return m_statement; }

private:
    sqlite3_stmt* m_statement = nullptr;
};

class SqliteRecordStatements final : public RecordAtATimeStatements {
public:
    explicit SqliteRecordStatements(sqlite3* db) : m_db(db) {}

    StoreError prepare()
    {
        // The second statement is not tried after the first fails, so failure() reads the message
        // of the one that failed.
        if (m_duplicate.prepare(m_db, kSelectDuplicateStatement) != SQLITE_OK ||
            m_insert.prepare(m_db, kInsertRecordStatement) != SQLITE_OK)
            return failure();
        return {};
    }

    StoreError isDuplicate(qint64 userId, double checkTime, bool* duplicate) override
    {
        sqlite3_stmt* statement = m_duplicate.get();
        bindTime(checkTime);
        sqlite3_bind_int64(statement, 1, userId);
        sqlite3_bind_text(statement, 2, m_timeText, m_timeLength, SQLITE_STATIC);
        const int code = sqlite3_step(statement);
        // The reset ends the read and lets the statement be bound again; one row is enough to
        // prove a repeat.
        sqlite3_reset(statement);
        if (code != SQLITE_ROW && code != SQLITE_DONE)
            return failure();
        *duplicate = code == SQLITE_ROW;
        return {};
    }

    StoreError insert(const AttendanceRecord& record) override
    {
        sqlite3_stmt* statement = m_insert.get();
        bindTime(record.checkTime);
        // The text is converted again only when the sensor id changes. The isNull() test is for a
        // first record with an empty id, which equals the initial m_sensorId.
        if (record.sensorId != m_sensorId || m_sensorText.isNull()) {
            m_sensorId = record.sensorId;
            m_sensorText = record.sensorId.toUtf8();  // never null: the sensor id is never SQL NULL
            if (m_sensorText.isNull())
                m_sensorText = QByteArray("");
        }
        sqlite3_bind_int64(statement, 1, record.userId);
        sqlite3_bind_text(statement, 2, m_timeText, m_timeLength, SQLITE_STATIC);
        sqlite3_bind_int(statement, 3, record.checkType);
        sqlite3_bind_text(statement, 4, m_sensorText.constData(), static_cast<int>(m_sensorText.size()),
                          SQLITE_STATIC);
        sqlite3_bind_int(statement, 5, record.workType);
        sqlite3_bind_int(statement, 6, record.attFlag);
        sqlite3_bind_int(statement, 7, record.openDoor ? 1 : 0);
        const int code = sqlite3_step(statement);
        // After a failed step the reset leaves that step's error on the connection, so it can
        // still be read below.
        sqlite3_reset(statement);
        if (code == SQLITE_DONE)
            return {};
        const QString text = errorText();
        const int extended = sqlite3_extended_errcode(m_db);
        return sqliteCodeRefusesRecord(extended) ? StoreError::recordRefused(text)
                                                 : StoreError::runFailed(text, sqliteCodeCause(extended));
    }

private:
    // The repeat check and the insert of a record bind the same time.
    void bindTime(double checkTime)
    {
        // A length of 0 marks that no time has been written yet: a first record with time 0 equals
        // the initial m_lastCheckTime and still gets its text.
        if (m_timeLength == 0 || checkTime != m_lastCheckTime) {
            m_timeLength = writeStorageTime(checkTime, m_timeText);
            m_lastCheckTime = checkTime;
        }
    }

    QString errorText() const { return QString::fromUtf8(sqlite3_errmsg(m_db)).simplified(); }
    StoreError failure() const
    {
        return StoreError::runFailed(QStringLiteral("table Checkinout: %1").arg(errorText()),
                                     sqliteCodeCause(sqlite3_extended_errcode(m_db)));
    }

    // Not owned. SqliteSession closes with sqlite3_close_v2(), which keeps the connection until
    // the statements here are finalized.
    sqlite3* m_db;
    Statement m_duplicate;
    Statement m_insert;
    double m_lastCheckTime = 0;
    char m_timeText[kStorageTimeCapacity] = {};
    int m_timeLength = 0;
    QString m_sensorId;
    QByteArray m_sensorText;
};

}  // namespace

std::unique_ptr<RecordStatements> prepareSqliteRecordStatements(sqlite3* db, StoreError* error)
{
    auto statements = std::make_unique<SqliteRecordStatements>(db);
    *error = statements->prepare();
    // Returning null destroys the object, which finalizes a statement that was already prepared.
    if (!error->ok())
        return nullptr;
    return statements;
}

}  // namespace att
