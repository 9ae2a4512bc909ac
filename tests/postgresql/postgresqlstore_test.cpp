#include "import/importrun.h"
#include "store/attendancestore.h"
#include "store/connectiontarget.h"
#include "tests/common/messageobserver.h"
#include "tests/common/postgresqldatabase.h"
#include "tests/common/silentserver.h"
#include "tests/common/testdatabase.h"


#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string_view>
#include <vector>

namespace att {
namespace {

using test::PostgreSqlTest;

const QByteArray kWorked = "A5 00 00 30 39 C0 00 00 00 01 00 00 00 30 39 0C 3B 8E 20 00 01 00 00 02\n";
const QString kWorkedRecord =
    QStringLiteral("Userid:12345, Checktime:06-07-04 08:13:20, Checktype:1, Sensorid:12345, WorkType:2, AttFlag:0");

// Checkinout as text, check time in the form the SQLite store keeps.
const QString kSelectCheckinout = QStringLiteral(
    "select Logid, Userid, to_char(Checktime, 'YYYY-MM-DD HH24:MI:SS'), Checktype, Sensorid, WorkType, AttFlag, "
    "OpenDoorFlag from Checkinout order by Logid");

class PostgreSqlImport : public PostgreSqlTest {
protected:
    // The store's session ends before its database is dropped.
    void TearDown() override
    {
        store.Disconnect();
        PostgreSqlTest::TearDown();
    }

    RunReport import(const QByteArray& log)
    {
        const QString path = writeFile(QStringLiteral("log%1.txt").arg(++m_files), log);
        ImportRun run(store, observer);
        return run.run(db().connectionString(), path);
    }

