#pragma once

#include "store/recordstatements.h"

#include <QHash>
#include <QSet>

#include <utility>
#include <vector>

namespace att {

class StoreEngine;

// The record statements of a dry run: the repeat check reads the database, the
// insert writes nothing. In place of the rows it would add, it keeps the records
// it would have stored, so that a later copy reads as a repeat; and it refuses a
// check type that Status would not hold once rows 0 to 15 are seeded, where
// Checkinout's foreign key would refuse it. A role that may not insert into
// Checkinout fails the first batch, as the real run's would.
//
// On a server (`onServer`, PostgreSQL) a batch costs two statements, as the
// real run's costs one: the repeat check of all its records at once, and the
// records it would store kept in a temporary table of the session, so that
// memory stays flat however many records a log holds (the transactions of a
// dry run only read, and keep nothing but that table). Elsewhere, or where
// the session may not make a temporary table, each record is looked up on
// its own and the records kept in memory.
//
// `engine` must outlive the statements, and its session stay open; used from
// the thread that opened it.
class DryRunRecordStatements final : public RecordStatements {
public:
    DryRunRecordStatements(StoreEngine& engine, bool onServer);
    ~DryRunRecordStatements() override;

    // Sets up where the records to store are kept. RunFailed when that fails.
    StoreError prepare();

    // RecordRefused outcomes as the database would refuse the records,
    // RunFailed when Checkinout or Status cannot be read, or may not be
    // written; the records taken are written nowhere.
    StoreError importBatch(std::span<const AttendanceRecord> records, std::vector<RecordResult>* results) override;

    // The temporary table a server session keeps the records to store in.
    static constexpr char kTakenTable[] = "att_dry_run_taken";

private:
    // Marks the records that the database holds, or that an earlier batch took.
    StoreError findKnown(std::span<const AttendanceRecord> records, std::vector<bool>* known);
    // Keeps the records taken, for the batches after this one.
    StoreError keep(const std::vector<const AttendanceRecord*>& taken);
    StoreError statusHolds(int checkType, bool* holds);

    StoreEngine& m_engine;
    bool m_onServer;
    bool m_rightsChecked = false;  // whether the right to insert was looked at
    bool m_statusChecked = false;  // whether Status and its key were looked at
    bool m_checkTypeReferencesStatus = true;
    QHash<int, bool> m_statusRows;            // answers already read
    QSet<std::pair<qint64, qint64>> m_taken;  // not on a server: user id and check time to the second
};

}  // namespace att
