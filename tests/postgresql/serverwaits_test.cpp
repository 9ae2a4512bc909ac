// logimport and a PostgreSQL server that keeps it waiting: a server that never
// answers, a lock another session holds, a backend that stops, and the
// indexes a site's own database may lack.

#include "store/postgresqlengine.h"
#include "tests/common/logfixtures.h"
#include "tests/common/logimportprocess.h"
#include "tests/common/postgresqldatabase.h"
#include "tests/common/silentserver.h"
#include "tests/common/throwawayserver.h"
#include "tests/common/waituntil.h"

#include <gtest/gtest.h>

#include <csignal>

#include <sys/types.h>

namespace att {
namespace {

using test::LogimportProcess;
using test::PostgreSqlTest;
using test::ProgramOutput;
using namespace std::chrono_literals;

constexpr int kExitInterrupted = 130;

// Long enough for a loaded machine; far shorter than the waits a stop must
// cut short, which last until the test ends them.
constexpr std::chrono::milliseconds kStopDeadline = 20s;

QStringList linesOf(const QString& text)
{
    return text.split(u'\n', Qt::SkipEmptyParts);
}

test::ProgramOptions serverRun()
{
    test::ProgramOptions options;
    options.timeout = std::chrono::minutes(3);
    return options;
}

QStringList importArguments(const QString& connectionString, const QStringList& arguments)
{
    return QStringList{QStringLiteral("--connection"), connectionString} + arguments;
}

class ServerWaits : public PostgreSqlTest {
protected:
    // The sessions of other programs on the test's database: the importer's.
    QString otherSessions(const QString& condition = QStringLiteral("true"))
    {
        return QStringLiteral("select count(*) from pg_stat_activity where datname = current_database() "
                              "and pid <> pg_backend_pid() and %1")
            .arg(condition);
    }
    bool sessionsAre(const QString& query, int count)
    {
        return db().rows(query) == QStringList{QString::number(count)};
    }
};

TEST_F(ServerWaits, AStopWhileConnectingToAServerThatNeverAnswersEndsTheRun)
{
    test::SilentServer server;
    ASSERT_NE(server.port(), 0);
    const QString log = writeFile(QStringLiteral("worked.txt"), test::kWorkedLog);
    // Without the stop, the connect would wait for an hour.
    LogimportProcess importer(
        importArguments(server.connectionString(QStringLiteral(";connect_timeout=3600")), {log}), serverRun());
    ASSERT_TRUE(server.awaitClient(60000)) << "logimport never connected";
    importer.signal(SIGTERM);
    ASSERT_TRUE(importer.waitForEnd(kStopDeadline)) << "SIGTERM was not honoured while connecting";
    const ProgramOutput run = importer.finish();
    EXPECT_EQ(run.exitCode, kExitInterrupted) << run.err.toStdString();
    EXPECT_EQ(linesOf(run.err), QStringList{QStringLiteral("Interrupted: the records stored so far are kept.")});
    EXPECT_FALSE(run.err.contains(QStringLiteral("S3cret")));
}

TEST_F(ServerWaits, AConnectWithoutATimeoutGivesUpAfterTheDefaultAndSaysTheServerWasNotReached)
{
    test::SilentServer server;
    ASSERT_NE(server.port(), 0);
    const QString log = writeFile(QStringLiteral("worked.txt"), test::kWorkedLog);
    test::ProgramOptions options = serverRun();
    options.environment.insert(QStringLiteral("PGCONNECT_TIMEOUT"), QString());
    const ProgramOutput run = test::runLogimport(importArguments(server.connectionString({}), {log}), options);
    EXPECT_EQ(run.exitCode, 1);
    const QStringList err = linesOf(run.err);
    ASSERT_EQ(err.size(), 2) << run.err.toStdString();
    EXPECT_EQ(err[0], QStringLiteral("Cannot connect to the PostgreSQL server 127.0.0.1:%1: timeout expired")
                          .arg(server.port()));
    EXPECT_TRUE(err[1].startsWith(QStringLiteral("Detail: PostgreSQL database att on 127.0.0.1"))) << err[1].toStdString();
    EXPECT_FALSE(run.err.contains(QStringLiteral("S3cret")));
}

TEST_F(ServerWaits, AStopWhileWaitingForTheImportLockEndsTheRunAndStoresNothing)
{
    db().createSchema();
    // Status holds its rows: the first batch is what waits for the lock.
    db().exec(QStringLiteral("insert into Status select n, n, n::text from generate_series(0, 15) n"));
    const QString log = writeFile(QStringLiteral("many.txt"), test::manyRecordsLog(2000));
    // Another importer's lock, held by the side connection until the test ends.
    db().exec(QStringLiteral("select pg_advisory_lock(%1)").arg(PostgreSqlEngine::kImportLockKey));
    LogimportProcess importer(importArguments(db().connectionString(), {log}), serverRun());
    ASSERT_TRUE(test::waitUntil([&] { return sessionsAre(otherSessions(QStringLiteral("wait_event_type = 'Lock'")), 1); }))
        << "logimport never waited for the lock";
    importer.signal(SIGTERM);
    ASSERT_TRUE(importer.waitForEnd(kStopDeadline)) << "SIGTERM was not honoured while waiting for the lock";
    const ProgramOutput run = importer.finish();
    EXPECT_EQ(run.exitCode, kExitInterrupted) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains(QStringLiteral("Interrupted: the records stored so far are kept.")))
        << run.err.toStdString();
    EXPECT_TRUE(run.out.endsWith(QStringLiteral("; Success:0\n"))) << run.out.toStdString();
    EXPECT_FALSE(run.err.contains(QStringLiteral("logimport: "))) << "a stop is no failure: " << run.err.toStdString();
    db().exec(QStringLiteral("select pg_advisory_unlock(%1)").arg(PostgreSqlEngine::kImportLockKey));
    EXPECT_EQ(db().count(QStringLiteral("Checkinout")), 0);
}

// A backend stopped with SIGSTOP, as a server that hangs or a network cut
// off without a word: the importer must not wait for it.
class StoppedBackend {
public:
    explicit StoppedBackend(pid_t pid) : m_pid(pid) { ::kill(m_pid, SIGSTOP); }
    ~StoppedBackend() { ::kill(m_pid, SIGCONT); }
    StoppedBackend(const StoppedBackend&) = delete;
    StoppedBackend& operator=(const StoppedBackend&) = delete;

private:
    pid_t m_pid;
};

TEST_F(ServerWaits, AStopWhileTheServerDoesNotAnswerEndsTheRunKeepingWhatWasCommitted)
{
    db().createSchema();
    const QString log = writeFile(QStringLiteral("big.txt"), test::manyRecordsLog(300000));
    LogimportProcess importer(importArguments(db().connectionString(), {log}), serverRun());
    ASSERT_TRUE(test::waitUntil([&] { return db().count(QStringLiteral("Checkinout")) > 0; }));
    const QStringList backend = db().rows(QStringLiteral(
        "select pid from pg_stat_activity where datname = current_database() and pid <> pg_backend_pid()"));
    ASSERT_EQ(backend.size(), 1);
    ProgramOutput run;
    {
        StoppedBackend stopped(static_cast<pid_t>(backend[0].toInt()));
        importer.signal(SIGTERM);
        const bool ended = importer.waitForEnd(kStopDeadline);
        ASSERT_TRUE(ended) << "SIGTERM was not honoured while the server did not answer";
        run = importer.finish();
    }
    EXPECT_EQ(run.exitCode, kExitInterrupted) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains(QStringLiteral("Interrupted: the records stored so far are kept.")))
        << run.err.toStdString();
    const QStringList out = linesOf(run.out);
    ASSERT_FALSE(out.isEmpty());
    const int success = out.last().section(u':', -1).toInt();
    EXPECT_GT(success, 0) << out.last().toStdString();
    EXPECT_LT(success, 300000) << out.last().toStdString();
    // The backend, running again, finds its client gone and rolls back.
    ASSERT_TRUE(test::waitUntil([&] { return sessionsAre(otherSessions(), 0); }));
    EXPECT_EQ(db().count(QStringLiteral("Checkinout")), success) << "rows stored equal Success";
}

