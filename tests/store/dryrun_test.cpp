#include "store/attendancestore.h"
#include "tests/common/testdatabase.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

namespace att {
namespace {

using test::TestDatabase;

constexpr double kWorkedTime = 38902.342592592593;  // 2006-07-04 08:13:20

QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    return file.readAll();
}

AttendanceRecord recordOf(qint64 userId, int checkType, double checkTime = kWorkedTime)
{
    AttendanceRecord record;
    record.userId = userId;
    record.checkTime = checkTime;
    record.checkType = checkType;
    return record;
}

// Asks the store what a run would: the repeat check, then the insert.
StoreError importOne(AttendanceStore& store, const AttendanceRecord& record, bool* duplicate)
{
    std::vector<RecordResult> results;
    StoreError error = store.importRecords({&record, 1}, &results);
    *duplicate = !results.empty() && results.front().outcome == RecordResult::Outcome::Repeat;
    if (error.ok() && !results.empty() && results.front().outcome == RecordResult::Outcome::Refused)
        error = StoreError::recordRefused(results.front().reason);
    return error;
}

// A database missing most Status rows, holding one extra check type and one
// record: the dry run answers as a real run would and leaves every byte as it was.
TEST(DryRun, AnswersAsARealRunAndWritesNothing)
{
    TestDatabase db;
    db.exec(QStringLiteral("insert into Status values (3, 3, 'three'), (40, 40, 'Break')"));
    db.exec(QStringLiteral("insert into Checkinout (Userid, Checktime, Checktype) values (5, '2006-07-04 08:13:20', 3)"));
    const QByteArray before = fileBytes(db.path());

    AttendanceStore store;
    store.setDryRun(true);
    ASSERT_TRUE(store.Connect(db.connectionString()).ok());
    ASSERT_TRUE(store.prepareStatements().ok());
    ASSERT_TRUE(store.SeedStatusTable().ok());
    ASSERT_TRUE(store.OpenDeviceTable().ok());

    const struct {
        const char* name;
        AttendanceRecord record;
        bool duplicate;
        StoreError::Kind kind;
    } cases[] = {
        {"already stored", recordOf(5, 1), true, StoreError::Kind::None},
        {"new, Status row to be seeded", recordOf(6, 7), false, StoreError::Kind::None},
        {"the same record again", recordOf(6, 7), true, StoreError::Kind::None},
        {"same user, next second", recordOf(6, 7, kWorkedTime + 1.0 / 86400), false, StoreError::Kind::None},
        {"check type Status holds", recordOf(7, 40), false, StoreError::Kind::None},
        {"check type outside Status", recordOf(8, 20), false, StoreError::Kind::RecordRefused},
        {"a refused record is no repeat later", recordOf(8, 20), false, StoreError::Kind::RecordRefused},
    };
    for (const auto& c : cases) {
        bool duplicate = false;
        const StoreError error = importOne(store, c.record, &duplicate);
        EXPECT_EQ(duplicate, c.duplicate) << c.name;
        EXPECT_EQ(error.kind(), c.kind) << c.name << ": " << error.message().toStdString();
    }
    EXPECT_TRUE(store.CommitPending().ok());
    EXPECT_EQ(store.committedRecords(), 3) << "what would be stored counts once its batch ends";
    EXPECT_TRUE(store.Disconnect().ok());

    EXPECT_EQ(fileBytes(db.path()), before);
    EXPECT_EQ(QDir(db.dir()).entryList(QDir::Files), QStringList{QStringLiteral("attendance.db")})
        << "no journal or other file beside the database";
}

// Where Checkinout has no key on Status, a real run stores any check type; so
// must the dry run say.
TEST(DryRun, ChecksTheCheckTypeOnlyWhereTheDatabaseDoes)
{
    TestDatabase db(false);
    db.exec(QStringLiteral("create table Status (Statusid integer primary key, StatusChar integer, StatusText text)"));
    db.exec(QStringLiteral("create table FingerClient (Clientid integer, ClientName text, RecStatus integer, "
                           "Clientnumber text)"));
    db.exec(QStringLiteral("create table Checkinout (Userid integer, Checktime datetime, Checktype integer, "
                           "Sensorid text, WorkType integer, AttFlag integer, OpenDoorFlag boolean)"));
    AttendanceStore store;
    store.setDryRun(true);
    ASSERT_TRUE(store.Connect(db.connectionString()).ok());
    bool duplicate = false;
    EXPECT_TRUE(importOne(store, recordOf(8, 20), &duplicate).ok());
    store.Disconnect();  // its reads would hold up the real run's commit

    AttendanceStore real;
    ASSERT_TRUE(real.Connect(db.connectionString()).ok());
    EXPECT_TRUE(importOne(real, recordOf(8, 20), &duplicate).ok());
}

// The dry run reads the database through a read-only connection and takes no
// write lock: another program holding one does not stop it.
TEST(DryRun, NeedsNoWriteLock)
{
    TestDatabase db;
    // Another program holds the write lock for the whole dry run.
    db.exec(QStringLiteral("begin immediate"));
    AttendanceStore store;
    store.setDryRun(true);
    ASSERT_TRUE(store.Connect(db.connectionString() + QStringLiteral(";Busy Timeout=100")).ok());
    EXPECT_TRUE(store.prepareStatements().ok());
    EXPECT_TRUE(store.SeedStatusTable().ok());
    bool duplicate = false;
    const StoreError error = importOne(store, recordOf(9, 1), &duplicate);
    EXPECT_TRUE(error.ok()) << error.message().toStdString();
    db.exec(QStringLiteral("rollback"));
}

}  // namespace
}  // namespace att
