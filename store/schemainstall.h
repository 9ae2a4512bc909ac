#pragma once

#include "store/storeerror.h"

#include <QString>

namespace att {

// Creates the attendance tables in the new, empty database that
// `connectionString` names, from the engine's schema script, in one
// transaction; the only operation that may create an SQLite database file.
// RunFailed when the database is not empty or the engine has no script.
StoreError installSchema(const QString& connectionString);

}  // namespace att
