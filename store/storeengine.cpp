/*
 * Supplies the default behaviour of a store engine, with transactions run as plain SQL and
 * failures classified by SQLSTATE, and the ODBC engine that departs from it. Each step runs on the
 * engine's session and returns an empty StoreError on success; on failure the session's last error
 * becomes the StoreError. The ODBC engine hands transactions to its session's own calls and, where
 * that session reaches an SQLite file, judges generic errors and writes times as SQLite does.
 */
#include "store/storeengine.h"

#include "store/daytime.h"
#include "store/errorcodes.h"
#include "store/postgresqlengine.h"
#include "store/sqliteengine.h"

namespace att {

std::unique_ptr<StoreEngine> StoreEngine::create(const ConnectionTarget& target)
{
    switch (target.engine) {
    case Engine::Sqlite: return std::make_unique<SqliteEngine>(target);
    case Engine::PostgreSql: return std::make_unique<PostgreSqlEngine>();
    case Engine::Odbc: return std::make_unique<OdbcEngine>();
    }
    // Reached when the value matches none of the enumerators; the caller then gets a null pointer.
    return nullptr;
}

StoreError StoreEngine::openFailed(const ConnectionTarget& target)
{
    // The two-argument arg() fills both places in one pass, so a "%2" inside the description stays
    // text.
    return StoreError::connectionFailed(QStringLiteral("%1: %2").arg(target.description, session().lastError().text));
}

StoreError StoreEngine::runControl(const QString& statement)
{
    return session().run(statement) ? StoreError() : failure();
}

StoreError StoreEngine::begin()
{
    return runControl(QStringLiteral("BEGIN"));
}

StoreError StoreEngine::commit()
{
    return runControl(QStringLiteral("COMMIT"));
}

void StoreEngine::rollback()
{
    // The result is dropped: WriteBatch::commit() calls this after a failure and reports that
    // first error.
    session().run(QStringLiteral("ROLLBACK"));
}

StoreError StoreEngine::beginReading()
{
    // No write lock, only what the reads need; it spares SQLite taking and
    // leaving a read lock for every repeat check.
    return runControl(QStringLiteral("BEGIN"));
}

StoreError StoreEngine::endReading()
{
    // Rolling back keeps nothing of the dry run; unlike rollback(), a failure is returned.
    return runControl(QStringLiteral("ROLLBACK"));
}

bool StoreEngine::refusesRecordOnly(const SessionError& error) const
{
    return sqlStateRefusesRecord(error.code.toStdString());
}

StoreError::Cause StoreEngine::causeOf(const SessionError& error) const
{
    return sqlStateCause(error.code.toStdString());
}

StoreError StoreEngine::failure(const QString& context)
{
    const SessionError& error = session().lastError();
    // An ended session is told first; its error carries neither the context nor a cause from
    // causeOf().
    if (error.sessionEnded)
        return sessionLost(error.text);
    return StoreError::runFailed(context.isEmpty() ? error.text : context + QStringLiteral(": ") + error.text,
                                 causeOf(error));
}

QVariant StoreEngine::checkTimeValue(double dayCount) const
{
    return formatStorageTime(dayCount);
}

QVariant StoreEngine::checkpointTimeValue(const QDateTime& now) const
{
    return now.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

QString StoreEngine::checkpointTableStatement() const
{
    const std::optional<CheckpointTypes> types = checkpointTypes();
    if (!types)
        return {};
    // The integer type fills the three %1 columns, the time type the single %2.
    return QStringLiteral("CREATE TABLE IF NOT EXISTS LogCheckpoint ("
                          "LogPath TEXT PRIMARY KEY, Fingerprint TEXT NOT NULL, FingerprintBytes %1 NOT NULL, "
                          "ByteOffset %1 NOT NULL, LineNumber %1 NOT NULL, UpdatedAt %2, "
                          "TailFingerprint TEXT, FileId TEXT)")
        .arg(QLatin1String(types->integer), QLatin1String(types->time));
}

std::unique_ptr<RecordStatements> StoreEngine::prepareRecordStatements(StoreError* error)
{
    return prepareSessionRecordStatements(*this, error);
}

StoreError OdbcEngine::open(const ConnectionTarget& target, bool mayCreate)
{
    Q_UNUSED(mayCreate);
    return m_session.open(target) ? StoreError() : openFailed(target);
}

StoreError OdbcEngine::begin()
{
    return m_session.begin() ? StoreError() : failure();
}

StoreError OdbcEngine::commit()
{
    return m_session.commit() ? StoreError() : failure();
}

void OdbcEngine::rollback()
{
    m_session.rollback();
}

StoreError OdbcEngine::endReading()
{
    return m_session.rollback() ? StoreError() : failure();
}

// Both conditions are needed: HY000 from another database comes with a native code that is not
// SQLite's, and a specific SQLSTATE is already enough for the base class.
bool OdbcEngine::isSqliteGeneric(const SessionError& error) const
{
    // S1000 is HY000 as a driver speaking ODBC 2 spells it.
    return m_session.reachesSqlite() && (error.code == u"HY000" || error.code == u"S1000");
}

bool OdbcEngine::refusesRecordOnly(const SessionError& error) const
{
    return isSqliteGeneric(error) ? sqliteCodeRefusesRecord(error.nativeCode) : StoreEngine::refusesRecordOnly(error);
}

StoreError::Cause OdbcEngine::causeOf(const SessionError& error) const
{
    return isSqliteGeneric(error) ? sqliteCodeCause(error.nativeCode) : StoreEngine::causeOf(error);
}

QVariant OdbcEngine::checkTimeValue(double dayCount) const
{
    if (m_session.reachesSqlite())
        return StoreEngine::checkTimeValue(dayCount);
    // Other sources get a date-time value built from whole seconds, without milliseconds.
    const CivilTime t = splitDayTime(dayCount);
    return QDateTime(QDate(t.year, t.month, t.day), QTime(t.hour, t.minute, t.second));
}

}  // namespace att
