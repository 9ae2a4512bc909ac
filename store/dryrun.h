#pragma once

#include "store/recordstatements.h"

#include <QHash>
#include <QSet>

#include <utility>

namespace att {

class StoreEngine;

// The record statements of a dry run: the repeat check reads the database, the
// insert writes nothing. In place of the rows it would add, it keeps the records
// it would have stored, so that a later copy reads as a repeat; and it refuses a
// check type that Status would not hold once rows 0 to 15 are seeded, where
// Checkinout's foreign key would refuse it.
//
// `engine` must outlive the statements, and its session stay open; used from
// the thread that opened it.
class DryRunRecordStatements final : public RecordAtATimeStatements {
public:
    explicit DryRunRecordStatements(StoreEngine& engine);
    ~DryRunRecordStatements() override;

    // RunFailed as the real run's batch would fail when it may not insert
    // into Checkinout.
    StoreError isDuplicate(qint64 userId, double checkTime, bool* duplicate) override;
    // RecordRefused as the database would refuse the record, RunFailed when
    // Status cannot be read; otherwise the record is taken, and written nowhere.
    StoreError insert(const AttendanceRecord& record) override;

private:
    StoreError statusHolds(int checkType, bool* holds);

    StoreEngine& m_engine;
    bool m_rightsChecked = false;  // whether the right to insert was looked at
    bool m_statusChecked = false;  // whether Status and its key were looked at
    bool m_checkTypeReferencesStatus = true;
    QHash<int, bool> m_statusRows;            // answers already read
    QSet<std::pair<qint64, qint64>> m_taken;  // user id and check time to the second
};

}  // namespace att
