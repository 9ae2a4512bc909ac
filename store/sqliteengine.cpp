#include "store/sqliteengine.h"

#include "store/errorcodes.h"

#include <QThread>

namespace att {

void LockTurns::beforeTaking()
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
}

void LockTurns::released()
{
    m_released = true;
    m_sinceRelease.start();
}

SqliteEngine::SqliteEngine(const ConnectionTarget& target)
    : m_path(target.databaseName),
      m_readOnly(target.readOnly),
      m_session(target.busyTimeoutMs >= 0 ? target.busyTimeoutMs : kDefaultBusyTimeoutMs)
{
}

void SqliteEngine::setStopCheck(std::function<bool()> stopRequested)
{
    m_session.setStopCheck(std::move(stopRequested));
}

StoreError SqliteEngine::open(const ConnectionTarget& target, bool mayCreate)
{
    using Mode = SqliteSession::OpenMode;
    const Mode mode = m_readOnly ? Mode::ReadOnly : mayCreate ? Mode::Create : Mode::ReadWrite;
    if (!m_session.open(m_path, mode))
        return openFailed(target);
    // The first read fails on a file that is not a database, and waits while
    // another program holds it locked: a database reached, only not now.
    if (!m_session.run(QStringLiteral("select count(*) from sqlite_master")) ||
        !m_session.run(QStringLiteral("PRAGMA foreign_keys = ON"))) {
        const StoreError error = causeOf(m_session.lastError()) == StoreError::Cause::Locked
                                     ? failure()
                                     : StoreError::connectionFailed(m_session.lastError().text);
        m_session.close();
        return error.withContext(target.description);
    }
    m_identity = identityOfPath(m_path);
    return {};
}

StoreError SqliteEngine::checkFileIdentity() const
{
    if (!m_identity)
        return {};
    const std::optional<FileIdentity> now = identityOfPath(m_path);
    if (!now)
        return StoreError::runFailed(QStringLiteral("the database file %1 was removed during the run").arg(m_path));
    if (*now != *m_identity)
        return StoreError::runFailed(
            QStringLiteral("the database file %1 was replaced by another file during the run").arg(m_path));
    return {};
}

StoreError SqliteEngine::writeFailed(StoreError error) const
{
    if (error.kind() != StoreError::Kind::RunFailed)
        return error;
    StoreError moved = checkFileIdentity();
    return moved.ok() ? error : moved;
}

StoreError SqliteEngine::begin()
{
    m_turns.beforeTaking();
    // Take the write lock up front: a transaction that reads first could be
    // refused when it later tries to write.
    return runControl(QStringLiteral("BEGIN IMMEDIATE"));
}

StoreError SqliteEngine::commit()
{
    if (StoreError error = checkFileIdentity(); !error.ok())
        return error;
    StoreError error = runControl(QStringLiteral("COMMIT"));
    if (error.ok())
        m_turns.released();
    return error;
}

void SqliteEngine::rollback()
{
    // Harmless when SQLite already rolled the transaction back itself (a full
    // disk or an I/O error does).
    m_session.run(QStringLiteral("ROLLBACK"));
    m_turns.released();
}

bool SqliteEngine::refusesRecordOnly(const SessionError& error) const
{
    bool ok = false;
    const int code = error.code.toInt(&ok);
    return ok && sqliteCodeRefusesRecord(code);
}

StoreError::Cause SqliteEngine::causeOf(const SessionError& error) const
{
    bool ok = false;
    const int code = error.code.toInt(&ok);
    return ok ? sqliteCodeCause(code) : StoreError::Cause::Other;
}

std::unique_ptr<RecordStatements> SqliteEngine::prepareRecordStatements(StoreError* error)
{
    return prepareSqliteRecordStatements(m_session.handle(), error);
}

QString SqliteEngine::missingRepeatCheckIndex()
{
    SessionRows indexes;
    if (!m_session.run(QStringLiteral("select name from pragma_index_list('Checkinout')"), {}, &indexes))
        return {};
    for (const QVariantList& index : std::as_const(indexes.rows)) {
        SessionRows columns;
        if (!m_session.run(QStringLiteral("select name from pragma_index_info($1) order by seqno limit 2"), index,
                           &columns))
            continue;
        QStringList leading;
        for (const QVariantList& column : std::as_const(columns.rows))
            leading << column.value(0).toString().toLower();
        leading.sort();
        if (leading == QStringList{QStringLiteral("checktime"), QStringLiteral("userid")})
            return {};
    }
    return QStringLiteral("CREATE INDEX Checkinout_Checktime_Userid ON Checkinout (Checktime, Userid);");
}

bool SqliteEngine::checkTypeReferencesStatus()
{
    // Foreign keys are switched on for every connection (open), so a declared
    // key is an enforced one.
    SessionRows rows;
    if (!m_session.run(QStringLiteral("select 1 from pragma_foreign_key_list('Checkinout') "
                                      "where lower(\"table\") = 'status' and lower(\"from\") = 'checktype'"),
                       {}, &rows))
        return true;
    return !rows.rows.isEmpty();
}

std::optional<StoreEngine::CheckpointTypes> SqliteEngine::checkpointTypes() const
{
    return CheckpointTypes{"INTEGER", "TEXT"};
}

bool SqliteEngine::hasCheckpointTable()
{
    SessionRows rows;
    return m_session.run(QStringLiteral("select 1 from sqlite_master where type = 'table' "
                                        "and lower(name) = 'logcheckpoint'"),
                         {}, &rows) &&
           !rows.rows.isEmpty();
}

}  // namespace att
