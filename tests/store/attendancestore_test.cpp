/*
 * Runs the store against real SQLite files and checks connecting, importing, batches and error
 * reports. A store is connected first; the status rows must exist before records that refer to
 * them can be imported, and OpenDeviceTable comes before LookupDevice. Imported rows belong to an
 * open batch until CommitPending or Disconnect commits it, so Stored does not yet mean committed.
 * Failures of a run come back as a StoreError with a kind and a message, while a single bad record
 * is only marked Refused in the results.
 */
#include "store/attendancestore.h"
#include "tests/common/testdatabase.h"

#include <QFileInfo>

#include <gtest/gtest.h>

#include <cstdio>

namespace att {
namespace {

using test::TestDatabase;

// What became of `record` when the store imported it alone; Refused records
// give their reason in `reason`. A failure of the run fails the test.
RecordResult::Outcome importOne(AttendanceStore& store, const AttendanceRecord& record, QString* reason = nullptr)
{
    std::vector<RecordResult> results;
    // The pointer and the count 1 pass the caller's record as a list of one, without building a
    // container.
    const StoreError error = store.importRecords({&record, 1}, &results);
    EXPECT_TRUE(error.ok()) << error.message().toStdString();
    EXPECT_EQ(results.size(), 1u);
    // The expectation above does not stop the function, and front() on an empty vector is
    // undefined.
    if (results.empty())
        return RecordResult::Outcome::Refused;
    if (reason)
        *reason = results.front().reason;
    return results.front().outcome;
}

TEST(AttendanceStore, ConnectNeverCreatesADatabase)
{
    TestDatabase db;
    const QString missing = db.dir() + QStringLiteral("/DB/Tallybook.mdb");
    AttendanceStore store;
    const StoreError error = store.Connect(QStringLiteral("Provider=Microsoft.Jet.OLEDB.4.0;Data Source=") + missing);
    EXPECT_EQ(error.kind(), StoreError::Kind::ConnectionFailed);
    EXPECT_FALSE(QFileInfo::exists(missing));
    // After the failed Connect the store counts as not connected, and later calls report that as
    // an error.
    EXPECT_TRUE(store.prepareStatements().message().contains(QStringLiteral("not connected")));
}

TEST(AttendanceStore, ConnectRefusesAFileThatIsNoDatabase)
{
    TestDatabase db;
    // SQLite looks at a file's header only on the first read, not on opening, so Connect must read
    // something to notice that these 4096 bytes are no database.
    const QString text = db.writeFile(QStringLiteral("notes.db"), QByteArray(4096, 'x'));
    AttendanceStore store;
    const StoreError error = store.Connect(QStringLiteral("Provider=SQLite;Data Source=") + text);
    EXPECT_EQ(error.kind(), StoreError::Kind::ConnectionFailed) << error.message().toStdString();
    store.Disconnect();  // harmless when the connection failed
}

TEST(AttendanceStore, ForeignKeysAreEnforced)
{
    TestDatabase db;
    AttendanceStore store;
    ASSERT_TRUE(store.Connect(db.connectionString()).ok());
    // SQLite leaves foreign keys unchecked unless the connection turns them on. Seeding supplies a
    // status row for type 15 but none for 16, which makes 16 the first value to be refused.
    ASSERT_TRUE(store.SeedStatusTable().ok());
    AttendanceRecord record;
    record.userId = 1;
    record.checkTime = 40000;
    record.checkType = 16;
    QString reason;
    EXPECT_EQ(importOne(store, record, &reason), RecordResult::Outcome::Refused);
    EXPECT_TRUE(reason.contains(QStringLiteral("FOREIGN KEY"))) << reason.toStdString();
    // The refusal concerned that record alone: the same store takes the corrected one, and the
    // final count of 1 shows that nothing of the first was kept.
    record.checkType = 15;
    EXPECT_EQ(importOne(store, record), RecordResult::Outcome::Stored);
    EXPECT_TRUE(store.CommitPending().ok());
    EXPECT_EQ(db.count(QStringLiteral("Checkinout")), 1);
}

TEST(AttendanceStore, LookupDeviceComparesNumbersAsNumbers)
{
    TestDatabase db;
    // 12345.0 must be found by the text 12345, which a comparison of texts would miss. The NULLs
    // in the second row must come back as an empty string and 0.
    db.exec(QStringLiteral("insert into FingerClient values (12345.0, 'real', 2, 7), (77, NULL, NULL, NULL)"));
    AttendanceStore store;
    ASSERT_TRUE(store.Connect(db.connectionString()).ok());
    ASSERT_TRUE(store.OpenDeviceTable().ok());
    const DeviceRow* device = store.LookupDevice(QStringLiteral("12345"));
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->clientNumber, QStringLiteral("7"));
    EXPECT_EQ(device->recStatus, 2);
    device = store.LookupDevice(QStringLiteral("77"));
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->clientNumber, QString());
    EXPECT_EQ(device->recStatus, 0);
    // An unknown number gives a null pointer, so callers must test the result before using it.
    EXPECT_EQ(store.LookupDevice(QStringLiteral("1")), nullptr);
}

