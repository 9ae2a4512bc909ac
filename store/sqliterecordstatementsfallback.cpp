#include "store/recordstatements.h"

namespace att {

// Without SQLite's own interface the statements go through Qt SQL.
std::unique_ptr<RecordStatements> prepareSqliteRecordStatements(QSqlDatabase&, StoreError* error)
{
    *error = {};
    return nullptr;
}

}  // namespace att
