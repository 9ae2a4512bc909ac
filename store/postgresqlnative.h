#pragma once

#include "store/logcheckpoint.h"
#include "store/recordstatements.h"
#include "store/storeerror.h"

#include <QSqlDatabase>

#include <memory>

// The PostgreSQL engine's work straight on libpq, on the connection Qt's driver
// opened. Built only where that driver uses the system's libpq; elsewhere the
// functions answer "not available" and the engine keeps to Qt SQL.
namespace att {

// The record statements on libpq: a batch of records costs one statement, with
// the records bound as arrays, instead of a few round trips per record. Null
// with an ok `error` when `db` is not an open PostgreSQL connection reachable
// through libpq; null with RunFailed naming the table when a statement cannot
// be prepared (a missing table or column). `db` must outlive the result.
std::unique_ptr<RecordStatements> preparePostgreSqlRecordStatements(QSqlDatabase& db, StoreError* error);

// The checkpoint statements on libpq, each sent with its values and none
// prepared on the server, so that a session ending under them leaves nothing
// behind to free. Null when `db` is not an open PostgreSQL connection
// reachable through libpq. `db` must outlive the result. Without
// `laterColumns` they leave out the columns an old table lacks.
std::unique_ptr<CheckpointStatements> preparePostgreSqlCheckpointStatements(QSqlDatabase& db, bool laterColumns = true);

// Server notices (a site's trigger saying something, a shutdown message that
// arrives between statements) are dropped instead of going to standard error:
// what matters reaches the program as an error of the statement it concerns.
void dropServerNotices(QSqlDatabase& db);

}  // namespace att
