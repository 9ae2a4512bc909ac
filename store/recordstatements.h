#pragma once

#include "store/attendancerecord.h"
#include "store/storeerror.h"

#include <QString>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

struct sqlite3;

namespace att {

class PostgreSqlSession;
class StoreEngine;

// What became of one record handed to the store.
struct RecordResult {
    enum class Outcome : std::uint8_t { Stored, Repeat, Refused };
    Outcome outcome = Outcome::Stored;
    QString reason;  // Refused: the database's reason
};

// The statements every record costs, prepared once per connection. Used
// inside the store's write batch only.
class RecordStatements {
public:
    virtual ~RecordStatements() = default;

    // Imports `records` in order: each is checked against the rows stored,
    // those of the open batch and those before it in the list, and stored unless
    // it repeats one. `results` gets one entry per record handled; on a failure
    // that ends the run it holds those handled before it. Engines that pay a
    // round trip per statement send the whole list at once.
    virtual StoreError importBatch(std::span<const AttendanceRecord> records, std::vector<RecordResult>* results) = 0;
    // After an importBatch() that told nothing and did nothing: the batch
    // must go in a new transaction, once the open one is committed.
    virtual bool wantsNewTransaction() const { return false; }
    // How many records importBatch() takes best at once.
    virtual std::size_t batchRecords() const { return kBatchRecords; }
    static constexpr std::size_t kBatchRecords = 5000;
};

// Records taken one at a time: the repeat check, then the insert.
class RecordAtATimeStatements : public RecordStatements {
public:
    StoreError importBatch(std::span<const AttendanceRecord> records, std::vector<RecordResult>* results) final;

    // Whether Checkinout holds a row with this user id and check time. Any
    // error ends the run.
    virtual StoreError isDuplicate(qint64 userId, double checkTime, bool* duplicate) = 0;
    // Adds one row. RecordRefused leaves the rest of the batch intact.
    virtual StoreError insert(const AttendanceRecord& record) = 0;
};

inline constexpr char kSelectDuplicateStatement[] = "select 1 from checkinout where userid=$1 and checktime=$2";
inline constexpr char kInsertRecordStatement[] =
    "Insert into Checkinout(Userid,Checktime,Checktype,Sensorid,WorkType,AttFlag,OpenDoorFlag) "
    "values($1,$2,$3,$4,$5,$6,$7)";

// The statements through the engine's session, as any engine can run them.
// `engine` must outlive the result. Fails with RunFailed naming the table when
// the table or a column is missing.
std::unique_ptr<RecordStatements> prepareSessionRecordStatements(StoreEngine& engine, StoreError* error);

// The statements straight on SQLite's own interface, bound without
// conversions; `db` must outlive the result.
std::unique_ptr<RecordStatements> prepareSqliteRecordStatements(sqlite3* db, StoreError* error);

// The statements on libpq: a batch of records costs a check and a COPY of its
// new records, or, when the database refuses one, statements with the records
// bound as arrays, instead of a few round trips per record.
// `insertIfAbsent`: a unique index on (Checktime, Userid) keeps pairs single,
// so that importers write at once and a row another one stored meanwhile is a
// repeat; without it, the copies wait for the move lock.
// `checkTimeLeads`: an index led by Checktime finds the latest stored time in
// one step. RunFailed naming the table when a statement cannot be prepared (a
// missing table or column). `session` must outlive the result.
std::unique_ptr<RecordStatements> preparePostgreSqlRecordStatements(PostgreSqlSession& session, bool insertIfAbsent,
                                                                   bool checkTimeLeads, StoreError* error);

}  // namespace att
