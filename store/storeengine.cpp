#include "store/storeengine.h"

#include "store/daytime.h"
#include "store/postgresqlnative.h"

#include <QDateTime>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QThread>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

namespace att {

namespace {

// SQLite's primary result codes that concern a single row.
constexpr int kSqliteTooBig = 18;
// ... and those that concern the whole database.
constexpr int kSqliteBusy = 5;
constexpr int kSqliteLocked = 6;
constexpr int kSqliteReadOnly = 8;
constexpr int kSqliteConstraint = 19;
constexpr int kSqliteMismatch = 20;

StoreError runStatement(const StoreEngine& engine, QSqlDatabase& db, const QString& statement)
{
    QSqlQuery query(db);
    if (!query.exec(statement))
        return engine.failure(query.lastError());
    return {};
}

bool isSqlStateOfRecord(const QSqlError& error)
{
    return sqlStateRefusesRecord(error.nativeErrorCode().toStdString());
}

}  // namespace

bool sqliteCodeRefusesRecord(int resultCode)
{
    const int primary = resultCode & 0xff;  // the primary code of an extended one
    return primary == kSqliteConstraint || primary == kSqliteMismatch || primary == kSqliteTooBig;
}

bool sqlStateRefusesRecord(std::string_view state)
{
    return state.starts_with("22") || state.starts_with("23");
}

bool sqlStateEndsSession(std::string_view state)
{
    return state.starts_with("08") || state.starts_with("57P");
}

StoreError::Cause sqliteCodeCause(int resultCode)
{
    switch (resultCode & 0xff) {
    case kSqliteBusy:
    case kSqliteLocked: return StoreError::Cause::Locked;
    case kSqliteReadOnly: return StoreError::Cause::ReadOnly;
    default: return StoreError::Cause::Other;
    }
}

StoreError::Cause sqlStateCause(std::string_view state)
{
    if (state == "55P03")  // lock_not_available
        return StoreError::Cause::Locked;
    if (state == "25006")  // read_only_sql_transaction
        return StoreError::Cause::ReadOnly;
    return StoreError::Cause::Other;
}

QString databaseErrorText(const QSqlError& error)
{
    QString text = error.databaseText().trimmed();
    // PostgreSQL quotes the statement after "LINE n:", as Qt's driver sent it
    // ("PREPARE qpsqlpstmt_1 AS ..."): nothing a user can act on. The driver
    // adds the SQLSTATE in parentheses at the end.
    static const QRegularExpression quotedStatement(QStringLiteral("\\n\\s*LINE \\d+:"));
    if (const qsizetype at = text.indexOf(quotedStatement); at >= 0)
        text.truncate(at);
    if (const QString state = error.nativeErrorCode(); text.endsWith(u'(' + state + u')'))
        text.chop(state.size() + 2);
    // PostgreSQL's severity of a failed statement says nothing more than that.
    if (text.startsWith(u"ERROR:"))
        text = text.mid(6);
    text = text.trimmed();
    if (text.isEmpty())
        text = error.driverText().trimmed();
    if (text.isEmpty())
        text = QStringLiteral("unknown database error");
    return maskSecrets(text.simplified());
}

std::unique_ptr<StoreEngine> StoreEngine::create(const ConnectionTarget& target)
{
    switch (target.engine) {
    case Engine::Sqlite: return std::make_unique<SqliteEngine>(target);
    case Engine::PostgreSql: return std::make_unique<PostgreSqlEngine>(target);
    case Engine::Odbc: return std::make_unique<OdbcEngine>();
    }
    return nullptr;
}

StoreError StoreEngine::begin(QSqlDatabase& db)
{
    if (!db.transaction())
        return failure(db.lastError());
    return {};
}

StoreError StoreEngine::commit(QSqlDatabase& db)
{
    if (!db.commit())
        return failure(db.lastError());
    return {};
}

void StoreEngine::rollback(QSqlDatabase& db)
{
    db.rollback();
}

StoreError StoreEngine::beginReading(QSqlDatabase& db)
{
    // No write lock, only what the reads need; it spares SQLite taking and
    // leaving a read lock for every repeat check.
    if (!db.transaction())
        return failure(db.lastError());
    return {};
}

StoreError StoreEngine::endReading(QSqlDatabase& db)
{
    if (!db.rollback())
        return failure(db.lastError());
    return {};
}

QVariant StoreEngine::checkTimeValue(double dayCount) const
{
    return formatStorageTime(dayCount);
}

bool StoreEngine::hasCheckpointTable(QSqlDatabase& db) const
{
    return db.tables().contains(QStringLiteral("LogCheckpoint"), Qt::CaseInsensitive);
}

QVariant StoreEngine::checkpointTimeValue(const QDateTime& now) const
{
    return now.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

StoreError StoreEngine::statementFailed(const QSqlDatabase& db, const QSqlError& error, const QString& table) const
{
    Q_UNUSED(db);
    return failure(error, QStringLiteral("table %1").arg(table));
}

StoreError::Cause StoreEngine::causeOf(const QSqlError& error) const
{
    return sqlStateCause(error.nativeErrorCode().toStdString());
}

StoreError StoreEngine::failure(const QSqlError& error, const QString& context) const
{
    const QString text = databaseErrorText(error);
    return StoreError::runFailed(context.isEmpty() ? text : context + QStringLiteral(": ") + text, causeOf(error));
}

SqliteEngine::SqliteEngine(const ConnectionTarget& target)
    : m_path(target.databaseName),
      m_busyTimeoutMs(target.busyTimeoutMs >= 0 ? target.busyTimeoutMs : kDefaultBusyTimeoutMs),
      m_readOnly(target.readOnly),
      m_busyWait(m_busyTimeoutMs)
{
}

void SqliteEngine::setStopCheck(std::function<bool()> stopRequested)
{
    m_busyWait.setStopCheck(std::move(stopRequested));
}

QString SqliteEngine::connectOptions() const
{
    QString options = QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(m_busyTimeoutMs);
    if (m_readOnly)
        options += QStringLiteral(";QSQLITE_OPEN_READONLY");
    return options;
}

StoreError SqliteEngine::afterOpen(QSqlDatabase& db)
{
    // Replaces the driver's busy timeout, before the first read waits.
    m_busyWait.install(db);
    QSqlQuery query(db);
    // The first read fails on a file that is not a database, and waits while
    // another program holds it locked: a database reached, only not now.
    if (!query.exec(QStringLiteral("select count(*) from sqlite_master")) ||
        !query.exec(QStringLiteral("PRAGMA foreign_keys = ON"))) {
        if (causeOf(query.lastError()) == StoreError::Cause::Locked)
            return failure(query.lastError());
        return StoreError::connectionFailed(databaseErrorText(query.lastError()));
    }
#ifdef Q_OS_UNIX
    struct stat info {};
    if (::stat(QFile::encodeName(m_path).constData(), &info) == 0) {
        m_device = static_cast<quint64>(info.st_dev);
        m_inode = static_cast<quint64>(info.st_ino);
        m_identityKnown = true;
    }
#endif
    return {};
}

StoreError SqliteEngine::checkFileIdentity() const
{
    // Elsewhere the open file cannot be removed or replaced: SQLite opens it
    // without sharing the right to delete.
#ifdef Q_OS_UNIX
    if (!m_identityKnown)
        return {};
    struct stat info {};
    if (::stat(QFile::encodeName(m_path).constData(), &info) != 0)
        return StoreError::runFailed(QStringLiteral("the database file %1 was removed during the run").arg(m_path));
    if (static_cast<quint64>(info.st_dev) != m_device || static_cast<quint64>(info.st_ino) != m_inode)
        return StoreError::runFailed(
            QStringLiteral("the database file %1 was replaced by another file during the run").arg(m_path));
#endif
    return {};
}

StoreError SqliteEngine::writeFailed(StoreError error) const
{
    if (error.kind() != StoreError::Kind::RunFailed)
        return error;
    StoreError moved = checkFileIdentity();
    return moved.ok() ? error : moved;
}

StoreError SqliteEngine::begin(QSqlDatabase& db)
{
    // Fairness: after a long streak of batches, leave the lock free for longer
    // than a waiting writer's retry interval, so it is not starved.
    if (m_released && m_sinceRelease.elapsed() >= kYieldPauseMs)
        m_holdStreak.invalidate();
    if (m_holdStreak.isValid() && m_holdStreak.elapsed() >= kMaxHoldStreakMs) {
        const qint64 rest = kYieldPauseMs - m_sinceRelease.elapsed();
        if (rest > 0)
            QThread::msleep(static_cast<unsigned long>(rest));
        m_holdStreak.invalidate();
    }
    if (!m_holdStreak.isValid())
        m_holdStreak.start();
    m_released = false;
    // Take the write lock up front: a transaction that reads first could be
    // refused when it later tries to write.
    return runStatement(*this, db, QStringLiteral("BEGIN IMMEDIATE"));
}

StoreError SqliteEngine::commit(QSqlDatabase& db)
{
    if (StoreError error = checkFileIdentity(); !error.ok())
        return error;
    StoreError error = runStatement(*this, db, QStringLiteral("COMMIT"));
    if (error.ok()) {
        m_released = true;
        m_sinceRelease.start();
    }
    return error;
}

void SqliteEngine::rollback(QSqlDatabase& db)
{
    // Harmless when SQLite already rolled the transaction back itself (a full
    // disk or an I/O error does).
    QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
    m_released = true;
    m_sinceRelease.start();
}

bool SqliteEngine::refusesRecordOnly(const QSqlError& error) const
{
    bool ok = false;
    const int code = error.nativeErrorCode().toInt(&ok);
    return ok && sqliteCodeRefusesRecord(code);
}

StoreError::Cause SqliteEngine::causeOf(const QSqlError& error) const
{
    bool ok = false;
    const int code = error.nativeErrorCode().toInt(&ok);
    return ok ? sqliteCodeCause(code) : StoreError::Cause::Other;
}

std::unique_ptr<RecordStatements> SqliteEngine::prepareRecordStatements(QSqlDatabase& db, StoreError* error) const
{
    if (auto statements = prepareSqliteRecordStatements(db, error); statements || !error->ok())
        return statements;
    return StoreEngine::prepareRecordStatements(db, error);
}

QString SqliteEngine::missingRepeatCheckIndex(QSqlDatabase& db) const
{
    QSqlQuery indexes(db);
    if (!indexes.exec(QStringLiteral("select name from pragma_index_list('Checkinout')")))
        return {};
    QSqlQuery columns(db);
    while (indexes.next()) {
        columns.prepare(QStringLiteral("select name from pragma_index_info(?) order by seqno limit 2"));
        columns.addBindValue(indexes.value(0));
        if (!columns.exec())
            continue;
        QStringList leading;
        while (columns.next())
            leading << columns.value(0).toString().toLower();
        leading.sort();
        if (leading == QStringList{QStringLiteral("checktime"), QStringLiteral("userid")})
            return {};
    }
    return QStringLiteral("CREATE INDEX Checkinout_Checktime_Userid ON Checkinout (Checktime, Userid);");
}

bool SqliteEngine::checkTypeReferencesStatus(QSqlDatabase& db) const
{
    // Foreign keys are switched on for every connection (afterOpen), so a
    // declared key is an enforced one.
    QSqlQuery query(db);
    if (!query.exec(QStringLiteral("select 1 from pragma_foreign_key_list('Checkinout') "
                                   "where lower(\"table\") = 'status' and lower(\"from\") = 'checktype'")))
        return true;
    return query.next();
}

StoreError PostgreSqlEngine::connectionLost(const QString& detail)
{
    return StoreError::runFailed(QStringLiteral("the connection to the PostgreSQL server was lost: %1").arg(detail));
}

namespace {

// libpq's first line names what ended the session; the lines after it guess why.
StoreError connectionLostAt(const QSqlError& error)
{
    QString text = error.databaseText().trimmed().section(u'\n', 0, 0).trimmed();
    if (text.startsWith(u"FATAL:"))
        text = text.mid(6).trimmed();
    return PostgreSqlEngine::connectionLost(text.isEmpty() ? databaseErrorText(error) : maskSecrets(text));
}

// A closed session, or the server saying it ends it (SQLSTATE class 08, or
// 57P: shutting down, the database dropped).
bool sessionEnded(const QSqlDatabase& db, const QSqlError& error)
{
    return !db.isOpen() || sqlStateEndsSession(error.nativeErrorCode().toStdString());
}

StoreError failureOf(const QSqlDatabase& db, const QSqlError& error)
{
    if (sessionEnded(db, error))
        return connectionLostAt(error);
    return StoreError::runFailed(databaseErrorText(error), sqlStateCause(error.nativeErrorCode().toStdString()));
}

}  // namespace

StoreError PostgreSqlEngine::afterOpen(QSqlDatabase& db)
{
    dropServerNotices(db);
    return {};
}

StoreError PostgreSqlEngine::begin(QSqlDatabase& db)
{
    // Qt's driver warns on standard error when used on a closed session.
    if (!db.isOpen())
        return connectionLost(QStringLiteral("no connection to the server"));
    QSqlQuery query(db);
    // The lock is taken in a statement of its own: the statements after it
    // read with snapshots taken once it is held.
    for (const QString& statement :
         {QStringLiteral("BEGIN ISOLATION LEVEL READ COMMITTED"),
          QStringLiteral("SELECT pg_advisory_xact_lock(%1)").arg(kImportLockKey)}) {
        if (!query.exec(statement)) {
            if (sessionEnded(db, query.lastError()))
                return connectionLostAt(query.lastError());
            const StoreError error = failure(query.lastError());
            QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
            return error;
        }
    }
    return {};
}

StoreError PostgreSqlEngine::commit(QSqlDatabase& db)
{
    if (!db.isOpen())
        return connectionLost(QStringLiteral("no connection to the server"));
    if (!db.commit())
        return failureOf(db, db.lastError());
    return {};
}

StoreError PostgreSqlEngine::beginReading(QSqlDatabase& db)
{
    // Reads take no lock: other importers' batches go on meanwhile.
    if (!db.isOpen())
        return connectionLost(QStringLiteral("no connection to the server"));
    if (!db.transaction())
        return failureOf(db, db.lastError());
    return {};
}

StoreError PostgreSqlEngine::endReading(QSqlDatabase& db)
{
    if (!db.isOpen())
        return connectionLost(QStringLiteral("no connection to the server"));
    if (!db.rollback())
        return failureOf(db, db.lastError());
    return {};
}

void PostgreSqlEngine::rollback(QSqlDatabase& db)
{
    if (db.isOpen())
        db.rollback();
}

QString SqliteEngine::checkpointTableStatement() const
{
    return QStringLiteral("CREATE TABLE IF NOT EXISTS LogCheckpoint ("
                          "LogPath TEXT PRIMARY KEY, Fingerprint TEXT NOT NULL, FingerprintBytes INTEGER NOT NULL, "
                          "ByteOffset INTEGER NOT NULL, LineNumber INTEGER NOT NULL, UpdatedAt TEXT, "
                          "TailFingerprint TEXT, FileId TEXT)");
}

QString PostgreSqlEngine::checkpointTableStatement() const
{
    return QStringLiteral("CREATE TABLE IF NOT EXISTS LogCheckpoint ("
                          "LogPath TEXT PRIMARY KEY, Fingerprint TEXT NOT NULL, FingerprintBytes BIGINT NOT NULL, "
                          "ByteOffset BIGINT NOT NULL, LineNumber BIGINT NOT NULL, UpdatedAt TIMESTAMP WITH TIME ZONE, "
                          "TailFingerprint TEXT, FileId TEXT)");
}

std::unique_ptr<CheckpointStatements> PostgreSqlEngine::prepareCheckpointStatements(QSqlDatabase& db,
                                                                                    bool laterColumns,
                                                                                    StoreError* error) const
{
    // Qt's driver would prepare them on the server, and on a session lost
    // under them complain on standard error as it fails to free them.
    *error = {};
    if (auto statements = preparePostgreSqlCheckpointStatements(db, laterColumns))
        return statements;
    return StoreEngine::prepareCheckpointStatements(db, laterColumns, error);
}

bool PostgreSqlEngine::hasCheckpointTable(QSqlDatabase& db) const
{
    // The search path decides, as for the statements that use the table.
    QSqlQuery query(db);
    return query.exec(QStringLiteral("select to_regclass('LogCheckpoint') is not null")) && query.next() &&
           query.value(0).toBool();
}

QVariant PostgreSqlEngine::checkpointTimeValue(const QDateTime& now) const
{
    return now.toUTC().toString(Qt::ISODate);
}

StoreError PostgreSqlEngine::statementFailed(const QSqlDatabase& db, const QSqlError& error,
                                             const QString& table) const
{
    if (sessionEnded(db, error))
        return connectionLostAt(error);
    return StoreEngine::statementFailed(db, error, table);
}

bool PostgreSqlEngine::refusesRecordOnly(const QSqlError& error) const
{
    return isSqlStateOfRecord(error);
}

std::unique_ptr<RecordStatements> PostgreSqlEngine::prepareRecordStatements(QSqlDatabase& db,
                                                                             StoreError* error) const
{
    if (auto statements = preparePostgreSqlRecordStatements(db, error); statements || !error->ok())
        return statements;
    return StoreEngine::prepareRecordStatements(db, error);
}

QString PostgreSqlEngine::countTablesStatement() const
{
    // The tables, views and sequences of the schema that new tables go to.
    return QStringLiteral("select count(*) from pg_class c join pg_namespace n on n.oid = c.relnamespace "
                          "where n.nspname = current_schema() and c.relkind in ('r', 'p', 'v', 'm', 'f', 'S')");
}

bool OdbcEngine::refusesRecordOnly(const QSqlError& error) const
{
    return isSqlStateOfRecord(error);
}

QVariant OdbcEngine::checkTimeValue(double dayCount) const
{
    const CivilTime t = splitDayTime(dayCount);
    return QDateTime(QDate(t.year, t.month, t.day), QTime(t.hour, t.minute, t.second));
}

}  // namespace att
