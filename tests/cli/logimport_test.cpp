#include "tests/common/fifolog.h"
#include "tests/common/logfixtures.h"
#include "tests/common/logimportprocess.h"
#include "tests/common/testdatabase.h"
#include "tests/common/waituntil.h"

#include <QDir>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlQuery>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <sys/stat.h>
#include <atomic>
#include <iterator>
#include <thread>
#include <unistd.h>

namespace att {
namespace {

using test::LogimportProcess;
using test::ProgramOptions;
using test::ProgramOutput;
using test::TestDatabase;
using test::kWorkedLog;
using test::logimportProgram;
using test::runLogimport;

const QString kConnectionFailed = QStringLiteral(
    "Database connection failed , please copy to the directory of attendance program , and then run this software !");


TEST(Logimport, ImportsThenReportsRepeats)
{
    TestDatabase db;
    const QString log = db.writeFile(QStringLiteral("worked.txt"), kWorkedLog);
    ProgramOutput first = runLogimport({QStringLiteral("--connection"), db.connectionString(), log});
    EXPECT_EQ(first.exitCode, 0) << first.err.toStdString();
    EXPECT_EQ(first.out, QStringLiteral("Records number:1 ; Success:1\n"));
    EXPECT_TRUE(first.err.contains(QStringLiteral("Packet lines: 1"))) << first.err.toStdString();

    ProgramOutput second = runLogimport({QStringLiteral("--connection"), db.connectionString(), log});
    EXPECT_EQ(second.exitCode, 0);
    EXPECT_EQ(second.out, QStringLiteral("Repeat Record, ") + test::kWorkedRecord +
                              QStringLiteral("\nRecords number:1 ; Success:0\n"));
}

TEST(Logimport, ExitCodesNameWhatFailed)
{
    TestDatabase db;
    const QString log = db.writeFile(QStringLiteral("worked.txt"), kWorkedLog);
    const QString missingDb = QStringLiteral("Provider=SQLite;Data Source=") + db.dir() +
                              QStringLiteral("/none.db;Password=s3cret");
    TestDatabase bare(false);
    const struct {
        const char* name;
        QStringList arguments;
        int exitCode;
        QString errPart;
    } cases[] = {
        {"no log file", {}, 2, "no LOG given"},
        {"unknown option", {"--frobnicate", log}, 2, "frobnicate"},
        {"standard input twice", {"-", log, "-"}, 2, "standard input"},
        {"missing database", {"--connection", missingDb, log}, 1, kConnectionFailed},
        {"unknown provider", {"--connection", "Provider=Nope;Password=s3cret", log}, 1, "provider Nope"},
        {"password swallowed by the data source",
         {"--connection", "Provider=SQLite;Data Source=/nonexistent/db Password=s3cret", log}, 1, "/nonexistent/db"},
        {"missing log file", {"--connection", db.connectionString(), db.dir() + "/absent.txt"}, 3, "absent.txt"},
        {"log file is a folder", {"--connection", db.connectionString(), db.dir()}, 3, "cannot open log file"},
        {"missing tables", {"--connection", bare.connectionString(), log}, 3, "Status"},
        {"schema on a database that has it", {"--create-schema", "--connection", db.connectionString()}, 3,
         "not empty"},
    };
    for (const auto& c : cases) {
        const ProgramOutput result = runLogimport(c.arguments);
        EXPECT_EQ(result.exitCode, c.exitCode) << c.name << ": " << result.err.toStdString();
        EXPECT_TRUE(result.err.contains(c.errPart)) << c.name << ": " << result.err.toStdString();
        EXPECT_FALSE(result.err.contains(QStringLiteral("s3cret")) || result.out.contains(QStringLiteral("s3cret")))
            << c.name;
    }
}

TEST(Logimport, HelpAndVersion)
{
    const ProgramOutput help = runLogimport({QStringLiteral("--help")});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_TRUE(help.out.contains(QStringLiteral("Exit codes:")));
    const ProgramOutput version = runLogimport({QStringLiteral("--version")});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_TRUE(version.out.startsWith(QStringLiteral("logimport ")));
}

// The program finds its database through Att.ini beside it, or else in DB/
// beside it; --connection overrides both.
TEST(Logimport, FindsTheDatabaseBesideTheProgram)
{
    TestDatabase db;
    const QString log = db.writeFile(QStringLiteral("worked.txt"), kWorkedLog);
    QDir programDir(db.dir());
    ASSERT_TRUE(programDir.mkpath(QStringLiteral("app/DB")));
    const QString program = db.dir() + QStringLiteral("/app/logimport");
    ASSERT_TRUE(QFile::copy(logimportProgram(), program));

    // No Att.ini: the default database DB/Tallybook.mdb beside the program.
    ProgramOutput created =
        runLogimport({QStringLiteral("--create-schema"), log}, ProgramOptions().withProgram(program));
    EXPECT_EQ(created.exitCode, 0) << created.err.toStdString();
    EXPECT_TRUE(QFile::exists(db.dir() + QStringLiteral("/app/DB/Tallybook.mdb")));
    EXPECT_EQ(created.out, QStringLiteral("Records number:1 ; Success:1\n"));

    // Att.ini names another database.
    const ProgramOutput encoded = runLogimport({QStringLiteral("--encode-setting"), db.connectionString()});
    ASSERT_EQ(encoded.exitCode, 0);
    QFile ini(db.dir() + QStringLiteral("/app/Att.ini"));
    ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
    ini.write("[System]\r\nDBConnection=" + encoded.out.trimmed().toLatin1() + "\r\n");
    ini.close();
    const ProgramOutput viaIni = runLogimport({log}, ProgramOptions().withProgram(program));
    EXPECT_EQ(viaIni.exitCode, 0) << viaIni.err.toStdString();
    EXPECT_EQ(db.count(QStringLiteral("Checkinout")), 1);

    // A value scrambled with other constants is a connection failure, not a crash.
    ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
    ini.write("[System]\nDBConnection=QWERTYUIOPASDFGHJKLZXCVBNM\n");
    ini.close();
    const ProgramOutput garbage = runLogimport({log}, ProgramOptions().withProgram(program));
    EXPECT_EQ(garbage.exitCode, 1);
    EXPECT_TRUE(garbage.err.startsWith(kConnectionFailed)) << garbage.err.toStdString();
}

TEST(Logimport, InterruptKeepsWhatWasStored)
{
    TestDatabase db;
    const QString fifo = db.dir() + QStringLiteral("/live.txt");
    ASSERT_TRUE(test::makeFifo(fifo));

    LogimportProcess process({QStringLiteral("--connection"), db.connectionString(), fifo});
    ASSERT_TRUE(process.started());
    // The program opens the log only after it has connected, and so after its
    // signal handlers are in place.
    const int writer = test::openFifoForWriting(fifo);
    ASSERT_GE(writer, 0) << "logimport never opened the log";
    const QByteArray first = test::packetLine({test::record("01"), test::record("02")});
    ASSERT_EQ(::write(writer, first.constData(), static_cast<size_t>(first.size())), first.size());
    EXPECT_TRUE(test::waitUntil([&] { return test::fifoDrained(writer); })) << "logimport never read the first line";
    process.signal(SIGINT);
    // Nothing shows that the stop request has landed before the program ends:
    // the pause lets it land before the next line comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const QByteArray second = test::packetLine({test::record("03")});
    ::write(writer, second.constData(), static_cast<size_t>(second.size()));
    ::close(writer);

    ASSERT_TRUE(process.waitForEnd(std::chrono::seconds(60)));
    const ProgramOutput run = process.finish();
    EXPECT_EQ(run.exitCode, 130) << "a normal exit, with 130";
    EXPECT_TRUE(run.err.contains(QStringLiteral("Interrupted"))) << run.err.toStdString();
    // Whatever was counted as stored is in the database: nothing of record 3.
    const int stored = db.count(QStringLiteral("Checkinout"));
    EXPECT_LE(stored, 2);
    EXPECT_TRUE(run.out.endsWith(QStringLiteral("Success:%1\n").arg(stored))) << run.out.toStdString();
}

// Copies the program into `dir`, so that it can run as another user whatever
// the folders above the build allow.
QString copyProgram(const QString& dir)
{
    const QString program = dir + QStringLiteral("/logimport");
    EXPECT_TRUE(QFile::copy(logimportProgram(), program));
    return program;
}

QStringList lines(const QString& text)
{
    return text.split(u'\n', Qt::SkipEmptyParts);
}

// A run that cannot go on exits 3 with one line on stderr saying why, after
// the summary of what was stored.
TEST(Logimport, RunThatCannotGoOnExitsThreeWithOneLine)
{
    {
        SCOPED_TRACE("read-only database");
        TestDatabase db;
        runLogimport({QStringLiteral("--connection"), db.connectionString(),
                      db.writeFile(QStringLiteral("empty.txt"), QByteArray())});  // Status rows in place
        const QString log = db.writeFile(QStringLiteral("log.txt"), test::manyRecordsLog(100));
        QStringList command{QStringLiteral("--connection"), db.connectionString(), log};
        QString program = logimportProgram();
        if (::geteuid() == 0) {
            // Root may write any file: run as an unprivileged user instead.
            ASSERT_EQ(::chmod(QFile::encodeName(db.dir()).constData(), 0755), 0);
            command.prepend(copyProgram(db.dir()));
            command = QStringList{QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                                  QStringLiteral("--clear-groups"), QStringLiteral("--")} + command;
            program = QStringLiteral("setpriv");
        } else {
            ASSERT_EQ(::chmod(QFile::encodeName(db.path()).constData(), 0444), 0);
        }
        const ProgramOutput result = runLogimport(command, ProgramOptions().withProgram(program));
        EXPECT_EQ(result.exitCode, 3) << result.err.toStdString();
        EXPECT_EQ(result.out, QStringLiteral("Records number:0 ; Success:0\n"));
        ASSERT_EQ(lines(result.err).size(), 1) << result.err.toStdString();
        EXPECT_TRUE(result.err.contains(QStringLiteral("readonly")) || result.err.contains(QStringLiteral("read-only")))
            << result.err.toStdString();
        EXPECT_EQ(db.count(QStringLiteral("Checkinout")), 0);
    }
    {
        SCOPED_TRACE("Checkinout missing");
        TestDatabase db;
        db.exec(QStringLiteral("drop table Checkinout"));
        const ProgramOutput result =
            runLogimport({QStringLiteral("--connection"), db.connectionString(),
                          db.writeFile(QStringLiteral("log.txt"), test::manyRecordsLog(100))});
        EXPECT_EQ(result.exitCode, 3);
        EXPECT_EQ(result.out, QString()) << "the run ended before the first line";
        ASSERT_EQ(lines(result.err).size(), 1) << result.err.toStdString();
        EXPECT_TRUE(result.err.contains(QStringLiteral("Checkinout"))) << result.err.toStdString();
    }
}

// Another program's lock, as the sqlite3 shell takes it with BEGIN EXCLUSIVE
// (readers shut out too, so the run meets it as it opens the database) or
// BEGIN IMMEDIATE (met at the first write): the kinds of lock a run can wait for.
const struct {
    const char* name;
    const char* statement;
} kLocks[] = {
    {"BEGIN EXCLUSIVE", "BEGIN EXCLUSIVE"},
    {"BEGIN IMMEDIATE", "BEGIN IMMEDIATE"},
};

// A database that is reached but locked past the busy timeout is one failure
// wherever the run meets the lock: exit 3 and one line saying so, never a
// connection failure.
TEST(Logimport, DatabaseLockedPastTheTimeoutExitsThreeWhereverTheLockIsMet)
{
    for (const auto& lock : kLocks) {
        SCOPED_TRACE(lock.name);
        TestDatabase db;
        const QString log = db.writeFile(QStringLiteral("log.txt"), test::manyRecordsLog(100));
        // Status rows in place, so that reading alone gets as far as the first batch.
        runLogimport({QStringLiteral("--connection"), db.connectionString(),
                      db.writeFile(QStringLiteral("empty.txt"), QByteArray())});
        db.exec(QString::fromLatin1(lock.statement));
        const QString connection = db.connectionString() + QStringLiteral(";Busy Timeout=300");
        const ProgramOutput result = runLogimport({QStringLiteral("--connection"), connection, log});
        db.exec(QStringLiteral("COMMIT"));
        EXPECT_EQ(result.exitCode, 3) << result.err.toStdString();
        EXPECT_FALSE(result.err.contains(kConnectionFailed)) << result.err.toStdString();
        ASSERT_EQ(lines(result.err).size(), 1) << result.err.toStdString();
        EXPECT_TRUE(result.err.contains(QStringLiteral("database is locked"))) << result.err.toStdString();
        EXPECT_EQ(db.count(QStringLiteral("Checkinout")), 0);
    }
}

// Ctrl-C or SIGTERM also ends the wait for another program's lock: the run
// stops as interrupted long before the busy timeout would end it.
TEST(Logimport, StopRequestEndsTheWaitForALockedDatabase)
{
    const int stopSignals[] = {SIGINT, SIGTERM};
    for (std::size_t i = 0; i < std::size(kLocks); ++i) {
        SCOPED_TRACE(kLocks[i].name);
        TestDatabase db;
        const QString log = db.writeFile(QStringLiteral("log.txt"), test::manyRecordsLog(100));
        runLogimport({QStringLiteral("--connection"), db.connectionString(),
                      db.writeFile(QStringLiteral("empty.txt"), QByteArray())});
        db.exec(QString::fromLatin1(kLocks[i].statement));
        const QString connection = db.connectionString() + QStringLiteral(";Busy Timeout=60000");
        LogimportProcess process({QStringLiteral("--connection"), connection, log});
        ASSERT_TRUE(process.started());
        // Nothing outside shows the run waiting for the lock: the pause lets it
        // get well into the wait before the stop request comes.
        std::this_thread::sleep_for(std::chrono::milliseconds(2000));
        ASSERT_TRUE(process.running());
        process.signal(stopSignals[i]);
        // The stop must come long before the busy timeout: this deadline is the test.
        const bool ended = process.waitForEnd(std::chrono::seconds(5));
        process.kill();
        db.exec(QStringLiteral("COMMIT"));
        ASSERT_TRUE(ended) << "the stop request waited for the lock";
        const ProgramOutput run = process.finish();
        EXPECT_EQ(run.exitCode, 130) << run.err.toStdString();
        EXPECT_TRUE(run.err.contains(QStringLiteral("Interrupted"))) << run.err.toStdString();
        EXPECT_EQ(db.count(QStringLiteral("Checkinout")), 0);
    }
}

TEST(Logimport, RefusalsAndCutOffRecordsAreNamedOnStderr)
{
    TestDatabase db;
    // Line 2: a record of check type 0x14, which Status does not hold, then a
    // record the line ends inside.
    const QString log = db.writeFile(QStringLiteral("log.txt"),
                                     "noise\n" + test::packetLine({test::record("05", "14"), "00 00 00 00 06 0C"}));
    const ProgramOutput result = runLogimport({QStringLiteral("--connection"), db.connectionString(), log});
    EXPECT_EQ(result.exitCode, 4) << "a refused record";
    EXPECT_EQ(result.out, QStringLiteral("Error Checktype, Userid:5, Checktime:06-07-04 08:13:20, Checktype:20, "
                                         "Sensorid:12345, WorkType:0, AttFlag:0\nRecords number:1 ; Success:0\n"));
    EXPECT_TRUE(result.err.contains(QStringLiteral("log line 2: record refused: FOREIGN KEY constraint failed")))
        << result.err.toStdString();
    EXPECT_TRUE(result.err.contains(QStringLiteral("log line 2: record 2 is cut off by the end of the line")))
        << result.err.toStdString();
}

// A log whose last line was cut while it was written, its last token down to
// one digit ("9F" as "9"): the record is not read with a wrong work type, and
// standard error names its line, as for any record cut off by its line's end.
TEST(Logimport, HalfWrittenLastTokenCutsItsRecordOff)
{
    TestDatabase db;
    const QByteArray halfWritten = QByteArray(test::kWorkedLine).chopped(2) + '9';
    const QString log =
        db.writeFile(QStringLiteral("log.txt"), test::packetLine({test::record("05")}) + halfWritten);
    const ProgramOutput result = runLogimport({QStringLiteral("--connection"), db.connectionString(), log});
    EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
    EXPECT_EQ(result.out, QStringLiteral("Records number:1 ; Success:1\n"));
    EXPECT_TRUE(result.err.contains(QStringLiteral("log line 2: record 1 is cut off by the end of the line")))
        << result.err.toStdString();
    EXPECT_TRUE(result.err.contains(QStringLiteral("Records cut off by the end of their line: 1")))
        << result.err.toStdString();
    EXPECT_EQ(db.rows(QStringLiteral("select Userid, WorkType from Checkinout")), QStringList{QStringLiteral("5|0")});
}

// Ctrl-C or SIGTERM is honoured promptly even while the reading waits on a
// pipe nobody writes to, or on a line that never ends.
TEST(Logimport, StopRequestIsHonouredWhateverTheReaderDoes)
{
    TestDatabase db;
    const QString fifo = db.dir() + QStringLiteral("/silent.fifo");
    ASSERT_TRUE(test::makeFifo(fifo));
    const struct {
        const char* name;
        QString log;
        int signal;
    } cases[] = {
        {"pipe without a writer", fifo, SIGINT},
        {"endless line", QStringLiteral("/dev/zero"), SIGTERM},
    };
    for (const auto& c : cases) {
        LogimportProcess process({QStringLiteral("--connection"), db.connectionString(), c.log});
        ASSERT_TRUE(process.started());
        // Nothing outside shows the reading waiting: the pause lets it get
        // there before the stop request comes.
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        ASSERT_TRUE(process.running()) << c.name;
        process.signal(c.signal);
        // Promptly: this deadline is the test.
        const bool ended = process.waitForEnd(std::chrono::seconds(5));
        process.kill();
        EXPECT_TRUE(ended) << c.name << ": the stop request was ignored";
        const ProgramOutput run = process.finish();
        EXPECT_EQ(run.exitCode, 130) << c.name;
        EXPECT_TRUE(run.out.endsWith(QStringLiteral("Records number:0 ; Success:0\n"))) << c.name;
    }
}

// Another program that writes with a 2 s busy timeout is never refused while an
// import keeps the database busy: the import leaves the lock free in turn.
TEST(Logimport, WriterWaitingForTheLockGetsItsTurn)
{
    TestDatabase db;
    const QString fifo = db.dir() + QStringLiteral("/busy.fifo");
    ASSERT_TRUE(test::makeFifo(fifo));
    LogimportProcess process({QStringLiteral("--connection"), db.connectionString(), fifo});
    ASSERT_TRUE(process.started());

    // Feed records as fast as the import takes them until the other writer is done.
    std::atomic<bool> done{false};
    std::atomic<int> fed{0};
    std::thread feeder([&] {
        std::signal(SIGPIPE, SIG_IGN);
        QFile pipe(fifo);
        if (!pipe.open(QIODevice::WriteOnly))
            return;
        for (int first = 1; !done; first += 2500) {
            if (pipe.write(test::manyRecordsLog(2500, 10, first)) < 0)
                return;
            ++fed;
        }
    });

    const QString name = QStringLiteral("other-writer");
    int attempts = 0;
    int refused = 0;
    {
        QSqlDatabase other = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        other.setDatabaseName(db.path());
        other.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=2000"));
        ASSERT_TRUE(other.open());
        QSqlQuery query(other);
        // Each feed is larger than the pipe holds: once one is written, the
        // import is busy with them.
        EXPECT_TRUE(test::waitUntil([&] { return fed > 0; })) << "the import never read the log";
        for (; attempts < 6 && process.running(); ++attempts) {
            const bool written = query.exec(QStringLiteral("BEGIN IMMEDIATE")) &&
                                 query.exec(QStringLiteral("insert into FingerClient values (%1, 'x', 0, 'x')")
                                                .arg(attempts)) &&
                                 query.exec(QStringLiteral("COMMIT"));
            if (!written) {
                ++refused;
                query.exec(QStringLiteral("ROLLBACK"));
            }
            // The other program's pace: a write now and then, not one after another.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        query = QSqlQuery();
        other.close();
    }
    QSqlDatabase::removeDatabase(name);
    done = true;
    feeder.join();
    ASSERT_TRUE(process.waitForEnd(std::chrono::seconds(60)));
    EXPECT_EQ(attempts, 6) << "the import ended before the other writer was done";
    EXPECT_EQ(refused, 0);
    const ProgramOutput run = process.finish();
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
}

// Two importers at once on one file: both complete and nothing is lost.
TEST(Logimport, TwoImportersAtOnceLoseNothing)
{
    TestDatabase db;
    runLogimport({QStringLiteral("--connection"), db.connectionString(),
                  db.writeFile(QStringLiteral("empty.txt"), QByteArray())});
    const QString big = db.writeFile(QStringLiteral("big.txt"), test::manyRecordsLog(60000, 10));
    const QString small = db.writeFile(QStringLiteral("small.txt"), test::manyRecordsLog(20000, 10, 100001));
    LogimportProcess first({QStringLiteral("--connection"), db.connectionString(), big});
    LogimportProcess second({QStringLiteral("--connection"), db.connectionString(), small});
    ASSERT_TRUE(first.waitForEnd(std::chrono::seconds(120)));
    ASSERT_TRUE(second.waitForEnd(std::chrono::seconds(120)));
    const ProgramOutput firstRun = first.finish();
    const ProgramOutput secondRun = second.finish();
    EXPECT_EQ(firstRun.exitCode, 0) << firstRun.err.toStdString();
    EXPECT_EQ(secondRun.exitCode, 0) << secondRun.err.toStdString();
    EXPECT_EQ(firstRun.out, QStringLiteral("Records number:60000 ; Success:60000\n"));
    EXPECT_EQ(secondRun.out, QStringLiteral("Records number:20000 ; Success:20000\n"));
    EXPECT_EQ(db.count(QStringLiteral("Checkinout")), 80000);
}

// A connection string holding a password can stay out of the process list.
TEST(Logimport, ConnectionStringFromAFileOrTheEnvironment)
{
    TestDatabase db;
    const QString log = db.writeFile(QStringLiteral("worked.txt"), kWorkedLog);
    const QString file = db.writeFile(QStringLiteral("connection"), db.connectionString().toLocal8Bit() + "\n");

    ProgramOutput fromFile = runLogimport({QStringLiteral("--connection-file"), file, log});
    EXPECT_EQ(fromFile.exitCode, 0) << fromFile.err.toStdString();
    EXPECT_EQ(fromFile.out, QStringLiteral("Records number:1 ; Success:1\n"));

    const ProgramOutput fromEnvironment =
        runLogimport(
        {log}, ProgramOptions().withEnvironment(QStringLiteral("ATT_CONNECTION"), db.connectionString()));
    EXPECT_EQ(fromEnvironment.exitCode, 0);
    EXPECT_TRUE(fromEnvironment.out.startsWith(QStringLiteral("Repeat Record, "))) << "the same database was used";

    const ProgramOutput missing =
        runLogimport({QStringLiteral("--connection-file"), db.dir() + QStringLiteral("/none"), log});
    EXPECT_EQ(missing.exitCode, 2);
    EXPECT_TRUE(missing.err.contains(QStringLiteral("/none"))) << missing.err.toStdString();
    const ProgramOutput both = runLogimport({QStringLiteral("--connection-file"), file, QStringLiteral("--connection"),
                                             db.connectionString(), log});
    EXPECT_EQ(both.exitCode, 2);
}

// The connection file and Att.ini are read only when they are regular files
// of a setting's size: a named pipe nobody writes to, or /dev/zero, would hold
// the program where no stop request reaches it. One line says why; exit 2.
TEST(Logimport, ConnectionAndSettingFilesMustBeRegularFiles)
{
    TestDatabase db;
    const QString log = db.writeFile(QStringLiteral("worked.txt"), kWorkedLog);
    ASSERT_TRUE(QDir(db.dir()).mkpath(QStringLiteral("app")));
    const QString program = db.dir() + QStringLiteral("/app/logimport");
    ASSERT_TRUE(QFile::copy(logimportProgram(), program));
    const QString ini = db.dir() + QStringLiteral("/app/Att.ini");
    const QString fifo = db.dir() + QStringLiteral("/connection-pipe");
    ASSERT_TRUE(test::makeFifo(fifo));
    const QString zero = db.dir() + QStringLiteral("/connection-zero");
    ASSERT_TRUE(QFile::link(QStringLiteral("/dev/zero"), zero));
    const QString large = db.writeFile(QStringLiteral("connection-large"),
                                       db.connectionString().toLocal8Bit() + '\n' + QByteArray(2 << 20, '#'));

    const struct {
        const char* name;
        QStringList arguments;
        QString iniTarget;  // Att.ini beside the program links here; none when empty
        bool iniIsPipe;
        const char* errPart;
    } cases[] = {
        {"connection file is a named pipe", {"--connection-file", fifo, log}, {}, false, "named pipe"},
        {"connection file is /dev/zero", {"--connection-file", zero, log}, {}, false, "character device"},
        {"connection file is a folder", {"--connection-file", db.dir(), log}, {}, false, "directory"},
        {"connection file too large", {"--connection-file", large, log}, {}, false, "larger than"},
        {"Att.ini is a named pipe", {log}, {}, true, "named pipe"},
        {"Att.ini links to /dev/zero", {log}, QStringLiteral("/dev/zero"), false, "character device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(ini);
        if (c.iniIsPipe) {
            ASSERT_TRUE(test::makeFifo(ini));
        } else if (!c.iniTarget.isEmpty()) {
            ASSERT_TRUE(QFile::link(c.iniTarget, ini));
        }
        const ProgramOutput result = runLogimport(c.arguments, ProgramOptions().withProgram(program));
        EXPECT_EQ(result.exitCode, 2) << result.err.toStdString();
        EXPECT_EQ(lines(result.err).size(), 1) << result.err.toStdString();
        EXPECT_TRUE(result.err.contains(QLatin1String(c.errPart))) << result.err.toStdString();
        EXPECT_EQ(result.out, QString());
    }
    EXPECT_EQ(db.count(QStringLiteral("Checkinout")), 0);
}

// A database whose indexes cannot serve the repeat check gets advice once,
// never an index it did not ask for.
TEST(Logimport, WarnsOnceWhenNoIndexServesTheRepeatCheck)
{
    const struct {
        const char* name;
        const char* index;
        bool warned;
    } cases[] = {
        {"no index", nullptr, true},
        {"Userid alone", "create index i on Checkinout (Userid)", true},
        {"Userid then Checktime", "create index i on Checkinout (Userid, Checktime)", false},
        {"Checktime then Userid, more columns after", "create index i on Checkinout (checktime, userid, Sensorid)",
         false},
    };
    for (const auto& c : cases) {
        TestDatabase db;
        db.exec(QStringLiteral("drop index Checkinout_Checktime_Userid"));
        if (c.index)
            db.exec(QLatin1String(c.index));
        const QString log = db.writeFile(QStringLiteral("log.txt"), kWorkedLog + kWorkedLog);
        const ProgramOutput result = runLogimport({QStringLiteral("--connection"), db.connectionString(), log});
        EXPECT_EQ(result.exitCode, 0) << c.name;
        EXPECT_EQ(result.err.count(QStringLiteral("warning: no index")), c.warned ? 1 : 0)
            << c.name << ": " << result.err.toStdString();
        if (c.warned) {
            EXPECT_TRUE(result.err.contains(
                QStringLiteral("CREATE INDEX Checkinout_Checktime_Userid ON Checkinout (Checktime, Userid);")));
        }
        EXPECT_EQ(db.rows(QStringLiteral("select count(*) from sqlite_master where type = 'index'")),
                  QStringList{QString::number(c.index ? 1 : 0)})
            << c.name << ": the schema is left as it was";
    }
}

}  // namespace
}  // namespace att
