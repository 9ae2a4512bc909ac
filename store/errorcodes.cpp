#include "store/errorcodes.h"

namespace att {

namespace {

// SQLite's primary result codes that concern a single row.
constexpr int kSqliteTooBig = 18;
constexpr int kSqliteConstraint = 19;
constexpr int kSqliteMismatch = 20;
// ... and those that concern the whole database.
constexpr int kSqliteBusy = 5;
constexpr int kSqliteLocked = 6;
constexpr int kSqliteReadOnly = 8;

}  // namespace

bool sqliteCodeRefusesRecord(int resultCode)
{
    const int primary = resultCode & 0xff;  // the primary code of an extended one
    return primary == kSqliteConstraint || primary == kSqliteMismatch || primary == kSqliteTooBig;
}

bool sqlStateRefusesRecord(std::string_view state)
{
    return state.starts_with("22") || state.starts_with("23");
}

bool sqlStateEndsSession(std::string_view state)
{
    return state.starts_with("08") || state.starts_with("57P");
}

StoreError::Cause sqliteCodeCause(int resultCode)
{
    switch (resultCode & 0xff) {
    case kSqliteBusy:
    case kSqliteLocked: return StoreError::Cause::Locked;
    case kSqliteReadOnly: return StoreError::Cause::ReadOnly;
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