TEST_F(ServerWaits, WarnsOnceWhereNoIndexServesTheRepeatCheck)
{
    const QString warning = QStringLiteral(
        "logimport: warning: no index of Checkinout serves the repeat check, so every record searches the whole "
        "table; this adds one: CREATE INDEX Checkinout_Checktime_Userid ON Checkinout (Checktime, Userid);");
    const struct {
        const char* name;
        const char* index;  // after the schema's unique index is dropped
        bool warns;
    } cases[] = {
        {"no index", "", true},
        {"Userid and Checktime", "create index by_user on Checkinout (Userid, Checktime)", false},
        {"Checktime, Userid and more", "create index by_time on Checkinout (Checktime, Userid, Checktype)", false},
        {"Userid alone", "create index by_user on Checkinout (Userid)", true},
        {"Checktype first", "create index by_type on Checkinout (Checktype, Userid, Checktime)", true},
        {"partial", "create index by_user on Checkinout (Userid, Checktime) where Checktype = 0", true},
    };
    const QString log = writeFile(QStringLiteral("many.txt"), test::manyRecordsLog(3000));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        db().exec(QStringLiteral("drop table if exists Checkinout, FingerClient, Status cascade"));
        db().createSchema();
        db().exec(QStringLiteral("drop index Checkinout_Checktime_Userid"));
        if (*c.index)
            db().exec(QString::fromLatin1(c.index));
        const ProgramOutput run =
            test::runLogimport(importArguments(db().connectionString(), {QStringLiteral("--quiet"), log}), serverRun());
        EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
        EXPECT_EQ(run.out, QStringLiteral("Records number:3000 ; Success:3000\n"));
        EXPECT_EQ(run.err.count(warning), c.warns ? 1 : 0) << run.err.toStdString();
        EXPECT_EQ(linesOf(run.err).size(), c.warns ? 1 : 0) << run.err.toStdString();
    }
}