TEST(AttendanceStore, RepeatCheckSeesCommittedAndPendingRows)
{
    TestDatabase db;
    // SeedStatusTable is not called in this test, so the status row that the check-in rows refer
    // to is put in by hand.
    db.exec(QStringLiteral("insert into Status values (0, 0, 'In')"));
    db.exec(QStringLiteral("insert into Checkinout (Userid, Checktime, Checktype) values (5, '2006-07-04 08:13:20', 0)"));
    AttendanceStore store;
    ASSERT_TRUE(store.Connect(db.connectionString()).ok());
    // Whole days since 1899-12-30 plus a fraction of a day: 0.342592592593 * 86400 = 29600
    // seconds, which is 8 h 13 min 20 s. The stored text and this rounded number must count as the
    // same time.
    const double workedTime = 38902.342592592593;  // 2006-07-04 08:13:20
    AttendanceRecord record;
    record.userId = 5;
    record.checkTime = workedTime;
    EXPECT_EQ(importOne(store, record), RecordResult::Outcome::Repeat);
    // The same time for another user is no repeat, so this record is stored.
    record.userId = 6;
    EXPECT_EQ(importOne(store, record), RecordResult::Outcome::Stored);
    EXPECT_EQ(importOne(store, record), RecordResult::Outcome::Repeat) << "a row of the open batch counts";
    store.Disconnect();
    EXPECT_EQ(db.count(QStringLiteral("Checkinout")), 2) << "disconnecting commits the batch";
}

TEST(AttendanceStore, CreateSchemaOnlyInANewDatabase)
{
    TestDatabase db;
    // The default TestDatabase already has its tables, so creating the schema again must fail and
    // leave them alone.
    const StoreError again = AttendanceStore::createSchema(db.connectionString());
    EXPECT_EQ(again.kind(), StoreError::Kind::RunFailed);
    EXPECT_TRUE(again.message().contains(QStringLiteral("not empty")));

    // No file exists at this path yet. Creating one is the work of createSchema; Connect
    // afterwards only opens it.
    const QString fresh = db.dir() + QStringLiteral("/fresh.mdb");
    EXPECT_TRUE(AttendanceStore::createSchema(QStringLiteral("Provider=Microsoft.Jet.OLEDB.4.0;Data Source=") + fresh).ok());
    AttendanceStore store;
    EXPECT_TRUE(store.Connect(QStringLiteral("Provider=Microsoft.Jet.OLEDB.4.0;Data Source=") + fresh).ok());
}

TEST(AttendanceStore, MissingTablesAreNamed)
{
    TestDatabase db(false);  // an empty SQLite file
    AttendanceStore store;
    // Connecting succeeds without any tables; their absence shows only when a call needs one, and
    // each error must name the table that call was after.
    ASSERT_TRUE(store.Connect(db.connectionString()).ok());
    const StoreError status = store.SeedStatusTable();
    EXPECT_EQ(status.kind(), StoreError::Kind::RunFailed);
    EXPECT_TRUE(status.message().contains(QStringLiteral("Status"))) << status.message().toStdString();
    const StoreError devices = store.OpenDeviceTable();
    EXPECT_TRUE(devices.message().contains(QStringLiteral("FingerClient"))) << devices.message().toStdString();
}

