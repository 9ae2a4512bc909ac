#include "store/postgresqlengine.h"

namespace att {

StoreError PostgreSqlEngine::connectionLost(const QString& detail)
{
    return StoreError::runFailed(QStringLiteral("the connection to the PostgreSQL server was lost: %1").arg(detail));
}

StoreError PostgreSqlEngine::open(const ConnectionTarget& target, bool mayCreate)
{
    Q_UNUSED(mayCreate);
    return m_session.open(target) ? StoreError() : openFailed(target);
}

StoreError PostgreSqlEngine::begin()
{
    // The lock is taken in a statement of its own: the statements after it
    // read with snapshots taken once it is held.
    for (const QString& statement :
         {QStringLiteral("BEGIN ISOLATION LEVEL READ COMMITTED"),
          QStringLiteral("SELECT pg_advisory_xact_lock(%1)").arg(kImportLockKey)}) {
        if (!m_session.run(statement)) {
            const StoreError error = failure();
            if (!m_session.lastError().sessionEnded)
                m_session.run(QStringLiteral("ROLLBACK"));
            return error;
        }
    }
    return {};
}

void PostgreSqlEngine::rollback()
{
    if (m_session.isOpen())
        m_session.run(QStringLiteral("ROLLBACK"));
}

std::unique_ptr<RecordStatements> PostgreSqlEngine::prepareRecordStatements(StoreError* error)
{
    return preparePostgreSqlRecordStatements(m_session, error);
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
