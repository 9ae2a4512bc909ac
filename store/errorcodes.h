#pragma once

#include "store/storeerror.h"

#include <string_view>

namespace att {

// How the engines' own error codes are read, one place for every session and
// statement that talks to an engine's library.

// An SQLite result code, primary or extended: whether it refuses only the row
// (a constraint, a value of the wrong type, a value too big).
bool sqliteCodeRefusesRecord(int resultCode);
// An SQLSTATE: whether it refuses only the records the statement wrote (class
// 22, a value the column will not take; 23, a constraint), and whether the
// session is gone with it (class 08, a connection exception; 57P, the server
// shutting down or the database dropped).
bool sqlStateRefusesRecord(std::string_view state);
bool sqlStateEndsSession(std::string_view state);
// What a person can do about an SQLite result code or an SQLSTATE: the
// database is locked by another program (SQLite's BUSY and LOCKED, SQLSTATE
// 55P03), or cannot be written (SQLite's READONLY, SQLSTATE 25006).
StoreError::Cause sqliteCodeCause(int resultCode);
StoreError::Cause sqlStateCause(std::string_view state);

}  // namespace att