// Every statement the importer sends is one the server takes: without the
// unique index it never asks for ON CONFLICT, which the server would refuse
// (and log) before the importer could go on without it.
TEST_F(ServerWaits, WithoutTheUniqueIndexNoStatementIsRefused)
{
    db().createSchema();
    db().exec(QStringLiteral("drop index Checkinout_Checktime_Userid"));
    const QString log = writeFile(QStringLiteral("many.txt"), test::manyRecordsLog(3000));
    const QString rolledBack =
        QStringLiteral("select xact_rollback from pg_stat_database where datname = current_database()");
    db().exec(QStringLiteral("select pg_stat_clear_snapshot()"));
    const QStringList before = db().rows(rolledBack);
    for (int run = 0; run < 2; ++run) {
        const ProgramOutput ended =
            test::runLogimport(importArguments(db().connectionString(), {QStringLiteral("--quiet"), log}), serverRun());
        EXPECT_EQ(ended.exitCode, 0) << ended.err.toStdString();
    }
    // A session's figures reach the statistics as it ends.
    ASSERT_TRUE(test::waitUntil([&] { return sessionsAre(otherSessions(), 0); }));
    db().exec(QStringLiteral("select pg_stat_clear_snapshot()"));
    EXPECT_EQ(db().rows(rolledBack), before) << "a statement failed on the server";
    EXPECT_EQ(db().count(QStringLiteral("Checkinout")), 3000);
}

using test::TestRole;

// A dry run checks the rights the real run needs, and says what that run
// would: the same exit code, and the same lines.
TEST_F(ServerWaits, ADryRunFailsWhereTheRealRunLacksTheRightToWrite)
{
    const QString seedStatus = QStringLiteral("insert into Status select n, n, n::text from generate_series(0, 15) n");
    const struct {
        const char* name;
        bool statusRows;
        const char* grants;
        const char* failure;
    } cases[] = {
        {"Status rows missing", false,
         "grant select on Status, FingerClient to %1; grant select, insert on Checkinout to %1",
         "logimport: table Status: cannot add row 0: permission denied for table status"},
        {"no insert into Checkinout", true, "grant select on Status, FingerClient, Checkinout to %1",
         "permission denied for table checkinout"},
    };
    const QString log = writeFile(QStringLiteral("many.txt"), test::manyRecordsLog(3000));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        db().exec(QStringLiteral("drop table if exists Checkinout, FingerClient, Status cascade"));
        db().createSchema();
        if (c.statusRows)
            db().exec(seedStatus);
        TestRole role(db(), QString::fromLatin1(c.grants));
        const ProgramOutput real = test::runLogimport(importArguments(role.connectionString(), {log}), serverRun());
        const ProgramOutput dry = test::runLogimport(
            importArguments(role.connectionString(), {QStringLiteral("--dry-run"), log}), serverRun());
        EXPECT_EQ(real.exitCode, 3) << real.err.toStdString();
        EXPECT_TRUE(real.err.contains(QLatin1String(c.failure))) << real.err.toStdString();
        EXPECT_EQ(dry.exitCode, real.exitCode) << dry.err.toStdString();
        EXPECT_EQ(dry.out, real.out);
        EXPECT_EQ(dry.err, real.err + QStringLiteral("Dry run: nothing was written to the database.\n"));
    }
}

