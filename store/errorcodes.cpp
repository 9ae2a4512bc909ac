/*
 * Sorts SQLite result codes and SQLSTATEs by what a caller can do next: drop the refused record,
 * give up the session, or tell a person about a lock or a read-only database.
 */
#include "store/errorcodes.h"

#include <sqlite3.h>

namespace att {

bool sqliteCodeRefusesRecord(int resultCode)
{
    // 2067, a unique constraint's extended code, leaves 19, SQLITE_CONSTRAINT.
    const int primary = resultCode & 0xff;  // the primary code of an extended one
    return primary == SQLITE_CONSTRAINT || primary == SQLITE_MISMATCH || primary == SQLITE_TOOBIG;
}

bool sqlStateRefusesRecord(std::string_view state)
{
    return state.starts_with("22") || state.starts_with("23");
}

bool sqlStateEndsSession(std::string_view state)
{
    // Of class 57 only the P codes count: 57014, a cancelled query, leaves the session usable.
    return state.starts_with("08") || state.starts_with("57P");
}

StoreError::Cause sqliteCodeCause(int resultCode)
{
    switch (resultCode & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return StoreError::Cause::Locked;
    case SQLITE_READONLY: return StoreError::Cause::ReadOnly;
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

}  // namespace att