    AttendanceStore store;
    test::MessageObserver observer;

private:
    int m_files = 0;
};

TEST_F(PostgreSqlImport, WorkedExampleImportsOnceThenRepeats)
{
    db().createSchema();
    RunReport report = import(kWorked);
    ASSERT_EQ(report.outcome, RunOutcome::Completed) << report.error.toStdString();
    EXPECT_EQ(observer.summary, QStringLiteral("Records number:1 ; Success:1"));
    EXPECT_TRUE(observer.messages.isEmpty()) << observer.messages.join(u'\n').toStdString();
    EXPECT_EQ(db().rows(kSelectCheckinout),
              QStringList{QStringLiteral("1|12345|2006-07-04 08:13:20|1|12345|2|0|false")});
    EXPECT_EQ(db().rows(QStringLiteral("select Statusid, StatusChar, StatusText from Status where Statusid in (0, 1, "
                                       "15) order by Statusid")),
              (QStringList{QStringLiteral("0|0|In"), QStringLiteral("1|1|Out"), QStringLiteral("15|15|15")}));
    EXPECT_EQ(db().count(QStringLiteral("Status")), 16);

    report = import(kWorked);
    ASSERT_EQ(report.outcome, RunOutcome::Completed) << report.error.toStdString();
    EXPECT_EQ(observer.summary, QStringLiteral("Records number:1 ; Success:0"));
    EXPECT_EQ(observer.messages, QStringList{QStringLiteral("Repeat Record, ") + kWorkedRecord});
    EXPECT_EQ(db().count(QStringLiteral("Checkinout")), 1);
}

TEST_F(PostgreSqlImport, UserIdsBeyondThirtyTwoBitsAndTheHighestDeviceId)
{
    db().createSchema();
    db().exec(QStringLiteral("insert into FingerClient (Clientid, ClientName, RecStatus, Clientnumber) "
                             "values (4294967295, 'gate', 0, 'G-1')"));
    // User 1000000000000 from device 0xFFFFFFFF, at the worked example's time.
    const RunReport report =
        import("A5 FF FF FF FF C0 00 00 00 01 E8 D4 A5 10 00 0C 3B 8E 20 00 01 00 00 02\n");
    ASSERT_EQ(report.outcome, RunOutcome::Completed) << report.error.toStdString();
    EXPECT_EQ(observer.summary, QStringLiteral("Records number:1 ; Success:1"));
    EXPECT_EQ(db().rows(kSelectCheckinout),
              QStringList{QStringLiteral("1|1000000000000|2006-07-04 08:13:20|1|G-1|2|128|false")});
}

TEST_F(PostgreSqlImport, RepeatsInOnePacketAndARefusedCheckType)
{
    db().createSchema();
    // User 7 twice at one time, then user 8 with check type 0x14, which no Status row holds.
    const RunReport report = import("A5 00 00 30 39 C0 00 00 00 03 "
                                    "00 00 00 00 07 0C 3B 8E 20 00 01 00 00 00 "
                                    "00 00 00 00 07 0C 3B 8E 20 00 01 00 00 00 "
                                    "00 00 00 00 08 0C 3B 8E 20 00 14 00 00 00\n");
    ASSERT_EQ(report.outcome, RunOutcome::Completed) << report.error.toStdString();
    EXPECT_EQ(observer.summary, QStringLiteral("Records number:3 ; Success:1"));
    ASSERT_EQ(observer.messages.size(), 2) << observer.messages.join(u'\n').toStdString();
    EXPECT_TRUE(observer.messages[0].startsWith(QStringLiteral("Repeat Record, Userid:7, ")));
    EXPECT_EQ(observer.messages[1],
              QStringLiteral("Error Checktype, Userid:8, Checktime:06-07-04 08:13:20, Checktype:20, Sensorid:12345, "
                             "WorkType:0, AttFlag:0"));
    EXPECT_EQ(db().rows(QStringLiteral("select Userid from Checkinout")), QStringList{QStringLiteral("7")});
}

using PostgreSqlSchema = PostgreSqlTest;

TEST_F(PostgreSqlSchema, NumbersRowsAndRefusesWhatTheTablesForbid)
{
    db().createSchema();
    for (int n = 0; n <= 15; ++n)
        db().exec(QStringLiteral("insert into Status values (%1, %1, '%1')").arg(n));
    const QString insert = QStringLiteral("insert into Checkinout (Userid, Checktime, Checktype, Sensorid, WorkType, "
                                          "AttFlag, OpenDoorFlag) values (%1, '%2', %3, 's', 0, 0, false)");
    db().exec(insert.arg(QStringLiteral("1099511627775"), QStringLiteral("2006-07-04 08:13:20")).arg(1));
    db().exec(insert.arg(QStringLiteral("1099511627775"), QStringLiteral("2006-07-04 08:13:21")).arg(1));
    EXPECT_EQ(db().rows(QStringLiteral("select Logid, Userid from Checkinout order by Logid")),
              (QStringList{QStringLiteral("1|1099511627775"), QStringLiteral("2|1099511627775")}));

    const struct {
        const char* name;
        QString sql;
        const char* errorPart;
    } refused[] = {
        {"the same user at the same time",
         insert.arg(QStringLiteral("1099511627775"), QStringLiteral("2006-07-04 08:13:20")).arg(0), "duplicate key"},
        {"a check type without a Status row", insert.arg(QStringLiteral("5"), QStringLiteral("2006-07-04 08:13:20")).arg(16),
         "foreign key"},
        {"no check time",
         QStringLiteral("insert into Checkinout (Userid, Checktype) values (5, 1)"), "null value"},
    };
    for (const auto& c : refused) {
        QString error;
        EXPECT_FALSE(db().tryExec(c.sql, &error)) << c.name;
        EXPECT_TRUE(error.contains(QLatin1String(c.errorPart))) << c.name << ": " << error.toStdString();
    }
    EXPECT_EQ(db().count(QStringLiteral("Checkinout")), 2);
}

using PostgreSqlStore = PostgreSqlTest;

TEST_F(PostgreSqlSchema, CreateSchemaOnlyInAnEmptyDatabase)
{
    const StoreError created = AttendanceStore::createSchema(db().connectionString());
    ASSERT_TRUE(created.ok()) << created.message().toStdString();
    for (const char* table : {"Status", "FingerClient", "Checkinout"})
        EXPECT_EQ(db().count(QLatin1String(table)), 0) << table;
    // Logid is numbered by the server, and the repeat check has its unique index.
    db().exec(QStringLiteral("insert into Status values (1, 1, 'Out')"));
    db().exec(QStringLiteral("insert into Checkinout (Userid, Checktime, Checktype) values (5, '2006-07-04 08:13:20', 1)"));
    EXPECT_EQ(db().rows(QStringLiteral("select Logid from Checkinout")), QStringList{QStringLiteral("1")});
    EXPECT_FALSE(db().tryExec(
        QStringLiteral("insert into Checkinout (Userid, Checktime, Checktype) values (5, '2006-07-04 08:13:20', 1)")));

    const StoreError again = AttendanceStore::createSchema(db().connectionString());
    EXPECT_EQ(again.kind(), StoreError::Kind::RunFailed);
    EXPECT_TRUE(again.message().contains(QStringLiteral("not empty"))) << again.message().toStdString();
    EXPECT_EQ(db().count(QStringLiteral("Checkinout")), 1) << "the tables there are left as they were";
}

TEST_F(PostgreSqlSchema, CreateSchemaNeverBesideOtherTables)
{
    db().exec(QStringLiteral("create table Checkinout (Userid text)"));
    const StoreError error = AttendanceStore::createSchema(db().connectionString());
    EXPECT_EQ(error.kind(), StoreError::Kind::RunFailed);
    EXPECT_TRUE(error.message().contains(QStringLiteral("not empty"))) << error.message().toStdString();
    EXPECT_EQ(db().rows(QStringLiteral("select count(*) from pg_tables where schemaname = 'public'")),
              QStringList{QStringLiteral("1")});
}

// Day-count time of 2006-07-04 08:13:20 plus `seconds`.
double workedTimePlus(int seconds)
{
    return 38902.342592592593 + seconds / 86400.0;
}

AttendanceRecord makeRecord(qint64 userId, int second, int checkType, const QString& sensorId = QStringLiteral("1"))
{
    AttendanceRecord record;
    record.userId = userId;
    record.checkTime = workedTimePlus(second);
    record.checkType = checkType;
    record.sensorId = sensorId;
    record.workType = static_cast<int>(userId % 7);
    record.attFlag = second % 2;
    record.openDoor = userId % 3 == 0;
    return record;
}

// What became of each record, as letters: S stored, R repeat, X refused.
std::string outcomes(const std::vector<RecordResult>& results)
{
    std::string letters;
    for (const RecordResult& result : results) {
        switch (result.outcome) {
        case RecordResult::Outcome::Stored: letters += 'S'; break;
        case RecordResult::Outcome::Repeat: letters += 'R'; break;
        case RecordResult::Outcome::Refused: letters += 'X'; break;
        }
    }
    return letters;
}

// Records that put the batch statement through its cases: repeats of stored
// rows and of earlier records, refusals first, last and between, a refused
// record followed by a good one of the same user and time, sensor ids that
// must survive quoting, and more records than one statement takes.
std::vector<AttendanceRecord> demandingBatch()
{
    std::vector<AttendanceRecord> records;
    records.push_back(makeRecord(7, 0, 20));                                  // refused first
    records.push_back(makeRecord(1, 0, 1));                                   // stored before the run
    records.push_back(makeRecord(2, 0, 1, QStringLiteral("a \"quoted\", {braced} \\ one")));
    records.push_back(makeRecord(2, 0, 0));                                   // repeat of the one before
    records.push_back(makeRecord(3, 0, 16, QString()));                       // refused
    records.push_back(makeRecord(3, 0, 15, QString()));                       // same pair, stored
    records.push_back(makeRecord(4, 0, 1, QStringLiteral("")));
    records.push_back(makeRecord(4, 1, 1, QStringLiteral("NULL")));
    // The last 200 repeat the first 200, across the statements' boundary.
    for (int i = 0; i < 1200; ++i)
        records.push_back(makeRecord(100 + i % 500, i / 500 % 2, i % 50 == 49 ? 99 : i % 16));
    records.push_back(makeRecord(1000000000000, 0, 3));
    records.push_back(makeRecord(8, 0, 255));                                 // refused last
    return records;
}

// Imports `records` as one batch into a store on `connectionString` holding
// Status rows 0..15 and the row of user 1 at second 0; returns the outcomes,
// or what failed. `refusals` (when given) gets the reasons of the refused.
std::string importAsOneBatch(const QString& connectionString, const std::vector<AttendanceRecord>& records,
                             QStringList* refusals = nullptr)
{
    AttendanceStore store;
    if (StoreError error = store.Connect(connectionString); !error.ok())
        return error.message().toStdString();
    std::vector<RecordResult> results;
    for (StoreError error : {store.prepareStatements(), store.SeedStatusTable(),
                             store.importRecords(std::vector{makeRecord(1, 0, 1)}, &results),
                             store.CommitPending(), store.importRecords(records, &results), store.Disconnect()}) {
        if (!error.ok())
            return error.message().toStdString();
    }
    for (const RecordResult& result : results) {
        if (refusals && result.outcome == RecordResult::Outcome::Refused)
            *refusals << result.reason;
    }
    return outcomes(results);
}

// New tables in `db`, changed by `change` when given.
void remakeSchema(test::PostgreSqlDatabase& db, const char* change)
{
    db.exec(QStringLiteral("drop table if exists Checkinout, FingerClient, Status cascade"));
    db.createSchema();
    if (change)
        db.exec(QLatin1String(change));
}

const QString kSelectRows = QStringLiteral(
    "select Userid, %1, Checktype, Sensorid, WorkType, AttFlag, %2 from Checkinout order by Logid");

TEST_F(PostgreSqlStore, BatchOutcomesAndRowsAreThoseOfSqlite)
{
    db().createSchema();
    test::TestDatabase sqlite;
    const std::vector<AttendanceRecord> records = demandingBatch();
    const std::string expected = importAsOneBatch(sqlite.connectionString(), records);
    ASSERT_EQ(expected.size(), records.size()) << expected;
    ASSERT_EQ(expected.substr(0, 8), "XRSRXSSS");
    ASSERT_EQ(expected.substr(expected.size() - 2), "SX");

    EXPECT_EQ(importAsOneBatch(db().connectionString(), records), expected);
    EXPECT_EQ(db().rows(kSelectRows.arg(QStringLiteral("to_char(Checktime, 'YYYY-MM-DD HH24:MI:SS')"),
                                        QStringLiteral("OpenDoorFlag::int"))),
              sqlite.rows(kSelectRows.arg(QStringLiteral("Checktime"), QStringLiteral("OpenDoorFlag"))));
}

TEST_F(PostgreSqlStore, BatchesWorkWithoutTheUniqueIndex)
{
    db().createSchema();
    db().exec(QStringLiteral("drop index Checkinout_Checktime_Userid"));
    test::TestDatabase sqlite;
    const std::vector<AttendanceRecord> records = demandingBatch();
    EXPECT_EQ(importAsOneBatch(db().connectionString(), records),
              importAsOneBatch(sqlite.connectionString(), records));
    EXPECT_EQ(db().rows(QStringLiteral("select count(*) from (select 1 from Checkinout group by Userid, Checktime "
                                       "having count(*) > 1) twice")),
              QStringList{QStringLiteral("0")});
}

// Batches of a log one after another, the store committing before the third
// and later ones. Once a batch's look finds nothing stored, the next goes
// without one, a few of its records aside, its last among them; every pair
// stored before a batch is still a repeat in it: one the batch before stored
// (a packet sent again across a batch's end), one another program stored
// meanwhile, one of two batches before at a batch's start, and one at its end.
std::string importBatches(const QString& connectionString, const std::function<void()>& otherProgram)
{
    const auto batch = [](int second, std::vector<AttendanceRecord> records,
                          const std::vector<AttendanceRecord>& after = {}) {
        for (int user = 1; user <= 300; ++user)
            records.push_back(makeRecord(user, second, user % 16));
        records.insert(records.end(), after.begin(), after.end());
        return records;
    };
    const std::vector<std::vector<AttendanceRecord>> batches = {
        batch(0, {}),
        batch(1, {makeRecord(300, 0, 1)}),
        batch(2, {}),
        batch(3, {}, {makeRecord(9, 1, 1)}),
        batch(4, {}),
        batch(5, {makeRecord(250, 4, 1), makeRecord(2, 0, 1)}),
        batch(6, {}),
        batch(7, {}, {makeRecord(7, 0, 1)}),
    };
    AttendanceStore store;
    if (StoreError error = store.Connect(connectionString); !error.ok())
        return error.message().toStdString();
    for (StoreError error : {store.prepareStatements(), store.SeedStatusTable()}) {
        if (!error.ok())
            return error.message().toStdString();
    }
    std::string told;
    for (std::size_t i = 0; i < batches.size(); ++i) {
        if (i == 2)
            otherProgram();
        std::vector<RecordResult> results;
        StoreError error = store.importRecords(batches[i], &results);
        if (error.ok() && i >= 1)
            error = store.CommitPending();
        if (!error.ok())
            return error.message().toStdString();
        told += outcomes(results) + ' ';
    }
    store.Disconnect();
    return told;
}

TEST_F(PostgreSqlStore, BatchesAfterAllNewOnesStillFindEveryStoredPair)
{
    const QString otherRow = QStringLiteral(
        "insert into Checkinout (Userid, Checktime, Checktype, Sensorid, WorkType, AttFlag, OpenDoorFlag) "
        "values (8, %1, 1, 'other', 0, 0, %2)");
    const struct {
        const char* name;
        const char* change;
    } cases[] = {
        {"with the unique index", nullptr},
        {"with a plain index", test::kPlainIndexInstead},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        remakeSchema(db(), c.change);
        test::TestDatabase sqlite;
        const std::string expected = importBatches(sqlite.connectionString(), [&] {
            sqlite.exec(otherRow.arg(QStringLiteral("'2006-07-04 08:13:22'"), QStringLiteral("0")));
        });
        ASSERT_EQ(std::count(expected.begin(), expected.end(), 'R'), 6) << expected;
        ASSERT_EQ(std::count(expected.begin(), expected.end(), 'S'), 8 * 300 - 1) << expected;
        EXPECT_EQ(importBatches(db().connectionString(), [&] {
                      db().exec(otherRow.arg(QStringLiteral("timestamp '2006-07-04 08:13:22'"), QStringLiteral("false")));
                  }),
                  expected);
        EXPECT_EQ(db().rows(kSelectRows.arg(QStringLiteral("to_char(Checktime, 'YYYY-MM-DD HH24:MI:SS')"),
                                            QStringLiteral("OpenDoorFlag::int"))),
                  sqlite.rows(kSelectRows.arg(QStringLiteral("Checktime"), QStringLiteral("OpenDoorFlag"))));
    }
}

// A batch of new records goes by COPY; a batch holding a record the database
// refuses goes by statement instead, so that every outcome and reason is the
// one a record taken alone would get. The table's trigger notes which way
// each committed insert came.
struct BulkBatchCase {
    const char* name;
    const char* index;       // the index on the pair: unique, or a plain one
    const char* constraint;  // added to Checkinout, with its like on SQLite
    const char* sqliteConstraint;
    int refusedCheckType;    // 1 when none is refused
    const char* ways;        // the ways of the committed inserts
    const char* refusal;     // in the reason of each refused record
};

class BulkBatch : public PostgreSqlTest, public ::testing::WithParamInterface<BulkBatchCase> {};

TEST_P(BulkBatch, OutcomesReasonsAndRowsAreThoseOfSqlite)
{
    const BulkBatchCase& c = GetParam();
    db().createSchema();
    if (std::string_view(c.index) == "plain") {
        db().exec(QStringLiteral("drop index Checkinout_Checktime_Userid"));
        db().exec(QStringLiteral("create index Checkinout_Userid_Checktime on Checkinout (Userid, Checktime)"));
    }
    test::TestDatabase sqlite;
    if (*c.constraint) {
        db().exec(QString::fromLatin1(c.constraint));
        sqlite.exec(QString::fromLatin1(c.sqliteConstraint));
    }
    db().exec(QStringLiteral(
        "create table insert_ways (way text);"
        "create function note_insert_way() returns trigger language plpgsql as $$ begin "
        "insert into insert_ways values (case when current_query() like '%COPY%' then 'copy' else 'statement' end); "
        "return null; end $$;"
        "create trigger note_insert_way after insert on Checkinout for each statement "
        "execute function note_insert_way()"));

    std::vector<AttendanceRecord> records;
    records.push_back(makeRecord(1, 0, 1));                                   // stored before: repeat
    records.push_back(makeRecord(2, 0, 1, QStringLiteral("tab\there\\ line\nend\r")));
    records.push_back(makeRecord(2, 0, 0));                                   // doubled in the batch
    records.push_back(makeRecord(4, 0, c.refusedCheckType));                  // no Status row for it
    records.push_back(makeRecord(4, 0, 1));                                   // the same pair, good
    records.push_back(makeRecord(6, 0, 1));                                   // WorkType 6
    for (int i = 0; i < 600; ++i)
        records.push_back(makeRecord(100 + i % 250, i / 250, i % 16, QStringLiteral("\\N")));
    records.push_back(makeRecord(1, 0, 3));                                   // stored before, again

    QStringList expectedReasons;
    const std::string expected = importAsOneBatch(sqlite.connectionString(), records, &expectedReasons);
    ASSERT_EQ(expected.size(), records.size()) << expected;
    QStringList reasons;
    EXPECT_EQ(importAsOneBatch(db().connectionString(), records, &reasons), expected);
    EXPECT_EQ(reasons.size(), expectedReasons.size());
    for (const QString& reason : reasons)
        EXPECT_TRUE(reason.contains(QLatin1StringView(c.refusal))) << reason.toStdString();
    EXPECT_EQ(db().rows(kSelectRows.arg(QStringLiteral("to_char(Checktime, 'YYYY-MM-DD HH24:MI:SS')"),
                                        QStringLiteral("OpenDoorFlag::int"))),
              sqlite.rows(kSelectRows.arg(QStringLiteral("Checktime"), QStringLiteral("OpenDoorFlag"))));
    EXPECT_EQ(db().rows(QStringLiteral("select string_agg(distinct way, ',' order by way) from insert_ways")),
              QStringList{QString::fromLatin1(c.ways)});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BulkBatch,
    ::testing::Values(
        BulkBatchCase{"NewAndRepeats", "unique", "", "", 1, "copy", ""},
        BulkBatchCase{"NewAndRepeatsPlainIndex", "plain", "", "", 1, "copy", ""},
        BulkBatchCase{"CheckTypeWithoutStatus", "unique", "", "", 30, "copy,statement", "foreign key"},
        BulkBatchCase{"CheckTypeWithoutStatusPlainIndex", "plain", "", "", 30, "copy,statement", "foreign key"},
        BulkBatchCase{"CheckConstraint", "unique",
                      "alter table Checkinout add constraint no_work_type_six check (WorkType <> 6)",
                      "create trigger no_work_type_six before insert on Checkinout when new.WorkType = 6 "
                      "begin select raise(abort, 'no_work_type_six'); end",
                      1, "copy,statement", "no_work_type_six"},
        BulkBatchCase{"CheckConstraintPlainIndex", "plain",
                      "alter table Checkinout add constraint no_work_type_six check (WorkType <> 6)",
                      "create trigger no_work_type_six before insert on Checkinout when new.WorkType = 6 "
                      "begin select raise(abort, 'no_work_type_six'); end",
                      1, "copy,statement", "no_work_type_six"}),
    [](const ::testing::TestParamInfo<BulkBatchCase>& info) { return std::string(info.param.name); });

// Two batches with another program between them: the first sees check type 5
// in a repeat, so that the store takes it for known; then its Status row
// goes, and the second batch's record of type 5 is refused by the foreign key
// only when the batch's copy is checked. The records of the same pair and
// the rest are stored.
std::string importAcrossARemovedStatusRow(const QString& connectionString, const std::function<void()>& otherProgram,
                                          QStringList* refusals)
{
    AttendanceStore store;
    if (StoreError error = store.Connect(connectionString); !error.ok())
        return error.message().toStdString();
    std::vector<AttendanceRecord> second = {makeRecord(2, 0, 1), makeRecord(3, 0, 5), makeRecord(3, 0, 1)};
    for (int user = 10; user < 60; ++user)
        second.push_back(makeRecord(user, 0, user % 5));
    std::vector<RecordResult> first;
    std::vector<RecordResult> results;
    for (StoreError error : {store.prepareStatements(), store.SeedStatusTable(),
                             store.importRecords(std::vector{makeRecord(1, 0, 1), makeRecord(1, 0, 5)}, &first),
                             store.CommitPending()}) {
        if (!error.ok())
            return error.message().toStdString();
    }
    otherProgram();
    for (StoreError error : {store.importRecords(second, &results), store.CommitPending(), store.Disconnect()}) {
        if (!error.ok())
            return error.message().toStdString();
    }
    for (const RecordResult& result : results) {
        if (result.outcome == RecordResult::Outcome::Refused)
            *refusals << result.reason;
    }
    return outcomes(first) + ' ' + outcomes(results);
}

TEST_F(PostgreSqlStore, ACheckTypeWhoseStatusRowWentMeanwhileIsRefusedWhetherItsKeyIsCheckedAtOnceOrAfterTheCopy)
{
    const struct {
        const char* name;
        const char* change;
    } cases[] = {
        {"a key that may be deferred", nullptr},
        {"a key that may be deferred, named so that it needs quotes",
         "alter table Checkinout rename constraint checkinout_checktype_fkey to \"Type; Key\""},
        {"a key deferred until the commit",
         "alter table Checkinout alter constraint checkinout_checktype_fkey deferrable initially deferred"},
        {"a key checked at once only",
         "alter table Checkinout alter constraint checkinout_checktype_fkey not deferrable"},
    };
    const QString removeStatusRow = QStringLiteral("delete from Status where Statusid = 5");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        remakeSchema(db(), c.change);
        test::TestDatabase sqlite;
        QStringList expectedReasons;
        const std::string expected = importAcrossARemovedStatusRow(
            sqlite.connectionString(), [&] { sqlite.exec(removeStatusRow); }, &expectedReasons);
        ASSERT_EQ(expected.substr(0, 6), "SR SXS") << expected;
        ASSERT_EQ(expectedReasons.size(), 1);
        QStringList reasons;
        EXPECT_EQ(importAcrossARemovedStatusRow(db().connectionString(), [&] { db().exec(removeStatusRow); }, &reasons),
                  expected);
        ASSERT_EQ(reasons.size(), expectedReasons.size());
        for (const QString& reason : reasons)
            EXPECT_TRUE(reason.contains(QLatin1StringView("foreign key"))) << reason.toStdString();
        EXPECT_EQ(db().rows(kSelectRows.arg(QStringLiteral("to_char(Checktime, 'YYYY-MM-DD HH24:MI:SS')"),
                                            QStringLiteral("OpenDoorFlag::int"))),
                  sqlite.rows(kSelectRows.arg(QStringLiteral("Checktime"), QStringLiteral("OpenDoorFlag"))));
    }
}

// The program does not link libpq: the batch statements must find it in the
// driver's copy, or every import would fall back to a statement per record.
TEST_F(PostgreSqlStore, RecordsHandedOverOneAtATimeAgree)
{
    db().createSchema();
    AttendanceStore store;
    ASSERT_TRUE(store.Connect(db().connectionString()).ok());
    ASSERT_TRUE(store.SeedStatusTable().ok());
    const auto importOne = [&](const AttendanceRecord& record) {
        std::vector<RecordResult> results;
        EXPECT_TRUE(store.importRecords({&record, 1}, &results).ok());
        return results.size() == 1 ? results.front().outcome : RecordResult::Outcome::Refused;
    };
    EXPECT_EQ(importOne(makeRecord(5, 0, 1, QStringLiteral("x\"y"))), RecordResult::Outcome::Stored);
    EXPECT_EQ(importOne(makeRecord(6, 0, 30)), RecordResult::Outcome::Refused);
    EXPECT_EQ(importOne(makeRecord(5, 0, 1)), RecordResult::Outcome::Repeat) << "a row of the open batch counts";
    ASSERT_TRUE(store.Disconnect().ok());
    EXPECT_EQ(db().rows(QStringLiteral("select Userid, Sensorid from Checkinout")),
              QStringList{QStringLiteral("5|x\"y")});
}


TEST_F(PostgreSqlStore, ConnectOpensTheNamedDatabase)
{
    AttendanceStore store;
    const StoreError error = store.Connect(db().connectionString());
    ASSERT_TRUE(error.ok()) << error.message().toStdString();
    EXPECT_EQ(db().rows(QStringLiteral("select count(*) from pg_stat_activity "
                                       "where datname = current_database() and pid <> pg_backend_pid()")),
              QStringList{QStringLiteral("1")});
}

TEST_F(PostgreSqlStore, ConnectFailuresNameTheDatabaseNeverThePassword)
{
    const QString password = QStringLiteral("Wr0ng-S3cret");
    const struct {
        const char* name;
        QMap<QString, QString> changes;
        QString detailPart;
    } cases[] = {
        {"wrong password", {{"password", password}}, "password authentication failed"},
        {"unknown database", {{"database", "att_no_such_database"}}, "does not exist"},
    };
    QMap<QString, QString> server;
    ASSERT_TRUE(parseConnectionString(db().connectionString(), &server));
    const QString serverPassword = server.value(QStringLiteral("password"));
    ASSERT_FALSE(serverPassword.isEmpty());
    for (const auto& c : cases) {
        AttendanceStore store;
        const StoreError error = store.Connect(db().connectionString(c.changes));
        ASSERT_FALSE(error.ok()) << c.name;
        EXPECT_EQ(error.kind(), StoreError::Kind::ConnectionFailed) << c.name;
        EXPECT_TRUE(error.message().startsWith(QStringLiteral("PostgreSQL database "))) << error.message().toStdString();
        EXPECT_TRUE(error.message().contains(c.detailPart)) << c.name << ": " << error.message().toStdString();
        EXPECT_FALSE(error.message().contains(password)) << error.message().toStdString();
        EXPECT_FALSE(error.message().contains(serverPassword)) << error.message().toStdString();
        EXPECT_TRUE(store.prepareStatements().message().contains(QStringLiteral("not connected")));
    }
}

TEST_F(PostgreSqlStore, ConnectOptionsReachLibpqIntact)
{
    // The server has no SSL: an sslmode=require that got through would fail the connection.
    const struct {
        const char* name;
        QString applicationName;
    } cases[] = {
        {"plain", "att importer 2"},
        {"a quote trying to add a key", "x' sslmode='require"},
        {"backslashes and a quote", "a\\' sslmode=require \\"},
        {"a ';' inside the value", "a;b sslmode=require"},
    };
    for (const auto& c : cases) {
        AttendanceStore store;
        const StoreError error = store.Connect(db().connectionString({{"application_name", c.applicationName}}));
        ASSERT_TRUE(error.ok()) << c.name << ": " << error.message().toStdString();
        // The server's view of the store's session.
        EXPECT_EQ(db().rows(QStringLiteral("select application_name from pg_stat_activity "
                                           "where datname = current_database() and pid <> pg_backend_pid()")),
                  QStringList{c.applicationName})
            << c.name;
    }
}

TEST_F(PostgreSqlStore, ConnectHandsLibpqKeysToTheDriver)
{
    AttendanceStore store;
    // The server has no SSL.
    const StoreError error = store.Connect(db().connectionString({{"sslmode", "require"}}));
    ASSERT_FALSE(error.ok()) << "sslmode=require was dropped";
    EXPECT_EQ(error.kind(), StoreError::Kind::ConnectionFailed);
    EXPECT_TRUE(error.message().contains(QStringLiteral("SSL"))) << error.message().toStdString();
    EXPECT_TRUE(store.Connect(db().connectionString({{"sslmode", "disable"}, {"connect_timeout", "5"}})).ok());
}

TEST_F(PostgreSqlStore, ConnectFailureNeverEchoesAPasswordJoinedToTheDatabaseName)
{
    AttendanceStore store;
    // A ';' left out: the server echoes the whole database name in its refusal.
    const StoreError error = store.Connect(db().connectionString({{"database", "att_no_such_database Pwd=S3cret"}}));
    ASSERT_FALSE(error.ok());
    EXPECT_TRUE(error.message().contains(QStringLiteral("FATAL: database \"att_no_such_database Pwd=")))
        << error.message().toStdString();
    EXPECT_FALSE(error.message().contains(QStringLiteral("S3cret"))) << error.message().toStdString();
}

using test::SilentServer;

TEST(PostgreSqlConnect, AStopRequestGivesUpAConnectTheServerDoesNotAnswer)
{
    SilentServer server;
    ASSERT_NE(server.port(), 0);
    AttendanceStore store;
    QElapsedTimer sinceStart;
    sinceStart.start();
    store.setStopCheck([&] { return sinceStart.elapsed() > 300; });
    // Without the stop, the connect would wait its whole timeout.
    const StoreError error = store.Connect(server.connectionString(QStringLiteral(";connect_timeout=3600")));
    EXPECT_EQ(error.kind(), StoreError::Kind::ConnectionFailed);
    EXPECT_TRUE(error.message().contains(QStringLiteral("asked to stop"))) << error.message().toStdString();
    EXPECT_TRUE(error.message().startsWith(QStringLiteral("PostgreSQL database att on 127.0.0.1")))
        << error.message().toStdString();
    EXPECT_FALSE(error.message().contains(QStringLiteral("S3cret")));
}

TEST(PostgreSqlConnect, AConnectTheServerDoesNotAnswerEndsAtItsTimeout)
{
    SilentServer server;
    ASSERT_NE(server.port(), 0);
    for (const char* timeout : {";connect_timeout=2", ";connect_timeout=1"}) {
        AttendanceStore store;
        const StoreError error = store.Connect(server.connectionString(QString::fromLatin1(timeout)));
        EXPECT_EQ(error.kind(), StoreError::Kind::ConnectionFailed) << timeout;
        EXPECT_TRUE(error.message().contains(QStringLiteral("timeout expired"))) << error.message().toStdString();
    }
    AttendanceStore store;
    const StoreError error = store.Connect(server.connectionString(QStringLiteral(";connect_timeout=soon")));
    EXPECT_EQ(error.kind(), StoreError::Kind::ConnectionFailed);
    EXPECT_TRUE(error.message().contains(QStringLiteral("connect_timeout"))) << error.message().toStdString();
}

}  // namespace
}  // namespace att