TEST_F(ServerWaits, ADryRunOfAResumedImportFailsWhereTheCheckpointCannotBeWritten)
{
    db().createSchema();
    const QString log = writeFile(QStringLiteral("many.txt"), test::manyRecordsLog(3000));
    // The owner's resumed run makes the checkpoint table.
    const ProgramOutput first = test::runLogimport(
        importArguments(db().connectionString(), {QStringLiteral("--resume"), QStringLiteral("--quiet"), log}),
        serverRun());
    ASSERT_EQ(first.exitCode, 0) << first.err.toStdString();
    writeFile(QStringLiteral("many.txt"), test::manyRecordsLog(3000) + test::manyRecordsLog(100, 25, 5000));
    TestRole role(db(), QStringLiteral("grant select on Status, FingerClient, LogCheckpoint to %1; "
                                       "grant select, insert on Checkinout to %1"));
    const QStringList resume{QStringLiteral("--resume"), QStringLiteral("--quiet"), log};
    const ProgramOutput real = test::runLogimport(importArguments(role.connectionString(), resume), serverRun());
    const ProgramOutput dry = test::runLogimport(
        importArguments(role.connectionString(), QStringList{QStringLiteral("--dry-run")} + resume), serverRun());
    EXPECT_EQ(real.exitCode, 3) << real.err.toStdString();
    EXPECT_TRUE(real.err.contains(QStringLiteral("permission denied for table logcheckpoint"))) << real.err.toStdString();
    EXPECT_EQ(dry.exitCode, 3) << dry.err.toStdString();
    EXPECT_TRUE(dry.err.contains(QStringLiteral("logimport: table LogCheckpoint: permission denied for table logcheckpoint")))
        << dry.err.toStdString();
}

// A follower waiting for lines notices when the server ends its session, and
// ends with the failure, so that a supervisor starts it again.
TEST_F(ServerWaits, AnIdleFollowerWhoseSessionTheServerEndedFailsAtOnce)
{
    db().createSchema();
    const QString log = writeFile(QStringLiteral("follow.txt"), test::manyRecordsLog(100));
    LogimportProcess follower(
        importArguments(db().connectionString(), {QStringLiteral("--follow"), QStringLiteral("--quiet"), log}),
        serverRun());
    ASSERT_TRUE(test::waitUntil([&] { return db().count(QStringLiteral("Checkinout")) == 100; }));
    db().exec(QStringLiteral("select pg_terminate_backend(pid) from pg_stat_activity "
                             "where datname = current_database() and pid <> pg_backend_pid()"));
    ASSERT_TRUE(follower.waitForEnd(kStopDeadline)) << "the follower went on without its session";
    const ProgramOutput run = follower.finish();
    EXPECT_EQ(run.exitCode, 3) << run.err.toStdString();
    EXPECT_EQ(run.out, QStringLiteral("Records number:100 ; Success:100\n"));
    const QStringList err = linesOf(run.err);
    ASSERT_EQ(err.size(), 1) << run.err.toStdString();
    EXPECT_TRUE(err[0].startsWith(QStringLiteral("logimport: the connection to the PostgreSQL server was lost: ")))
        << err[0].toStdString();
}

