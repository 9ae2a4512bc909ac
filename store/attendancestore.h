#pragma once

#include "store/connectiontarget.h"
#include "store/storeerror.h"

#include <QElapsedTimer>
#include <QHash>
#include <QSqlDatabase>
#include <QString>
#include <QVariant>

#include <memory>
#include <vector>

class QSqlQuery;

namespace att {

// One attendance record as it goes into Checkinout.
struct AttendanceRecord {
    qint64 userId = 0;
    double checkTime = 0;  // day-count time
    int checkType = 0;
    QString sensorId;
    int workType = 0;
    int attFlag = 0;
    bool openDoor = false;
};

// A row of FingerClient as the import reads it. A null column reads as the
// empty text or as 0.
struct DeviceRow {
    QString clientNumber;
    int recStatus = 0;
};

// All access to the attendance database: one connection, the statements that the
// import runs, and the commit policy. Not safe for use by two runs at once.
//
// Writes are grouped into transactions that are committed every
// kBatchRecords records or kBatchInterval milliseconds, whichever comes first,
// so that other programs sharing the database get in between; CommitPending()
// ends the current group. Records stored before an error stay stored.
class AttendanceStore {
public:
    static constexpr int kBatchRecords = 5000;
    static constexpr int kBatchIntervalMs = 200;

    AttendanceStore();
    ~AttendanceStore();
    AttendanceStore(const AttendanceStore&) = delete;
    AttendanceStore& operator=(const AttendanceStore&) = delete;

    // Closes any open connection, then opens the database that
    // `connectionString` names. Never creates a database file.
    StoreError Connect(const QString& connectionString);
    // Commits pending writes and closes the connection; harmless when closed.
    void Disconnect();
    bool isConnected() const;
    // Provider and data source of the open connection, safe to show.
    QString description() const { return m_target.description; }

    // Makes sure Status rows 0 to 15 exist; existing rows are left unchanged.
    StoreError SeedStatusTable();

    // Reads FingerClient as it is now; later lookups answer from this snapshot.
    StoreError OpenDeviceTable();

    // The first FingerClient row whose Clientid equals the decimal text
    // `deviceIdText`: numerically for a numeric value, character for character
    // for a text value. Null when there is none. The pointer lives until the next
    // OpenDeviceTable() or Disconnect().
    const DeviceRow* LookupDevice(const QString& deviceIdText) const;

    // Whether Checkinout already holds a row with this user id and check time.
    StoreError IsDuplicateRecord(qint64 userId, double checkTime, bool* duplicate);

    // Adds one row to Checkinout. A refused row leaves the rest of the batch intact.
    StoreError InsertRecord(const AttendanceRecord& record);

    // Commits the writes of the current batch, if any. On failure the batch is
    // rolled back: pendingRecords() told beforehand how many records it held.
    StoreError CommitPending();
    // Commits when the batch has reached its size or age; call between records.
    StoreError commitIfDue();
    // Records inserted since the last commit.
    int pendingRecords() const { return m_batchRecords; }

    // Creates the attendance tables in a new, empty database; the only operation
    // that may create an SQLite database file.
    static StoreError createSchema(const QString& connectionString);

private:
    // Opens `target` as resolveConnection() found it; an SQLite file that is
    // missing there is created.
    StoreError open(const ConnectionTarget& target);
    StoreError prepare(QSqlQuery& query, const QString& statement);
    // Runs a statement of transaction control; a failure means the batch is unusable.
    StoreError execute(const QString& statement);
    StoreError ensureBatch();
    QVariant checkTimeValue(double checkTime);

    QString m_connectionName;
    QSqlDatabase m_db;
    ConnectionTarget m_target;
    std::unique_ptr<QSqlQuery> m_duplicateQuery;
    std::unique_ptr<QSqlQuery> m_insertQuery;

    std::vector<DeviceRow> m_devices;
    QHash<qint64, qsizetype> m_devicesByNumber;  // first row of each numeric Clientid
    QHash<QString, qsizetype> m_devicesByText;   // first row of each text Clientid

    double m_lastCheckTime = 0;
    QVariant m_lastCheckTimeValue;  // the bound form of m_lastCheckTime, for this engine

    bool m_inBatch = false;
    int m_batchRecords = 0;
    QElapsedTimer m_batchTimer;
};

}  // namespace att
