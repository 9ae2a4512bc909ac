/*
 * Runs whole imports into a fresh database file and compares the rows stored, the RunReport
 * returned and what the observer was told. Importer writes a log into the test directory and sends
 * it through a new ImportRun, while its store and observer live on, so a test can import again and
 * see repeats. Later tests disturb a run from outside, with a missing table, a held write lock, a
 * removed file or other importers at work. Where threads meet, a pipe, callbacks and joins fix the
 * order of events.
 */
#include "store/attendancestore.h"
#include "import/importrun.h"
#include "tests/common/logfixtures.h"
#include "tests/common/messageobserver.h"
#include "tests/common/testdatabase.h"
#include "tests/common/waituntil.h"

#include <QSqlDatabase>
#include <QSqlQuery>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <functional>
#include <thread>

namespace att {
namespace {

using test::TestDatabase;

using test::kWorkedLog;
using test::kWorkedRecord;
using test::manyRecordsLog;
using test::packetLine;
using test::record;

// Keeps what a run tells: its messages and summary as the programs word them,
// each refusal and cut-off record, where each log starts and ends, and the
// lines with text as each line is read.
class RecordingObserver : public test::MessageObserver {
public:
    void logStarted() override
    {
        MessageObserver::logStarted();
        logs << QStringLiteral("started");
    }
    void logEnded(const RunReport& report) override
    {
        MessageObserver::logEnded(report);
        logs << QStringLiteral("ended");
    }
    void recordOutcome(const RecordOutcome& outcome) override
    {
        MessageObserver::recordOutcome(outcome);
        if (outcome.kind == RecordOutcome::Kind::Refused)
            refusals << QStringLiteral("%1: %2").arg(outcome.lineNumber).arg(outcome.reason);
        if (outcome.kind == RecordOutcome::Kind::CutOff)
            cutOffs << QStringLiteral("%1/%2").arg(outcome.lineNumber).arg(outcome.recordIndex);
    }
    // The default of -1 never asks for a stop. linesDone is not reset when a log starts, so with a
    // reused observer the limit counts lines over all its imports.
    bool stopRequested() override { return stopAfterLines >= 0 && linesDone >= stopAfterLines; }
    void lineRead(const ReadPosition& position) override
    {
        ++linesDone;
        linesWithText << position.linesWithText;
        if (afterLine)
            afterLine(linesDone);
    }

