#include "store/postgresqlnative.h"

namespace att {

// Without libpq's headers the statements go through Qt SQL.
std::unique_ptr<RecordStatements> preparePostgreSqlRecordStatements(QSqlDatabase&, StoreError* error)
{
    *error = {};
    return nullptr;
}

void dropServerNotices(QSqlDatabase&) {}

}  // namespace att
