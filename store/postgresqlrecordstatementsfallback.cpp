#include "store/postgresqlnative.h"

namespace att {

// Without libpq's headers every statement goes through Qt SQL.
std::unique_ptr<RecordStatements> preparePostgreSqlRecordStatements(QSqlDatabase&, StoreError* error)
{
    *error = {};
    return nullptr;
}

std::unique_ptr<CheckpointStatements> preparePostgreSqlCheckpointStatements(QSqlDatabase&, bool)
{
    return nullptr;
}

void dropServerNotices(QSqlDatabase&) {}

}  // namespace att
