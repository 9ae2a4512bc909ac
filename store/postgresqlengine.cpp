#include "store/postgresqlengine.h"

namespace att {

StoreError PostgreSqlEngine::connectionLost(const QString& detail)
{
    return StoreError::runFailed(QStringLiteral("the connection to the PostgreSQL server was lost: %1").arg(detail));
}

StoreError PostgreSqlEngine::open(const ConnectionTarget& target, bool mayCreate)
{
    Q_UNUSED(mayCreate);
    m_indexes.reset();
    return m_session.open(target) ? StoreError() : openFailed(target);
}

StoreError PostgreSqlEngine::readCheckinoutIndexes()
{
    if (m_indexes)
        return {};
    // The valid indexes of the table the statements name (the search path
    // decides), each with its first two key columns when they are columns.
    // ON CONFLICT infers a unique index on exactly its columns, without a
    // predicate, that is checked at once (not deferrable).
    const QString indexes = QStringLiteral(
        "select i.indisunique and i.indimmediate and i.indpred is null and i.indnkeyatts = 2, "
        "i.indpred is null, lower(a0.attname), lower(a1.attname) "
        "from pg_index i "
        "left join pg_attribute a0 on a0.attrelid = i.indrelid and a0.attnum = i.indkey[0] "
        "left join pg_attribute a1 on a1.attrelid = i.indrelid and a1.attnum = i.indkey[1] "
        "where i.indrelid = to_regclass('Checkinout') and i.indisvalid");
    SessionRows rows;
    if (!m_session.run(indexes, {}, &rows))
        return failure(QStringLiteral("table Checkinout"));
    CheckinoutIndexes found;
    const QStringList pair{QStringLiteral("checktime"), QStringLiteral("userid")};
    for (const QVariantList& row : std::as_const(rows.rows)) {
        found.checkTimeLeads =
            found.checkTimeLeads || (row.value(1).toBool() && row.value(2).toString() == pair.first());
        QStringList leading{row.value(2).toString(), row.value(3).toString()};
        leading.sort();
        if (leading != pair)
            continue;
        found.servesRepeatCheck = found.servesRepeatCheck || row.value(1).toBool();
        found.uniquePair = found.uniquePair || row.value(0).toBool();
    }
    m_indexes = found;
    return {};
}

QString PostgreSqlEngine::missingRepeatCheckIndex()
{
    if (!readCheckinoutIndexes().ok() || m_indexes->servesRepeatCheck)
        return {};
    return QStringLiteral("CREATE INDEX Checkinout_Checktime_Userid ON Checkinout (Checktime, Userid);");
}

QString PostgreSqlEngine::writeRefused(const QString& table, const QString& action)
{
    // A table that is not there is told by the statements that name it.
    SessionRows rows;
    if (!m_session.run(QStringLiteral("select has_table_privilege(c.oid, $2), c.relname from pg_class c "
                                      "where c.oid = to_regclass($1)"),
                       {table, action}, &rows) ||
        rows.rows.isEmpty() || rows.rows.first().value(0).toBool())
        return {};
    return QStringLiteral("permission denied for table %1").arg(rows.rows.first().value(1).toString());
}

StoreError::Cause PostgreSqlEngine::causeOf(const SessionError& error) const
{
    return error.stopped ? StoreError::Cause::Stopped : StoreEngine::causeOf(error);
}

StoreError PostgreSqlEngine::commit()
{
    if (m_session.transactionFailed()) {
        rollback();
        if (m_session.cutShortByStop())
            return StoreError::runFailed(QStringLiteral("the statement was cancelled: the run was asked to stop"),
                                         StoreError::Cause::Stopped);
        return StoreError::runFailed(QStringLiteral("a statement of the transaction failed; it was rolled back"));
    }
    StoreError error = StoreEngine::commit();
    if (error.ok())
        m_session.noteCommitted();
    return error;
}

StoreError PostgreSqlEngine::begin()
{
    return beginLocked(QStringLiteral("SELECT pg_advisory_xact_lock(%1)").arg(kImportLockKey));
}

StoreError PostgreSqlEngine::beginRecords()
{
    return beginLocked(QStringLiteral("SELECT pg_advisory_xact_lock_shared(%1)").arg(kImportLockKey));
}

StoreError PostgreSqlEngine::beginLocked(const QString& lock)
{
    // One round trip; the lock is taken in a statement of its own, so that
    // the statements after it read with snapshots taken once it is held.
    m_session.countTransaction();
    if (m_session.runScript(QStringLiteral("BEGIN ISOLATION LEVEL READ COMMITTED; ") + lock))
        return {};
    const StoreError error = failure();
    if (!m_session.lastError().sessionEnded)
        m_session.run(QStringLiteral("ROLLBACK"));
    return error;
}

StoreError PostgreSqlEngine::beginReading()
{
    return runControl(QStringLiteral("BEGIN READ ONLY ISOLATION LEVEL READ COMMITTED"));
}

StoreError PostgreSqlEngine::endReading()
{
    return runControl(QStringLiteral("COMMIT"));
}

void PostgreSqlEngine::rollback()
{
    if (m_session.isOpen())
        m_session.run(QStringLiteral("ROLLBACK"));
}

std::unique_ptr<RecordStatements> PostgreSqlEngine::prepareRecordStatements(StoreError* error)
{
    if (StoreError read = readCheckinoutIndexes(); !read.ok()) {
        *error = read;
        return nullptr;
    }
    return preparePostgreSqlRecordStatements(m_session, m_indexes->uniquePair, m_indexes->checkTimeLeads, error);
}

QString PostgreSqlEngine::countTablesStatement() const
{
    // The tables, views and sequences of the schema that new tables go to.
    return QStringLiteral("select count(*) from pg_class c join pg_namespace n on n.oid = c.relnamespace "
                          "where n.nspname = current_schema() and c.relkind in ('r', 'p', 'v', 'm', 'f', 'S')");
}

std::optional<StoreEngine::CheckpointTypes> PostgreSqlEngine::checkpointTypes() const
{
    return CheckpointTypes{"BIGINT", "TIMESTAMP WITH TIME ZONE"};
}

bool PostgreSqlEngine::hasCheckpointTable()
{
    // The search path decides, as for the statements that use the table.
    SessionRows rows;
    return m_session.run(QStringLiteral("select to_regclass('LogCheckpoint') is not null"), {}, &rows) &&
           firstValue(rows).toBool();
}

QVariant PostgreSqlEngine::checkpointTimeValue(const QDateTime& now) const
{
    return now.toUTC().toString(Qt::ISODate);
}

}  // namespace att
