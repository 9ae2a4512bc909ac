/*
 * Reaches the SQLite connection beneath a Qt database and registers retry() as its busy handler;
 * false means that none was installed.
 */
#include "store/sqlitebusywait.h"

#include <QSqlDriver>
#include <QVariant>

#include <sqlite3.h>

#include <cstring>

namespace att {

namespace {

int waitForLock(void* wait, int tries)
{
    return static_cast<SqliteBusyWait*>(wait)->retry(tries) ? 1 : 0;
}

}  // namespace

bool SqliteBusyWait::install(QSqlDatabase& db)
{
    const QVariant handle = db.driver() ? db.driver()->handle() : QVariant();
    // The type name must match before the cast below, as another driver's handle holds another
    // type.
    if (!handle.isValid() || std::strcmp(handle.typeName(), "sqlite3*") != 0)
        return false;
    sqlite3* connection = *static_cast<sqlite3* const*>(handle.constData());
    return connection && sqlite3_busy_handler(connection, waitForLock, this) == SQLITE_OK;
}

}  // namespace att
