#pragma once

#include "store/attendancerecord.h"
#include "store/storeerror.h"

#include <QSqlDatabase>

#include <memory>

namespace att {

class StoreEngine;

// The two statements every record costs, the repeat check and the insert,
// prepared once per connection. Used inside the store's write batch only.
class RecordStatements {
public:
    virtual ~RecordStatements() = default;

    // Whether Checkinout holds a row with this user id and check time. Any
    // error ends the run.
    virtual StoreError isDuplicate(qint64 userId, double checkTime, bool* duplicate) = 0;
    // Adds one row. RecordRefused leaves the rest of the batch intact.
    virtual StoreError insert(const AttendanceRecord& record) = 0;
};

inline constexpr char kSelectDuplicateStatement[] =
    "select 1 from checkinout where userid=:userid and checktime=:checktime";
inline constexpr char kInsertRecordStatement[] =
    "Insert into Checkinout(Userid,Checktime,Checktype,Sensorid,WorkType,AttFlag,OpenDoorFlag) "
    "values(:Userid,:Checktime,:Checktype,:Sensorid,:WorkType,:AttFlag,:OpenDoorFlag)";

// The statements through Qt SQL, for any engine. `db` and `engine` must outlive
// the result. Fails with RunFailed naming the table when it cannot be prepared.
std::unique_ptr<RecordStatements> prepareQtRecordStatements(QSqlDatabase& db, const StoreEngine& engine,
                                                            StoreError* error);

// The statements straight on SQLite's own interface, which spares the per-value
// conversions of Qt SQL; null when `db` is not an open SQLite connection.
std::unique_ptr<RecordStatements> prepareSqliteRecordStatements(QSqlDatabase& db, StoreError* error);

}  // namespace att
