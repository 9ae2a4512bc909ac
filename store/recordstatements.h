#pragma once

#include "store/attendancerecord.h"
#include "store/storeerror.h"

#include <QSqlDatabase>

#include <cstdint>

#include <memory>
#include <span>
#include <vector>

namespace att {

class StoreEngine;

// What became of one record handed to the store.
struct RecordResult {
    enum class Outcome : std::uint8_t { Stored, Repeat, Refused };
    Outcome outcome = Outcome::Stored;
    QString reason;  // Refused: the database's reason
};

// The two statements every record costs, the repeat check and the insert,
// prepared once per connection. Used inside the store's write batch only.
class RecordStatements {
public:
    virtual ~RecordStatements() = default;

    // Imports `records` in order: each is checked against the rows stored,
    // those of the open batch and those before it in the list, and stored unless
    // it repeats one. `results` gets one entry per record handled; on a failure
    // that ends the run it holds those handled before it. Engines that pay a
    // round trip per statement send the whole list at once.
    virtual StoreError importBatch(std::span<const AttendanceRecord> records, std::vector<RecordResult>* results);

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
