#include "store/sqlitebusywait.h"

namespace att {

// Without SQLite's own interface the driver's busy timeout waits alone.
bool SqliteBusyWait::install(QSqlDatabase&)
{
    return false;
}

}  // namespace att