    QStringList logs;
    QStringList refusals;
    QStringList cutOffs;
    QList<std::int64_t> linesWithText;  // as each line was read
    int linesDone = 0;
    int stopAfterLines = -1;
    std::function<void(int)> afterLine;  // called after each line with the lines done so far
};

// Imports logs held in memory into one database. Successive calls share the store and the
// observer, so lists and counts that only grow, such as refusals and linesDone, carry over from
// one import to the next.
struct Importer {
    explicit Importer(TestDatabase& db) : db(db) {}
    RunReport import(const QByteArray& log)
    {
        const QString path = db.writeFile(QStringLiteral("log%1.txt").arg(++files), log);
        ImportRun run(store, observer);
        return run.run(db.connectionString(), path);
    }
    // Only referred to, so the TestDatabase must be declared before the Importer and outlive it.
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
    // Each run tells its log's start and end.
    EXPECT_EQ(importer.observer.logs, (QStringList{QStringLiteral("started"), QStringLiteral("ended"),
                                                   QStringLiteral("started"), QStringLiteral("ended")}));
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
    // The ZZ packet is malformed. The line with a lower-case a5 is no packet at all and counts as
    // noise, like the first line, so only user 04's line adds to packetLines.
    const QByteArray log = "receiver started\n" + packetLine({record("ZZ")}) + "a5 00 00 30 39 C0 00 00 00 01\n" +
                           packetLine({record("04")});
    const RunReport report = importer.import(log);
    EXPECT_EQ(importer.observer.summary, QStringLiteral("Records number:1 ; Success:1"));
    EXPECT_TRUE(importer.observer.messages.isEmpty());
    EXPECT_EQ(report.malformedLines, 1);
    EXPECT_EQ(report.packetLines, 1);
}

TEST(ImportRun, EmptyFileCompletesWithZeroRecords)
{
    TestDatabase db;
    Importer importer(db);
    const RunReport report = importer.import("");
    EXPECT_EQ(report.outcome, RunOutcome::Completed);
    EXPECT_EQ(importer.observer.summary, QStringLiteral("Records number:0 ; Success:0"));
    EXPECT_TRUE(importer.observer.linesWithText.isEmpty());
}

// Each line read is told with the lines so far that hold text: blank lines
// are told, and count for nothing.
TEST(ImportRun, EveryLineReadIsToldWithTheLinesThatHoldText)
{
    TestDatabase db;
    Importer importer(db);
    const QByteArray log = "noise\n\n" + packetLine({record("01")}) + "   \n" + packetLine({record("ZZ")}) + "noise\n";
    importer.import(log);
    // In order: noise 1, empty line still 1, packet 2, blanks still 2, malformed packet 3, noise
    // 4.
    EXPECT_EQ(importer.observer.linesWithText, (QList<std::int64_t>{1, 1, 2, 2, 3, 4}));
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
    // The trigger refuses user 9 for a reason other than the check type. Type 5 has a Status row,
    // so the message must lack the Error Checktype prefix, and user 10 (0A) after it must still be
    // stored.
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
    // The packets come from device 12345. Its first FingerClient row supplies the sensor id, and a
    // RecStatus of 1 or 2 replaces the check type. Without a matching row the device number itself
    // is the sensor id.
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
        // 0x81 is 0x80 for the open door flag plus check type 1, so a device with status 1 must
        // give type 0 with the flag still 1.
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
    // Compared as numbers, 012345 would equal 12345, and the padded row, which comes first, would
    // win.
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
    // packetLine({}) announces no records and the second line announces 26. Neither count is
    // accepted, so nothing is taken from the second line, not even its first record.
    QList<QByteArray> many(26, record("0D"));
    importer.import(packetLine({}) + packetLine(many));
    EXPECT_EQ(importer.observer.summary, QStringLiteral("Records number:0 ; Success:0"));
    EXPECT_EQ(db.count(QStringLiteral("Checkinout")), 0);
}

TEST(ImportRun, StatusSeedingKeepsExistingRows)
{
    TestDatabase db;
    // The row is there before the run, which must add the other 15 ids and leave 99 and Break as
    // they are.
    db.exec(QStringLiteral("insert into Status values (3, 99, 'Break')"));
    Importer importer(db);
    importer.import("");
    EXPECT_EQ(db.count(QStringLiteral("Status")), 16);
    EXPECT_EQ(db.rows(QStringLiteral("select StatusChar, StatusText from Status where Statusid in (0, 1, 2, 3, 15) "
                                     "order by Statusid")),
              (QStringList{QStringLiteral("0|In"), QStringLiteral("1|Out"), QStringLiteral("2|2"),
                           QStringLiteral("99|Break"), QStringLiteral("15|15")}));
}

TEST(ImportRun, StopKeepsWhatWasStored)
{
    TestDatabase db;
    Importer importer(db);
    // The observer asks for a stop once two of the five lines are done. The two records read by
    // then must be kept, and the other three must not be counted.
    importer.observer.stopAfterLines = 2;
    QByteArray log;
    for (const char* user : {"11", "12", "13", "14", "15"})
        log += packetLine({record(user)});
    const RunReport report = importer.import(log);
    EXPECT_EQ(report.outcome, RunOutcome::Stopped);
    EXPECT_EQ(importer.observer.summary, QStringLiteral("Records number:2 ; Success:2"));
    EXPECT_EQ(db.count(QStringLiteral("Checkinout")), 2);
}

TEST(ImportRun, LargeImportIsCommittedInFull)
{
    TestDatabase db;
    {
        // The inner scope ends the store's life before the rows are counted, so records left
        // behind in an open batch would show as missing.
        Importer importer(db);
        importer.import(manyRecordsLog(12000, 10));  // more than one batch
        EXPECT_EQ(importer.observer.summary, QStringLiteral("Records number:12000 ; Success:12000"));
    }
    EXPECT_EQ(db.count(QStringLiteral("Checkinout")), 12000);
}

TEST(ImportRun, RecordCutOffByTheEndOfItsLineIsNotRead)
{
    TestDatabase db;
    Importer importer(db);
    // Two records announced; the line ends five bytes into the second one.
    const QByteArray cut = packetLine({record("21"), "00 00 00 00 22"});
    // Two records announced, the line ends after the first: the second is
    // missing, and cut off as well.
    QByteArray short_ = packetLine({record("23")});
    // Each token takes three characters, so the count, the tenth token, starts at index 27 and
    // index 28 is its second digit: 01 becomes 02.
    short_[28] = '2';
    const RunReport report = importer.import("noise\n" + cut + short_);
    EXPECT_EQ(importer.observer.summary, QStringLiteral("Records number:2 ; Success:2"));
    EXPECT_EQ(report.cutOffRecords, 2);
    EXPECT_EQ(importer.observer.cutOffs, (QStringList{QStringLiteral("2/1"), QStringLiteral("3/1")}));
    EXPECT_EQ(db.rows(QStringLiteral("select Userid from Checkinout order by Userid")),
              (QStringList{QStringLiteral("33"), QStringLiteral("35")}));
}

// A last line half written: its last token holds one digit of two ("9F" as
// "9"). Read as it stood, the record would be stored with WorkType 9.
// And packets whose line ends at a record boundary before the count is
// reached: every missing record is cut off, none read from the zeros after.
TEST(ImportRun, RecordsALineDoesNotHoldWholeAreCutOff)
{
    const QByteArray whole = packetLine({record("21")});
    const QByteArray worked = QByteArray(test::kWorkedLine);
    // chopped(2) takes the two digits of WorkType off the worked line. With 9F back in place the
    // record is whole and both rows are stored; with a lone 9 the line's only record is cut off as
    // 2/0. In the count 3 case record 0 is stored and records 1 and 2 are cut off.
    const struct {
        const char* name;
        QByteArray lastLine;
        QStringList cutOffs;
        int stored;
    } cases[] = {
        {"whole last token", worked.chopped(2) + "9F\n", {}, 2},
        {"half-written last token", worked.chopped(2) + '9', {QStringLiteral("2/0")}, 1},
        {"half-written last token, then CR LF", worked.chopped(2) + "9\r\n", {QStringLiteral("2/0")}, 1},
        {"count 3, one record on the line",
         "A5 00 00 30 39 C0 00 00 00 03 " + record("22") + '\n',
         {QStringLiteral("2/1"), QStringLiteral("2/2")}, 2},
        {"count 2, the line ends at the header", "A5 00 00 30 39 C0 00 00 00 02\n",
         {QStringLiteral("2/0"), QStringLiteral("2/1")}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestDatabase db;
        Importer importer(db);
        const RunReport report = importer.import(whole + c.lastLine);
        EXPECT_EQ(report.outcome, RunOutcome::Completed) << report.error.toStdString();
        EXPECT_EQ(importer.observer.cutOffs, c.cutOffs);
        EXPECT_EQ(report.cutOffRecords, c.cutOffs.size());
        EXPECT_EQ(report.recordCount, c.stored);
        EXPECT_EQ(db.count(QStringLiteral("Checkinout")), c.stored);
        // No record here has a whole WorkType of 9, so such a row could come only from the half
        // byte.
        EXPECT_EQ(db.rows(QStringLiteral("select count(*) from Checkinout where WorkType = 9")),
                  QStringList{QStringLiteral("0")});
    }
}

TEST(ImportRun, NullClientnumberIsStoredAsEmptyText)
{
    TestDatabase db;
    db.exec(QStringLiteral("insert into FingerClient values (12345, 'Gate', 0, NULL)"));
    Importer importer(db);
    importer.import(packetLine({record("24")}));
    // quote() turns SQL NULL into the word NULL and empty text into a pair of quotes, so the two
    // cannot be confused.
    EXPECT_EQ(db.rows(QStringLiteral("select quote(Sensorid) from Checkinout")), QStringList{QStringLiteral("''")});
}

TEST(ImportRun, RefusalsNameTheirLineAndReason)
{
    TestDatabase db;
    Importer importer(db);
    importer.import("noise\n" + packetLine({record("25", "14"), record("26")}));
    ASSERT_EQ(importer.observer.refusals.size(), 1);
    EXPECT_TRUE(importer.observer.refusals[0].startsWith(QStringLiteral("2: FOREIGN KEY constraint failed")))
        << importer.observer.refusals[0].toStdString();
}

// A table or column the run needs is missing: the run fails before the first
// line, names the table, and writes nothing, not even Status rows.
TEST(ImportRun, MissingTableOrColumnFailsBeforeAnyWrite)
{
    const struct {
        const char* name;
        const char* change;
        const char* named;
    } cases[] = {
        {"Checkinout missing", "drop table Checkinout", "Checkinout"},
        {"Checkinout without its columns",
         "drop table Checkinout; create table Checkinout (Logid INTEGER PRIMARY KEY)", "Checkinout"},
        {"FingerClient missing", "drop table FingerClient", "FingerClient"},
        {"Status missing", "drop table Checkinout; drop table Status", "Status"},
    };
    for (const auto& c : cases) {
        TestDatabase db;
        // A case may hold several statements, which are run one at a time. Checkinout refers to
        // Status, so it is dropped first.
        for (const QString& statement : QString::fromLatin1(c.change).split(u';'))
            db.exec(statement);
        Importer importer(db);
        const RunReport report = importer.import(kWorkedLog + kWorkedLog);
        EXPECT_EQ(report.outcome, RunOutcome::Failed) << c.name;
        EXPECT_TRUE(report.error.contains(QLatin1String(c.named))) << c.name << ": " << report.error.toStdString();
        EXPECT_FALSE(report.error.contains(db.path())) << c.name;
        EXPECT_EQ(report.linesRead, 0) << c.name;
        EXPECT_TRUE(importer.observer.messages.isEmpty()) << c.name;
        // When Status itself was dropped there is no table to count rows in.
        if (QString::fromLatin1(c.named) != QLatin1String("Status")) {
            EXPECT_EQ(db.count(QStringLiteral("Status")), 0) << c.name;
        }
    }
}

TEST(ImportRun, MissingLogFileFailsTheRun)
{
    TestDatabase db;
    Importer importer(db);
    ImportRun run(importer.store, importer.observer);
    const RunReport report = run.run(db.connectionString(), db.dir() + QStringLiteral("/missing.txt"));
    EXPECT_EQ(report.outcome, RunOutcome::Failed);
    EXPECT_TRUE(report.error.contains(QStringLiteral("missing.txt"))) << report.error.toStdString();
    // A log that cannot be opened is still told from start to end, with a zero summary, so an
    // observer can rely on the two calls coming in pairs here too.
    EXPECT_EQ(importer.observer.logs, (QStringList{QStringLiteral("started"), QStringLiteral("ended")}));
    EXPECT_EQ(importer.observer.summary, QStringLiteral("Records number:0 ; Success:0"));
}

TEST(ImportRun, ConnectionFailureCreatesNoDatabase)
{
    TestDatabase db;
    Importer importer(db);
    ImportRun run(importer.store, importer.observer);
    // SQLite by default creates a missing file when it opens one, so the run has to fail without
    // leaving none.db behind. The log path is empty because the run ends before a log is needed.
    const RunReport report =
        run.run(QStringLiteral("Provider=SQLite;Data Source=") + db.dir() + QStringLiteral("/none.db"), QString());
    EXPECT_EQ(report.outcome, RunOutcome::ConnectionFailed);
    EXPECT_FALSE(QFile::exists(db.dir() + QStringLiteral("/none.db")));
}

// Another connection to the same file, on a thread of its own, that takes the
// write lock and holds it for `hold`.
class LockHolder {
public:
    LockHolder(const QString& path, std::chrono::milliseconds hold, std::chrono::milliseconds busyTimeout)
        : m_thread([this, path, hold, busyTimeout] { holdLock(path, hold, busyTimeout); })
    {
    }
    // Joining waits out the hold, so the lock is released once the destructor returns.
    ~LockHolder() { m_thread.join(); }

    // Waits until the lock is taken; false if it could not be.
    bool waitUntilLocked()
    {
        test::waitUntil([this] { return m_state != State::Waiting; });
        return m_state == State::Locked;
    }

private:
    enum class State { Waiting, Locked, Refused };

    // A Qt SQL connection may be used only in the thread that created it, so it is opened, used
    // and closed entirely here.
    void holdLock(const QString& path, std::chrono::milliseconds hold, std::chrono::milliseconds busyTimeout)
    {
        const QString name = QStringLiteral("lock-holder-%1").arg(reinterpret_cast<quintptr>(this));
        {
            // removeDatabase() wants no QSqlDatabase or QSqlQuery left that uses the connection,
            // so both live in this inner block and the query is emptied before close().
            QSqlDatabase connection = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
            connection.setDatabaseName(path);
            connection.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(busyTimeout.count()));
            connection.open();
            QSqlQuery query(connection);
            // BEGIN IMMEDIATE takes the write lock at once, with nothing written, whereas a plain
            // BEGIN would leave it until the first write.
            if (query.exec(QStringLiteral("BEGIN IMMEDIATE"))) {
                m_state = State::Locked;
                std::this_thread::sleep_for(hold);
                query.exec(QStringLiteral("COMMIT"));
            } else {
                m_state = State::Refused;
            }
            query = QSqlQuery();
            connection.close();
        }
        QSqlDatabase::removeDatabase(name);
    }

    // Declared before m_thread because members are initialised in this order, so the thread finds
    // the state ready. It is atomic because the test's thread polls it.
    std::atomic<State> m_state{State::Waiting};
    std::thread m_thread;
};

TEST(ImportRun, WaitsForADatabaseBrieflyLockedByAnotherProgram)
{
    TestDatabase db;
    // The holder's own timeout can be 0 since nothing else is using the database yet. The import
    // then meets a lock of up to 1.5 seconds and must wait instead of failing.
    LockHolder other(db.path(), std::chrono::milliseconds(1500), std::chrono::milliseconds(0));
    ASSERT_TRUE(other.waitUntilLocked());
    Importer importer(db);
    const RunReport report = importer.import(kWorkedLog);
    EXPECT_EQ(report.outcome, RunOutcome::Completed) << report.error.toStdString();
    EXPECT_EQ(importer.observer.summary, QStringLiteral("Records number:1 ; Success:1"));
    EXPECT_TRUE(importer.observer.messages.isEmpty());
}

// A lock that outlasts the busy timeout ends the run; nothing is lost: the
// summary says what was stored, and the next run imports the rest.
TEST(ImportRun, LockHeldPastTheTimeoutEndsTheRunWithoutLoss)
{
    TestDatabase db;
    Importer importer(db);
    importer.import("");  // Status rows in place: the run's first write is a record
    // 300 ms is well below the 1500 ms the lock is held, so the run gives up while the lock is
    // still there.
    const QString connection = db.connectionString() + QStringLiteral(";Busy Timeout=300");
    const QByteArray first = manyRecordsLog(10000, 10);
    const QByteArray rest = manyRecordsLog(20000, 10, 10001);
    const QString fifo = db.dir() + QStringLiteral("/log.fifo");
    // A pipe lets the writer decide when the importer gets more lines; a plain file would give no
    // pause in which to take the lock.
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    std::signal(SIGPIPE, SIG_IGN);  // the writer outlives the failed run's reading

    // The log arrives through a pipe: 10,000 records, a pause in which the
    // importer commits and another program takes the lock, then the rest.
    std::atomic<int> linesDone{0};
    // The empty log above added nothing to the observer's count, so 1000 stands for the 1,000
    // lines of ten records in `first`. The variable is atomic because the writer thread reads it.
    importer.observer.afterLine = [&](int lines) { linesDone = lines; };
    std::unique_ptr<LockHolder> other;
    bool otherLocked = false;
    // Opening a pipe for writing blocks until a reader opens it, so this has to run beside
    // run.run() and not before it.
    std::thread writer([&] {
        QFile pipe(fifo);
        if (!pipe.open(QIODevice::WriteOnly))
            return;
        pipe.write(first);
        pipe.flush();
        if (!test::waitUntil([&] { return linesDone >= 1000; }))
            return;
        // The importer may still be committing, hence up to 5 seconds for the holder to get the
        // lock. The rest of the log is sent only after that, or its records could be committed
        // first.
        other = std::make_unique<LockHolder>(db.path(), std::chrono::milliseconds(1500),
                                             std::chrono::milliseconds(5000));
        otherLocked = other->waitUntilLocked();
        pipe.write(rest);
    });
    ImportRun run(importer.store, importer.observer);
    const RunReport report = run.run(connection, fifo);
    // otherLocked and other are plain variables written by that thread, so they may be read only
    // after the join.
    writer.join();
    ASSERT_TRUE(otherLocked) << "the other program got the lock";
    // This joins the lock thread, so the lock is gone before the rows are counted and the log is
    // imported again.
    other.reset();
    EXPECT_EQ(report.outcome, RunOutcome::Failed);
    EXPECT_TRUE(report.error.contains(QStringLiteral("locked"))) << report.error.toStdString();
    EXPECT_EQ(db.count(QStringLiteral("Checkinout")), 10000);
    EXPECT_EQ(report.successCount, 10000);
    EXPECT_EQ(report.recordCount, 10000) << "the record that met the lock is not counted";
    EXPECT_EQ(importer.observer.summary, QStringLiteral("Records number:10000 ; Success:10000"));

    importer.observer.afterLine = nullptr;
    // The same ImportRun is used again after its failure. Of the 30,000 records the first 10,000
    // are already stored and count as repeats.
    const RunReport again = run.run(connection, db.writeFile(QStringLiteral("whole.txt"), first + rest));
    EXPECT_EQ(again.outcome, RunOutcome::Completed) << again.error.toStdString();
    EXPECT_EQ(again.successCount, 20000);
    EXPECT_EQ(again.repeatCount, 10000);
    EXPECT_EQ(db.count(QStringLiteral("Checkinout")), 30000);
}

// The database file removed or replaced during a run: the batch that would go
// into the lost file is not counted, and the run fails saying so.
TEST(ImportRun, DatabaseFileRemovedOrReplacedEndsTheRun)
{
    for (const bool replace : {false, true}) {
        TestDatabase db;
        TestDatabase other;
        Importer importer(db);
        importer.observer.afterLine = [&](int lines) {
            if (lines != 1234)
                return;
            // On Unix an open file outlives its name: after the removal or the rename() an
            // importer that has the old file open holds one that no path leads to.
            if (replace)
                ASSERT_EQ(::rename(QFile::encodeName(other.path()).constData(),
                                   QFile::encodeName(db.path()).constData()), 0);
            else
                ASSERT_TRUE(QFile::remove(db.path()));
        };
        const RunReport report = importer.import(manyRecordsLog(30000, 10));
        EXPECT_EQ(report.outcome, RunOutcome::Failed) << "replace " << replace;
        EXPECT_TRUE(report.error.contains(replace ? QStringLiteral("replaced") : QStringLiteral("removed")))
            << report.error.toStdString();
        EXPECT_LE(report.successCount, 12340) << "only batches committed before the change count";
        EXPECT_EQ(importer.observer.summary, summaryText(report.recordCount, report.successCount));
    }
}

// Importers starting together on a new database each seed Status; none may
// fail on another's rows.
TEST(ImportRun, ConcurrentStatusSeedingNeverFails)
{
    for (int round = 0; round < 10; ++round) {
        TestDatabase db;
        const QString log = db.writeFile(QStringLiteral("worked.txt"), kWorkedLog);
        // Sized in advance and not resized while the threads run, since each thread writes its
        // result through a reference to its own element.
        std::vector<RunReport> reports(4);
        std::vector<std::thread> importers;
        for (RunReport& report : reports) {
            importers.emplace_back([&] {
                AttendanceStore store;
                RecordingObserver observer;
                ImportRun run(store, observer);
                report = run.run(db.connectionString(), log);
            });
        }
        for (std::thread& importer : importers)
            importer.join();
        for (const RunReport& report : reports)
            EXPECT_EQ(report.outcome, RunOutcome::Completed) << "round " << round << ": " << report.error.toStdString();
        EXPECT_EQ(db.count(QStringLiteral("Status")), 16);
        // All four import the same record: one stores it and the others find it a repeat, which is
        // no failure.
        EXPECT_EQ(db.count(QStringLiteral("Checkinout")), 1);
    }
}

}  // namespace
}  // namespace att
