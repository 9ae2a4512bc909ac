#include "store/attendancestore.h"
#include "import/importrun.h"
#include "tests/common/logfixtures.h"
#include "tests/common/testdatabase.h"

#include <QSqlDatabase>
#include <QSqlQuery>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace att {
namespace {

using test::TestDatabase;
using test::kWorkedLog;
using test::kWorkedRecord;
using test::packetLine;
using test::record;

class RecordingObserver : public ImportObserver {
public:
    void clearMessages() override { messages.clear(); }
    void appendMessage(const QString& line) override { messages << line; }
    void setProgress(int value) override { progress << value; }
    void setSummary(const QString& text) override { summary = text; }
    void setBusy(bool value) override { busy << value; }
    bool stopRequested() override { return ++events == stopAtEvent; }

    QStringList messages;
    QList<int> progress;
    QString summary;
    QList<bool> busy;
    int events = 0;
    int stopAtEvent = -1;
};

struct Importer {
    explicit Importer(TestDatabase& db) : db(db) {}
    RunReport import(const QByteArray& log)
    {
        const QString path = db.writeFile(QStringLiteral("log%1.txt").arg(++files), log);
        ImportRun run(store, observer);
        return run.run(db.connectionString(), path);
    }
    TestDatabase& db;
    AttendanceStore store;
    RecordingObserver observer;
    int files = 0;
};

TEST(ImportRun, WorkedExampleImportsOnceThenRepeats)
{
    TestDatabase db;
    Importer importer(db);
    RunReport report = importer.import(kWorkedLog);
    EXPECT_EQ(report.outcome, RunOutcome::Completed);
    EXPECT_EQ(importer.observer.summary, QStringLiteral("Records number:1 ; Success:1"));
    EXPECT_TRUE(importer.observer.messages.isEmpty());
    EXPECT_EQ(db.rows(QStringLiteral("select Userid, Checktime, Checktype, Sensorid, WorkType, AttFlag, OpenDoorFlag "
                                     "from Checkinout")),
              QStringList{QStringLiteral("12345|2006-07-04 08:13:20|1|12345|2|0|0")});
    EXPECT_EQ(db.count(QStringLiteral("Status")), 16);

    report = importer.import(kWorkedLog);
    EXPECT_EQ(importer.observer.summary, QStringLiteral("Records number:1 ; Success:0"));
    EXPECT_EQ(importer.observer.messages, QStringList{QStringLiteral("Repeat Record, ") + kWorkedRecord});
    EXPECT_EQ(db.count(QStringLiteral("Checkinout")), 1);
    EXPECT_EQ(importer.observer.busy, (QList<bool>{true, false, true, false}));
}

TEST(ImportRun, BlankLinesAreSkippedAndCtrlZEndsTheReading)
{
    TestDatabase db;
    Importer importer(db);
    const QByteArray log = "\n" + packetLine({record("01")}) + "   \r\n" + packetLine({record("02")}).chopped(1) +
                           "\x1a" + packetLine({record("03")});
    const RunReport report = importer.import(log);
    EXPECT_EQ(importer.observer.summary, QStringLiteral("Records number:2 ; Success:2"));
    EXPECT_EQ(report.linesRead, 4);
    EXPECT_EQ(db.rows(QStringLiteral("select Userid from Checkinout order by Userid")),
              (QStringList{QStringLiteral("1"), QStringLiteral("2")}));
}

TEST(ImportRun, MalformedAndNoiseLinesAreDroppedSilently)
{
    TestDatabase db;
    Importer importer(db);
    const QByteArray log = "receiver started\n" + packetLine({record("ZZ")}) + "a5 00 00 30 39 C0 00 00 00 01\n" +
                           packetLine({record("04")});
    const RunReport report = importer.import(log);
    EXPECT_EQ(importer.observer.summary, QStringLiteral("Records number:1 ; Success:1"));
    EXPECT_TRUE(importer.observer.messages.isEmpty());
    EXPECT_EQ(report.malformedLines, 1);
    EXPECT_EQ(report.packetLines, 1);
}

TEST(ImportRun, EmptyFileShowsZeroAndFullGauge)
{
    TestDatabase db;
    Importer importer(db);
    importer.import("");
    EXPECT_EQ(importer.observer.summary, QStringLiteral("Records number:0 ; Success:0"));
    EXPECT_EQ(importer.observer.progress.last(), 100);
}

TEST(ImportRun, GaugeCyclesWithTheLineCount)
{
    TestDatabase db;
    Importer importer(db);
    QByteArray log;
    for (int i = 0; i < 250; ++i)
        log += "noise line\n";
    importer.import(log);
    const QList<int>& progress = importer.observer.progress;
    ASSERT_EQ(progress.size(), 252);  // 0 at the start, one per line, 100 at the end
    EXPECT_EQ(progress[100], 0);
    EXPECT_EQ(progress[250], 50);
    EXPECT_EQ(progress.last(), 100);
}

TEST(ImportRun, RepeatsInOnePacketAndRefusedCheckTypes)
{
    TestDatabase db;
    Importer importer(db);
    // The same user and time twice, then check type 0x14, which no Status row holds.
    importer.import(packetLine({record("07"), record("07"), record("08", "14")}));
    EXPECT_EQ(importer.observer.summary, QStringLiteral("Records number:3 ; Success:1"));
    ASSERT_EQ(importer.observer.messages.size(), 2);
    EXPECT_TRUE(importer.observer.messages[0].startsWith(QStringLiteral("Repeat Record, Userid:7, ")));
    EXPECT_EQ(importer.observer.messages[1],
              QStringLiteral("Error Checktype, Userid:8, Checktime:06-07-04 08:13:20, Checktype:20, Sensorid:12345, "
                             "WorkType:0, AttFlag:0"));
}

TEST(ImportRun, RefusedRecordWithValidCheckTypeIsDescribedAlone)
{
    TestDatabase db;
    db.exec(QStringLiteral("create trigger refuse before insert on Checkinout when new.Userid = 9 "
                           "begin select raise(abort, 'refused'); end"));
    Importer importer(db);
    importer.import(packetLine({record("09", "05"), record("0A")}));
    EXPECT_EQ(importer.observer.summary, QStringLiteral("Records number:2 ; Success:1"));
    EXPECT_EQ(importer.observer.messages,
              QStringList{QStringLiteral("Userid:9, Checktime:06-07-04 08:13:20, Checktype:5, Sensorid:12345, "
                                         "WorkType:0, AttFlag:0")});
}

TEST(ImportRun, DeviceRowsGiveSensorIdAndForceCheckType)
{
    const struct {
        const char* name;
        const char* deviceRows;
        const char* expected;  // Checktype|Sensorid|OpenDoorFlag
    } cases[] = {
        {"unknown device", "", "1|12345|1"},
        {"sensor id from Clientnumber", "(12345, 'Gate', 0, '3')", "1|3|1"},
        {"status 1 forces check type 0, door flag kept", "(12345, 'Gate', 1, '3')", "0|3|1"},
        {"status 2 forces check type 1", "(12345, 'Gate', 2, '4')", "1|4|1"},
        {"empty Clientnumber gives empty sensor id", "(12345, 'Gate', NULL, NULL)", "1||1"},
        {"first matching row wins", "(12345, 'A', 0, 'first'), (12345, 'B', 1, 'second')", "1|first|1"},
        {"other devices do not match", "(1234, 'Gate', 1, '9'), (123450, 'Gate', 1, '9')", "1|12345|1"},
    };
    for (const auto& c : cases) {
        TestDatabase db;
        if (*c.deviceRows)
            db.exec(QStringLiteral("insert into FingerClient values ") + QLatin1String(c.deviceRows));
        Importer importer(db);
        importer.import(packetLine({record("0B", "81")}));
        EXPECT_EQ(db.rows(QStringLiteral("select Checktype, Sensorid, OpenDoorFlag from Checkinout")),
                  QStringList{QLatin1String(c.expected)})
            << c.name;
    }
}

TEST(ImportRun, TextClientidMatchesCharacterForCharacter)
{
    TestDatabase db;
    db.exec(QStringLiteral("drop table FingerClient"));
    db.exec(QStringLiteral("create table FingerClient (Clientid TEXT, ClientName TEXT, RecStatus INTEGER, "
                           "Clientnumber TEXT)"));
    db.exec(QStringLiteral("insert into FingerClient values ('012345', 'Padded', 0, 'padded'), "
                           "('12345', 'Exact', 0, 'exact')"));
    Importer importer(db);
    importer.import(packetLine({record("0C")}));
    EXPECT_EQ(db.rows(QStringLiteral("select Sensorid from Checkinout")), QStringList{QStringLiteral("exact")});
}

TEST(ImportRun, PacketCountLimits)
{
    TestDatabase db;
    Importer importer(db);
    QList<QByteArray> many(26, record("0D"));
    importer.import(packetLine({}) + packetLine(many));
    EXPECT_EQ(importer.observer.summary, QStringLiteral("Records number:0 ; Success:0"));
    EXPECT_EQ(db.count(QStringLiteral("Checkinout")), 0);
}

TEST(ImportRun, StatusSeedingKeepsExistingRows)
{
    TestDatabase db;
    db.exec(QStringLiteral("insert into Status values (3, 99, 'Break')"));
    Importer importer(db);
    importer.import("");
    EXPECT_EQ(db.count(QStringLiteral("Status")), 16);
    EXPECT_EQ(db.rows(QStringLiteral("select StatusChar, StatusText from Status where Statusid in (0, 1, 2, 3, 15) "
                                     "order by Statusid")),
              (QStringList{QStringLiteral("0|In"), QStringLiteral("1|Out"), QStringLiteral("2|2"),
                           QStringLiteral("99|Break"), QStringLiteral("15|15")}));
}

TEST(ImportRun, DatabaseErrorEndingAPacketIsReported)
{
    TestDatabase db;
    // A Checkinout table without the columns of the repeat check.
    db.exec(QStringLiteral("drop table Checkinout"));
    db.exec(QStringLiteral("create table Checkinout (Logid INTEGER PRIMARY KEY)"));
    Importer importer(db);
    const RunReport report = importer.import("noise\n" + packetLine({record("0E")}) + packetLine({record("0F")}));
    EXPECT_EQ(report.outcome, RunOutcome::Completed);
    EXPECT_EQ(report.failedPackets, 2);
    ASSERT_EQ(importer.observer.messages.size(), 2);
    EXPECT_TRUE(importer.observer.messages[0].startsWith(QStringLiteral("Error at log line 2: ")))
        << importer.observer.messages[0].toStdString();
    EXPECT_TRUE(importer.observer.messages[1].startsWith(QStringLiteral("Error at log line 3: ")));
    EXPECT_FALSE(importer.observer.messages[0].contains(db.path()));
}

TEST(ImportRun, FailuresAreReported)
{
    {
        TestDatabase db;
        Importer importer(db);
        ImportRun run(importer.store, importer.observer);
        const RunReport report = run.run(db.connectionString(), db.dir() + QStringLiteral("/missing.txt"));
        EXPECT_EQ(report.outcome, RunOutcome::Failed);
        EXPECT_TRUE(report.error.contains(QStringLiteral("missing.txt"))) << report.error.toStdString();
        EXPECT_EQ(importer.observer.busy.last(), false);
    }
    {
        TestDatabase db;
        db.exec(QStringLiteral("drop table FingerClient"));
        Importer importer(db);
        const RunReport report = importer.import(kWorkedLog);
        EXPECT_EQ(report.outcome, RunOutcome::Failed);
        EXPECT_TRUE(report.error.contains(QStringLiteral("FingerClient"))) << report.error.toStdString();
    }
    {
        TestDatabase db;
        Importer importer(db);
        ImportRun run(importer.store, importer.observer);
        const RunReport report =
            run.run(QStringLiteral("Provider=SQLite;Data Source=") + db.dir() + QStringLiteral("/none.db"), QString());
        EXPECT_EQ(report.outcome, RunOutcome::ConnectionFailed);
        EXPECT_FALSE(QFile::exists(db.dir() + QStringLiteral("/none.db"))) << "no database is created by accident";
    }
}

TEST(ImportRun, StopKeepsWhatWasStored)
{
    TestDatabase db;
    Importer importer(db);
    // Events come before each line and each record: line 1, record 1, line 2, record 2, ...
    importer.observer.stopAtEvent = 6;
    QByteArray log;
    for (const char* user : {"11", "12", "13", "14", "15"})
        log += packetLine({record(user)});
    const RunReport report = importer.import(log);
    EXPECT_EQ(report.outcome, RunOutcome::Stopped);
    EXPECT_EQ(importer.observer.summary, QStringLiteral("Records number:2 ; Success:2"));
    EXPECT_EQ(db.count(QStringLiteral("Checkinout")), 2);
}

TEST(ImportRun, WaitsForADatabaseBrieflyLockedByAnotherProgram)
{
    TestDatabase db;
    std::atomic<bool> locked{false};
    std::thread other([&] {
        QSqlDatabase connection = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("other"));
        connection.setDatabaseName(db.path());
        connection.open();
        {
            QSqlQuery query(connection);
            query.exec(QStringLiteral("BEGIN IMMEDIATE"));
            query.exec(QStringLiteral("insert into Status values (15, 15, '15')"));
            locked = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            query.exec(QStringLiteral("COMMIT"));
        }
        connection.close();
        connection = QSqlDatabase();
        QSqlDatabase::removeDatabase(QStringLiteral("other"));
    });
    while (!locked)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    Importer importer(db);
    const RunReport report = importer.import(kWorkedLog);
    other.join();
    EXPECT_EQ(report.outcome, RunOutcome::Completed) << report.error.toStdString();
    EXPECT_EQ(importer.observer.summary, QStringLiteral("Records number:1 ; Success:1"));
    EXPECT_TRUE(importer.observer.messages.isEmpty());
}

TEST(ImportRun, LargeImportIsCommittedInFull)
{
    TestDatabase db;
    // 12,000 records: more than one batch.
    const QByteArray log = test::manyRecordsLog(12000, 10);
    {
        Importer importer(db);
        importer.import(log);
        EXPECT_EQ(importer.observer.summary, QStringLiteral("Records number:12000 ; Success:12000"));
    }
    EXPECT_EQ(db.count(QStringLiteral("Checkinout")), 12000);
}

}  // namespace
}  // namespace att