TEST(AttendanceStore, DisconnectReportsABatchThatCouldNotBeCommitted)
{
    TestDatabase db;
    AttendanceStore store;
    ASSERT_TRUE(store.Connect(db.connectionString()).ok());
    ASSERT_TRUE(store.SeedStatusTable().ok());
    AttendanceRecord record;
    record.userId = 1;
    record.checkTime = 40000;
    ASSERT_EQ(importOne(store, record), RecordResult::Outcome::Stored);
    // On Unix a deleted file stays usable through an open handle, so a commit could seem to
    // succeed while its rows vanish with the file. Disconnect must report this, and the record
    // stored above must not count as committed.
    ASSERT_TRUE(QFile::remove(db.path()));
    const StoreError error = store.Disconnect();
    EXPECT_EQ(error.kind(), StoreError::Kind::RunFailed);
    EXPECT_TRUE(error.message().contains(QStringLiteral("removed"))) << error.message().toStdString();
    EXPECT_EQ(store.committedRecords(), 0);
}

// Between two batches the file is removed, or another renamed over its path.
// SQLite then refuses the next batch's first write as a "readonly database";
// the error says what happened to the file instead.
TEST(AttendanceStore, AFileRemovedOrReplacedBetweenBatchesIsNamed)
{
    for (const bool replace : {false, true}) {
        SCOPED_TRACE(replace ? "replaced" : "removed");
        // Made anew in each round, because the round takes the file of db away or puts the other
        // one in its place.
        TestDatabase db;
        TestDatabase other;
        AttendanceStore store;
        ASSERT_TRUE(store.Connect(db.connectionString()).ok());
        ASSERT_TRUE(store.prepareStatements().ok());
        ASSERT_TRUE(store.SeedStatusTable().ok());
        AttendanceRecord record;
        record.userId = 1;
        record.checkTime = 40000;
        std::vector<RecordResult> results;
        ASSERT_TRUE(store.importRecords({&record, 1}, &results).ok());
        // Closes the first batch, so the file changes while no batch is open and the next import
        // has to start a new one.
        ASSERT_TRUE(store.CommitPending().ok());
        if (replace) {
            // QFile::rename refuses to overwrite an existing file, while std::rename replaces it
            // on POSIX systems. The store's open handle still belongs to the old file, although
            // the path now leads to the new one.
            ASSERT_EQ(std::rename(QFile::encodeName(other.path()).constData(),
                                  QFile::encodeName(db.path()).constData()), 0);
        } else {
            ASSERT_TRUE(QFile::remove(db.path()));
        }
        record.userId = 2;
        const StoreError error = store.importRecords({&record, 1}, &results);
        EXPECT_EQ(error.kind(), StoreError::Kind::RunFailed);
        EXPECT_TRUE(error.message().contains(replace ? QStringLiteral("was replaced by another file")
                                                     : QStringLiteral("was removed")))
            << error.message().toStdString();
        EXPECT_FALSE(error.message().contains(QStringLiteral("readonly"))) << error.message().toStdString();
        // Only the record committed before the change counts; the one for user 2 must not be
        // added.
        EXPECT_EQ(store.committedRecords(), 1);
    }
}

TEST(AttendanceStore, BusyTimeoutMustBeANumber)
{
    TestDatabase db;
    AttendanceStore store;
    // A value that is no number fails the whole connection instead of being ignored. The same
    // store object can then connect with a proper value.
    EXPECT_EQ(store.Connect(db.connectionString() + QStringLiteral(";Busy Timeout=soon")).kind(),
              StoreError::Kind::ConnectionFailed);
    EXPECT_TRUE(store.Connect(db.connectionString() + QStringLiteral(";Busy Timeout=250")).ok());
}

}  // namespace
}  // namespace att