// Another importer stores a pair of the batch between the importer's check
// and its commit: the importer waits for it, and then reports the record as
// a repeat, storing the others once. With the unique index the other side
// holds its new row uncommitted, which the importer's copy waits for; without
// it the other side holds the move lock, which the importer waits for after
// its copy, and stores the row before letting go.
TEST_F(ServerWaits, APairStoredByAnotherImporterMeanwhileIsARepeat)
{
    const QString insertPair = QStringLiteral(
        "insert into Checkinout (Userid, Checktime, Checktype, Sensorid, WorkType, AttFlag, OpenDoorFlag) "
        "values (%1, '2006-07-04 08:13:20', 1, 'other', 0, 0, false)");
    const QString moveLock = QString::number(PostgreSqlEngine::kMoveLockKey);
    const struct {
        const char* name;
        const char* indexChange;
        int user;                // whose record the other side stores
        QStringList holdBefore;  // what the other side holds as the importer starts
        QStringList letGo;       // then lets go of
        const char* waitsFor;
    } cases[] = {
        {"with the unique index", "", 290, {QStringLiteral("begin"), insertPair.arg(290)},
         {QStringLiteral("commit")}, "transactionid"},
        {"with a plain index", test::kPlainIndexInstead, 150,
         {QStringLiteral("select pg_advisory_lock(%1)").arg(moveLock)},
         {insertPair.arg(150), QStringLiteral("select pg_advisory_unlock(%1)").arg(moveLock)}, "advisory"},
    };
    const QString log = writeFile(QStringLiteral("many.txt"), test::manyRecordsLog(300, 1));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        db().exec(QStringLiteral("drop table if exists Checkinout, FingerClient, Status cascade"));
        db().createSchema();
        if (*c.indexChange)
            db().exec(QLatin1String(c.indexChange));
        db().exec(QStringLiteral("insert into Status select n, n, n::text from generate_series(0, 15) n"));
        for (const QString& statement : c.holdBefore)
            db().exec(statement);
        LogimportProcess importer(importArguments(db().connectionString(), {log}), serverRun());
        // pg_locks is read afresh at each query, also inside the side's transaction.
        ASSERT_TRUE(test::waitUntil([&] {
            return db().rows(QStringLiteral("select count(*) from pg_locks where not granted and locktype = '%1'")
                                 .arg(QLatin1String(c.waitsFor))) == QStringList{QStringLiteral("1")};
        })) << "the importer never waited for the other side";
        for (const QString& statement : c.letGo)
            db().exec(statement);
        const ProgramOutput run = importer.finish();
        EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
        EXPECT_EQ(run.out, QStringLiteral("Repeat Record, Userid:%1, Checktime:06-07-04 08:13:20, Checktype:1, "
                                          "Sensorid:12345, WorkType:0, AttFlag:0\n"
                                          "Records number:300 ; Success:299\n")
                               .arg(c.user));
        EXPECT_EQ(db().rows(QStringLiteral("select count(*), count(distinct Userid), "
                                           "count(*) filter (where Sensorid = 'other') from Checkinout")),
                  QStringList{QStringLiteral("300|300|1")});
    }
}

// A server going down as the run starts (connecting, reading the tables,
// the first batch): whatever the run met, stderr holds the program's own
// lines for it, never a driver's.
TEST_F(ServerWaits, AServerGoingDownAsTheRunStartsLeavesOnlyTheProgramsOwnLines)
{
    test::ThrowawayServer server;
    ASSERT_TRUE(server.error().isEmpty()) << server.error().toStdString();
    test::PostgreSqlDatabase db(QStringLiteral("early"), server.connectionString());
    ASSERT_TRUE(db.error().isEmpty()) << db.error().toStdString();
    db.createSchema();
    const QString log = writeFile(QStringLiteral("many.txt"), test::manyRecordsLog(20000));
    // The moment the server goes falls differently each time.
    for (int attempt = 0; attempt < 6; ++attempt) {
        SCOPED_TRACE(attempt);
        LogimportProcess importer(importArguments(db.connectionString(), {QStringLiteral("--quiet"), log}),
                                  serverRun());
        ASSERT_TRUE(server.control(QStringLiteral("stop")));
        const ProgramOutput run = importer.finish();
        ASSERT_TRUE(server.control(QStringLiteral("start")));
        db.reconnect();
        // Done before the server went, not connected, or the session lost.
        EXPECT_TRUE(run.exitCode == 0 || run.exitCode == 1 || run.exitCode == 3) << run.exitCode;
        const QStringList err = linesOf(run.err);
        EXPECT_LE(err.size(), 2) << run.err.toStdString();
        for (const QString& line : err) {
            EXPECT_TRUE(line.startsWith(QStringLiteral("logimport: ")) ||
                        line.startsWith(QStringLiteral("Cannot connect to the PostgreSQL server ")) ||
                        line.startsWith(QStringLiteral("Detail: ")))
                << line.toStdString();
        }
    }
}

}  // namespace
}  // namespace att
