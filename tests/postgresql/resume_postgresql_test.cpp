// Resumed and followed imports on a PostgreSQL server: the same scenarios and
// kill test as on SQLite, importers sharing a log, and failures of the
// checkpoint's own writes.

#include "tests/common/logfixtures.h"
#include "tests/common/postgresqldatabase.h"
#include "tests/common/resumedprogram.h"
#include "tests/common/resumescenarios.h"
#include "tests/common/throwawayserver.h"
#include "tests/common/waituntil.h"

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <vector>

namespace att {
namespace {

using test::LogimportProcess;
using test::PostgreSqlDatabase;
using test::ProgramOutput;

// Runs on a server take longer than the other tests' runs.
test::ProgramOptions serverRun(test::ProgramOptions options = {})
{
    options.timeout = std::chrono::minutes(3);
    return options;
}

QStringList resumeArguments(const QString& connectionString, const QString& log)
{
    return {QStringLiteral("--resume"), QStringLiteral("--connection"), connectionString, log};
}

class ResumePostgreSql : public test::PostgreSqlTest {
protected:
    void SetUp() override
    {
        PostgreSqlTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(m_logs.isValid());
        db().createSchema();
    }

    // A path for a log in a folder of the test's own.
    QString logPath(const QString& name = QStringLiteral("att.log")) const { return m_logs.filePath(name); }

private:
    QTemporaryDir m_logs;
};

// The number after `label` on its own line of `err`, or -1.
qint64 countOf(const QString& err, const QString& label)
{
    const QRegularExpression line(QStringLiteral("^%1: (\\d+)$").arg(QRegularExpression::escape(label)),
                                  QRegularExpression::MultilineOption);
    const QRegularExpressionMatch match = line.match(err);
    return match.hasMatch() ? match.captured(1).toLongLong() : -1;
}

struct Summary {
    qint64 records = -1;
    qint64 stored = -1;
};

// The last summary line of standard output.
Summary summaryOf(const QString& out)
{
    static const QRegularExpression summary(QStringLiteral("^Records number:(\\d+) ; Success:(\\d+)$"),
                                            QRegularExpression::MultilineOption);
    Summary result;
    for (QRegularExpressionMatchIterator it = summary.globalMatch(out); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        result = {match.captured(1).toLongLong(), match.captured(2).toLongLong()};
    }
    return result;
}

const QString kDoubledPairs = QStringLiteral(
    "select count(*) from (select 1 from Checkinout group by Userid, Checktime having count(*) > 1) twice");

TEST_F(ResumePostgreSql, FileOperationScenarios)
{
    test::checkFileOperationScenarios<PostgreSqlDatabase>(
        [](const char* name) {
            auto db = std::make_unique<PostgreSqlDatabase>(QStringLiteral("scenario_") + QLatin1String(name));
            EXPECT_TRUE(db->error().isEmpty()) << db->error().toStdString();
            if (!db->error().isEmpty())
                return std::unique_ptr<PostgreSqlDatabase>();
            db->createSchema();
            return db;
        },
        logPath(QStringLiteral("scenarios")));
}

// Created by the first resumed run, never by another; in the server's own
// types, with the time of the last write.
TEST_F(ResumePostgreSql, TheFirstResumedRunCreatesTheCheckpointTable)
{
    const QString log = logPath();
    test::writeLog(log, test::userLines({1, 2}), QIODevice::WriteOnly);
    const ProgramOutput whole = test::runLogimport({QStringLiteral("--connection"), db().connectionString(), log});
    EXPECT_EQ(whole.exitCode, 0) << whole.err.toStdString();
    EXPECT_FALSE(db().hasTable(QStringLiteral("LogCheckpoint")));

    const ProgramOutput resumed = test::runResumed(db(), log);
    EXPECT_EQ(resumed.exitCode, 0) << resumed.err.toStdString();
    EXPECT_EQ(summaryOf(resumed.out).records, 2) << "both records are repeats: " << resumed.out.toStdString();
    EXPECT_EQ(db().rows(QStringLiteral("select column_name, data_type from information_schema.columns "
                                       "where table_name = 'logcheckpoint' order by ordinal_position")),
              (QStringList{"logpath|text", "fingerprint|text", "fingerprintbytes|bigint", "byteoffset|bigint",
                           "linenumber|bigint", "updatedat|timestamp with time zone", "tailfingerprint|text",
                           "fileid|text"}));
    EXPECT_EQ(db().rows(QStringLiteral("select LogPath, ByteOffset, LineNumber, "
                                       "abs(extract(epoch from now() - UpdatedAt)) < 600 from LogCheckpoint")),
              QStringList{log + QStringLiteral("|%1|2|true").arg(2 * test::kResumeLine)});

    // A whole-file run leaves the checkpoint alone.
    test::writeLog(log, test::userLines({3}));
    EXPECT_EQ(test::runLogimport({QStringLiteral("--connection"), db().connectionString(), log}).exitCode, 0);
    EXPECT_EQ(db().rows(QStringLiteral("select ByteOffset from LogCheckpoint")),
              QStringList{QString::number(2 * test::kResumeLine)});
}

// A checkpoint table made by an earlier version: a role that may use it but
// not alter it goes on with the columns it has; the owner's resumed run gives
// it the later ones. Either way the old row is used.
TEST_F(ResumePostgreSql, ACheckpointTableOfAnEarlierVersionKeepsWorking)
{
    const QString log = logPath();
    const QByteArray first = test::userLines({1, 2});
    test::writeLog(log, first, QIODevice::WriteOnly);
    db().exec(QStringLiteral("CREATE TABLE LogCheckpoint (LogPath TEXT PRIMARY KEY, Fingerprint TEXT NOT NULL, "
                             "FingerprintBytes BIGINT NOT NULL, ByteOffset BIGINT NOT NULL, LineNumber BIGINT NOT NULL, "
                             "UpdatedAt TIMESTAMP WITH TIME ZONE)"));
    db().exec(QStringLiteral("insert into LogCheckpoint values('%1', '%2', %3, %3, 2, now())")
                  .arg(log, LogFingerprint::of(first).hex())
                  .arg(first.size()));
    const QString role = db().name() + QStringLiteral("_clerk");
    db().exec(QStringLiteral("CREATE ROLE \"%1\" LOGIN PASSWORD 'clerk-password'").arg(role));
    db().exec(QStringLiteral("GRANT SELECT, INSERT, UPDATE ON ALL TABLES IN SCHEMA public TO \"%1\"").arg(role));
    db().exec(QStringLiteral("GRANT USAGE, SELECT ON ALL SEQUENCES IN SCHEMA public TO \"%1\"").arg(role));
    const QString columns = QStringLiteral("select count(*) from information_schema.columns "
                                           "where table_name = 'logcheckpoint'");

    test::writeLog(log, test::userLines({3}));
    const ProgramOutput asClerk = test::runLogimport(
        {QStringLiteral("--resume"), QStringLiteral("--connection"),
         db().connectionString({{QStringLiteral("user id"), role},
                                {QStringLiteral("username"), QString()},
                                {QStringLiteral("uid"), QString()},
                                {QStringLiteral("user"), QString()},
                                {QStringLiteral("pwd"), QString()},
                                {QStringLiteral("password"), QStringLiteral("clerk-password")}}),
         log});
    EXPECT_EQ(asClerk.exitCode, 0) << asClerk.err.toStdString();
    EXPECT_EQ(summaryOf(asClerk.out).records, 1) << asClerk.out.toStdString();
    EXPECT_EQ(db().rows(columns), QStringList{QStringLiteral("6")});

    test::writeLog(log, test::userLines({4}));
    const ProgramOutput asOwner = test::runResumed(db(), log);
    EXPECT_EQ(asOwner.exitCode, 0) << asOwner.err.toStdString();
    EXPECT_EQ(summaryOf(asOwner.out).records, 1) << asOwner.out.toStdString();
    EXPECT_EQ(db().rows(columns), QStringList{QStringLiteral("8")});
    EXPECT_EQ(db().rows(QStringLiteral("select ByteOffset, length(TailFingerprint) from LogCheckpoint")),
              QStringList{QStringLiteral("%1|64").arg(4 * test::kResumeLine)});

    db().exec(QStringLiteral("DROP OWNED BY \"%1\"").arg(role));
    db().exec(QStringLiteral("DROP ROLE \"%1\"").arg(role));
}

TEST_F(ResumePostgreSql, DryRunReadsTheCheckpointAndWritesNone)
{
    test::checkDryRunReadsTheCheckpointAndWritesNone(db(), logPath());
}

TEST_F(ResumePostgreSql, KillNineAtAnyMomentNeitherLosesNorDoublesARecord)
{
    test::checkKillNineAtAnyMoment(db(), logPath());
}

TEST_F(ResumePostgreSql, FollowImportsLinesAsTheyComeUntilSigtermCommitsAndEnds)
{
    test::checkFollowUntilSignal(db(), logPath(), SIGTERM);
}

TEST_F(ResumePostgreSql, FollowFinishesARotatedLogThenTakesTheNewOne)
{
    test::checkFollowAcrossRotation(db(), logPath());
}

// Resumed importers started together on one log, on a database whose
// checkpoint table does not exist yet: they take turns at the import lock,
// so each pair is stored once and the checkpoint ends at the log's end. One
// record of the log is refused (its check type has no Status row): the
// importers that read its line exit with 4, the others with 0.
TEST_F(ResumePostgreSql, ImportersResumingOneLogTogetherStoreEachPairOnce)
{
    constexpr int kRecords = 12000;
    constexpr int kPerLine = 10;
    // A user the other lines hold too, at another time.
    const QByteArray refused = test::packetLine({test::record("7F", "20", "0C 3B 9C 30")});
    const QByteArray text = test::manyRecordsLog(kRecords, kPerLine) + refused;
    const qint64 lines = kRecords / kPerLine + 1;
    const QString log = logPath();
    test::writeLog(log, text, QIODevice::WriteOnly);

    for (const int importers : {2, 4}) {
        SCOPED_TRACE(testing::Message() << importers << " importers");
        db().exec(QStringLiteral("drop table if exists LogCheckpoint"));
        db().exec(QStringLiteral("delete from Checkinout"));
        std::vector<std::unique_ptr<LogimportProcess>> processes;
        for (int i = 0; i < importers; ++i) {
            // To files: an importer blocked on a full pipe would hold the lock.
            test::ProgramOptions toFiles;
            toFiles.outputFile = logPath(QStringLiteral("out%1").arg(i));
            toFiles.errorFile = logPath(QStringLiteral("err%1").arg(i));
            processes.push_back(
                std::make_unique<LogimportProcess>(resumeArguments(db().connectionString(), log), serverRun(toFiles)));
        }
        qint64 stored = 0;
        qint64 refusals = 0;
        for (int i = 0; i < importers; ++i) {
            SCOPED_TRACE(testing::Message() << "importer " << i);
            LogimportProcess& process = *processes[static_cast<std::size_t>(i)];
            ASSERT_TRUE(process.waitForEnd(std::chrono::minutes(3)));
            const ProgramOutput run = process.finish();
            const QString& out = run.out;
            const QString& err = run.err;
            const Summary summary = summaryOf(out);
            const qint64 repeats = countOf(err, QStringLiteral("Records repeated"));
            const qint64 refusedHere = countOf(err, QStringLiteral("Records refused"));
            ASSERT_GE(summary.records, 0) << out.right(200).toStdString();
            ASSERT_GE(repeats, 0) << err.toStdString();
            EXPECT_EQ(run.exitCode, refusedHere > 0 ? 4 : 0) << "a normal exit: " << err.toStdString();
            EXPECT_EQ(summary.records, summary.stored + repeats + refusedHere);
            EXPECT_FALSE(err.contains(QStringLiteral("LogCheckpoint"))) << err.toStdString();
            stored += summary.stored;
            refusals += refusedHere;
        }
        EXPECT_GE(refusals, 1);
        EXPECT_EQ(db().count(QStringLiteral("Checkinout")), kRecords);
        EXPECT_EQ(stored, kRecords) << "the summaries add up to the rows stored";
        EXPECT_EQ(db().rows(kDoubledPairs), QStringList{QStringLiteral("0")});
        EXPECT_EQ(db().rows(QStringLiteral("select ByteOffset, LineNumber from LogCheckpoint")),
                  QStringList{QStringLiteral("%1|%2").arg(text.size()).arg(lines)});

        const ProgramOutput next = test::runResumed(db(), log);
        EXPECT_EQ(next.exitCode, 0) << next.err.toStdString();
        EXPECT_EQ(next.out, QStringLiteral("Records number:0 ; Success:0\n"));
        EXPECT_TRUE(next.err.contains(QStringLiteral("Bytes read: %1 to %1\n").arg(text.size()))) << next.err.toStdString();
    }
}

// The first resumed runs of a database, started together, all find the
// checkpoint table: one creates it, the others wait for it at the import lock.
// A lock on the catalog of types, which creating a table writes to, holds
// every run that gets as far as creating the table until all are there.
TEST_F(ResumePostgreSql, FirstResumedRunsRacingToCreateTheTableAllSucceed)
{
    constexpr int kImporters = 6;
    const QString seeding = logPath(QStringLiteral("seeding.log"));
    test::writeLog(seeding, test::userLines({100}), QIODevice::WriteOnly);
    ASSERT_EQ(test::runLogimport({QStringLiteral("--connection"), db().connectionString(), seeding}).exitCode, 0)
        << "Status is seeded: the runs below only read before they create the table";

    db().exec(QStringLiteral("begin"));
    db().exec(QStringLiteral("lock table pg_catalog.pg_type in share mode"));
    std::vector<std::unique_ptr<LogimportProcess>> processes;
    for (int i = 0; i < kImporters; ++i) {
        const QString log = logPath(QStringLiteral("race%1.log").arg(i));
        test::writeLog(log, test::userLines({i + 1}), QIODevice::WriteOnly);
        processes.push_back(std::make_unique<LogimportProcess>(resumeArguments(db().connectionString(), log)));
    }
    const QString waiting = QStringLiteral(
        "select count(*) from pg_stat_activity where datname = current_database() and wait_event_type = 'Lock'");
    int waitingRuns = 0;
    test::waitUntil([&] {
        db().exec(QStringLiteral("select pg_stat_clear_snapshot()"));
        waitingRuns = db().rows(waiting).value(0).toInt();
        return waitingRuns >= kImporters;
    });
    db().exec(QStringLiteral("commit"));
    EXPECT_EQ(waitingRuns, kImporters) << "every run waits to create the table";

    for (auto& process : processes) {
        ASSERT_TRUE(process->waitForEnd(std::chrono::seconds(60)));
        const ProgramOutput run = process->finish();
        EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    }
    EXPECT_EQ(db().count(QStringLiteral("LogCheckpoint")), kImporters);
    EXPECT_EQ(db().count(QStringLiteral("Checkinout")), kImporters + 1);
}

constexpr int kPerLine = 25;

// Waits until the checkpoint of a running import is committed past the log's
// start; false when it is not within a minute, or `process` ended before.
bool waitForCheckpoint(PostgreSqlDatabase& db, LogimportProcess& process)
{
    bool committed = false;
    test::waitUntil([&] {
        committed = test::checkpointOffset(db) > 0;
        return committed || !process.running();
    });
    return committed;
}

// A checkpoint that cannot be written ends the run as a records statement
// would: its batch is rolled back, one line says what failed, exit 3, and the
// rows stored are what Success says. The next resumed run makes the table
// anew and reads the log from its start: the stored records are repeats.
TEST_F(ResumePostgreSql, CheckpointTableDroppedMidRunEndsTheRunCleanly)
{
    constexpr int kRecords = 100000;
    const QString log = logPath();
    test::writeLog(log, test::manyRecordsLog(kRecords, kPerLine), QIODevice::WriteOnly);

    LogimportProcess importer(resumeArguments(db().connectionString(), log));
    ASSERT_TRUE(waitForCheckpoint(db(), importer)) << importer.finish().err.toStdString();
    db().exec(QStringLiteral("drop table LogCheckpoint"));
    ASSERT_TRUE(importer.waitForEnd(std::chrono::seconds(120)));
    const ProgramOutput run = importer.finish();
    const QString& out = run.out;
    const QString& err = run.err;

    EXPECT_EQ(run.exitCode, 3) << err.toStdString();
    const QStringList errLines = err.split(u'\n', Qt::SkipEmptyParts);
    ASSERT_EQ(errLines.size(), 1) << err.toStdString();
    EXPECT_TRUE(errLines[0].startsWith(QStringLiteral("logimport: stopped at log line "))) << err.toStdString();
    EXPECT_TRUE(errLines[0].contains(QStringLiteral("table LogCheckpoint: relation \"logcheckpoint\" does not exist")))
        << err.toStdString();
    const Summary summary = summaryOf(out);
    EXPECT_GT(summary.stored, 0);
    EXPECT_LT(summary.records, kRecords) << "the run ended before the log did";
    EXPECT_EQ(db().count(QStringLiteral("Checkinout")), summary.stored) << "rows stored equal Success";

    const ProgramOutput next = test::runResumed(db(), log);
    EXPECT_EQ(next.exitCode, 0) << next.err.toStdString();
    EXPECT_TRUE(next.err.contains(QStringLiteral("Bytes read: 0 to "))) << next.err.toStdString();
    EXPECT_EQ(countOf(next.err, QStringLiteral("Records repeated")), summary.stored);
    EXPECT_EQ(db().count(QStringLiteral("Checkinout")), kRecords);
    EXPECT_EQ(db().rows(kDoubledPairs), QStringList{QStringLiteral("0")});
}

// The session ends inside the checkpoint's own write, past the log's middle
// (a trigger ends it): the run stops with one line and exit 3, the batch of
// that checkpoint is rolled back with it, and the committed checkpoint covers
// exactly the rows stored, so the next run reads only the rest.
TEST_F(ResumePostgreSql, SessionEndingInTheCheckpointWriteEndsTheRunCleanly)
{
    constexpr int kRecords = 100000;
    const QByteArray text = test::manyRecordsLog(kRecords, kPerLine);
    const qint64 lineBytes = test::manyRecordsLog(kPerLine).size();
    const QString log = logPath();
    test::writeLog(log, text.left(lineBytes), QIODevice::WriteOnly);
    ASSERT_EQ(test::runResumed(db(), log).exitCode, 0);
    test::writeLog(log, text.mid(lineBytes));
    db().exec(QStringLiteral(
        "create function end_session() returns trigger language plpgsql as $$ begin "
        "if new.ByteOffset > %1 then perform pg_terminate_backend(pg_backend_pid()); perform pg_sleep(5); end if; "
        "return new; end $$").arg(text.size() / 2));
    db().exec(QStringLiteral("create trigger end_session before insert or update on LogCheckpoint "
                             "for each row execute function end_session()"));

    const ProgramOutput run = test::runResumed(db(), log);
    EXPECT_EQ(run.exitCode, 3) << run.err.toStdString();
    const QStringList errLines = run.err.split(u'\n', Qt::SkipEmptyParts);
    ASSERT_EQ(errLines.size(), 1) << "one line, no driver noise: " << run.err.toStdString();
    EXPECT_TRUE(errLines[0].contains(QStringLiteral("the connection to the PostgreSQL server was lost: "
                                                    "terminating connection due to administrator command")))
        << run.err.toStdString();
    const Summary summary = summaryOf(run.out);
    const qint64 offset = test::checkpointOffset(db());
    EXPECT_GT(offset, lineBytes) << "batches were committed before";
    EXPECT_LE(offset, text.size() / 2);
    EXPECT_EQ(offset % lineBytes, 0);
    EXPECT_EQ(db().count(QStringLiteral("Checkinout")), kPerLine + summary.stored) << "rows stored equal Success: " << run.out.right(100).toStdString();
    EXPECT_EQ(db().count(QStringLiteral("Checkinout")), offset / lineBytes * kPerLine)
        << "the checkpoint covers exactly the rows stored";

    db().exec(QStringLiteral("drop trigger end_session on LogCheckpoint"));
    const ProgramOutput next = test::runResumed(db(), log);
    EXPECT_EQ(next.exitCode, 0) << next.err.toStdString();
    EXPECT_TRUE(next.err.contains(QStringLiteral("Bytes read: %1 to %2\n").arg(offset).arg(text.size())))
        << next.err.toStdString();
    EXPECT_EQ(countOf(next.err, QStringLiteral("Records repeated")), 0);
    EXPECT_EQ(db().count(QStringLiteral("Checkinout")), kRecords);
    EXPECT_EQ(db().rows(kDoubledPairs), QStringList{QStringLiteral("0")});
}

// The server stopped under a resumed run of a log with lines without records
// among the packets: one line, exit 3, rows equal to Success, a checkpoint
// that covers exactly the rows stored, and the next run reads the rest.
TEST_F(ResumePostgreSql, ServerLostMidRunLeavesACheckpointThatAgreesWithTheRows)
{
    test::ThrowawayServer server;
    ASSERT_TRUE(server.error().isEmpty()) << server.error().toStdString();
    PostgreSqlDatabase lost(QStringLiteral("resume_lost"), server.connectionString());
    ASSERT_TRUE(lost.error().isEmpty()) << lost.error().toStdString();
    lost.createSchema();

    // Each group: one line of new records, then noise.
    constexpr int kGroups = 6000;
    const QByteArray noise = QByteArray("Heartbeat from 192.168.10.21\n").repeated(3);
    const qint64 recordLineBytes = test::manyRecordsLog(kPerLine).size();
    QByteArray text;
    for (int group = 0; group < kGroups; ++group)
        text += test::manyRecordsLog(kPerLine, kPerLine, group * kPerLine + 1) + noise;
    const qint64 groupBytes = text.size() / kGroups;
    const QString log = logPath();
    test::writeLog(log, text, QIODevice::WriteOnly);

    test::ProgramOptions outputToFile;
    outputToFile.outputFile = logPath(QStringLiteral("out"));
    LogimportProcess importer(resumeArguments(lost.connectionString(), log), outputToFile);
    ASSERT_TRUE(waitForCheckpoint(lost, importer));
    ASSERT_TRUE(server.control(QStringLiteral("stop")));
    ASSERT_TRUE(importer.waitForEnd(std::chrono::seconds(120)));
    ASSERT_TRUE(server.control(QStringLiteral("start")));
    const ProgramOutput run = importer.finish();
    const QString& err = run.err;
    const Summary summary = summaryOf(run.out);

    EXPECT_EQ(run.exitCode, 3) << err.toStdString();
    const QStringList errLines = err.split(u'\n', Qt::SkipEmptyParts);
    ASSERT_EQ(errLines.size(), 1) << "one line, no driver noise: " << err.toStdString();
    EXPECT_TRUE(errLines[0].contains(QStringLiteral("the connection to the PostgreSQL server was lost")))
        << err.toStdString();
    EXPECT_LT(summary.records, kGroups * kPerLine) << "the run ended before the log did";

    lost.reconnect();
    const qint64 offset = test::checkpointOffset(lost);
    const qint64 recordLines = offset / groupBytes + (offset % groupBytes >= recordLineBytes ? 1 : 0);
    EXPECT_EQ(lost.count(QStringLiteral("Checkinout")), summary.stored) << "rows stored equal Success";
    EXPECT_EQ(summary.stored, recordLines * kPerLine)
        << "the checkpoint (" << offset << ") covers exactly the rows stored";

    const ProgramOutput next = test::runResumed(lost, log);
    EXPECT_EQ(next.exitCode, 0) << next.err.toStdString();
    EXPECT_TRUE(next.err.contains(QStringLiteral("Bytes read: %1 to %2\n").arg(offset).arg(text.size())))
        << next.err.toStdString();
    EXPECT_EQ(countOf(next.err, QStringLiteral("Records repeated")), 0);
    EXPECT_EQ(lost.count(QStringLiteral("Checkinout")), kGroups * kPerLine);
    EXPECT_EQ(lost.rows(kDoubledPairs), QStringList{QStringLiteral("0")});
}

}  // namespace
}  // namespace att
