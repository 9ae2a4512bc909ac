/*
 * Runs logimport several times over logs that grow or are replaced, and checks that a resumed run
 * takes up where the last one stopped. What links the runs is the LogCheckpoint table in the test
 * database, so the order of writing and running matters within each test. Results are read from
 * the exit code, both output streams, the JSON report and the tables.
 */
#include "tests/common/logfixtures.h"
#include "tests/common/resumedprogram.h"
#include "tests/common/testdatabase.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <random>
#include <thread>

namespace att {
namespace {

using test::TestDatabase;

using Output = test::ProgramOutput;

Output runResumed(TestDatabase& db, const QString& log)
{
    return test::runResumed(db, log);
}

// Relies on writeLog's default mode to keep the text already there; the byte ranges expected after
// a second run start where that text ends.
void append(const QString& path, const QByteArray& text)
{
    test::writeLog(path, text);
}

TEST(ResumeCommand, ReportsTheBytesReadAndCountsOnlyNewLines)
{
    TestDatabase db;
    const QByteArray first = test::packetLine({test::record(1), test::record(2)});
    const QString log = db.writeFile(QStringLiteral("att.log"), first);

    const Output run1 = runResumed(db, log);
    EXPECT_EQ(run1.exitCode, 0) << run1.err.toStdString();
    EXPECT_EQ(run1.out, QStringLiteral("Records number:2 ; Success:2\n"));
    EXPECT_TRUE(run1.err.contains(QStringLiteral("Bytes read: 0 to %1\n").arg(first.size()))) << run1.err.toStdString();

    const QByteArray second = test::packetLine({test::record(3)});
    append(log, second + "A5 00 00 30");  // and the start of a line still being written
    const Output run2 = runResumed(db, log);
    EXPECT_EQ(run2.exitCode, 0) << run2.err.toStdString();
    EXPECT_EQ(run2.out, QStringLiteral("Records number:1 ; Success:1\n"));
    // The unfinished line is not counted, though its bytes were already in the file when the run
    // began.
    EXPECT_TRUE(run2.err.contains(QStringLiteral("Lines read: 1\n"))) << run2.err.toStdString();
    // The range ends after the last complete line: the 11 bytes of "A5 00 00 30" stay beyond the
    // checkpoint, so a later run can read that line whole.
    EXPECT_TRUE(run2.err.contains(QStringLiteral("Bytes read: %1 to %2\n").arg(first.size()).arg(first.size() + second.size())))
        << run2.err.toStdString();

    // A new log at the path: a notice, and it is read from its beginning.
    const QByteArray other = test::packetLine({test::record(4)});
    // The log now holds one record while the checkpoint stands after three, so the file's size
    // alone shows that it is not the same log.
    db.writeFile(QStringLiteral("att.log"), other);
    const Output run3 = runResumed(db, log);
    EXPECT_EQ(run3.exitCode, 0) << run3.err.toStdString();
    EXPECT_TRUE(run3.err.contains(QStringLiteral("logimport: log ") + log + QStringLiteral(" is shorter than")))
        << run3.err.toStdString();
    EXPECT_TRUE(run3.err.contains(QStringLiteral("Bytes read: 0 to %1\n").arg(other.size()))) << run3.err.toStdString();
    // Two, one and one records from the three runs: starting over on a new log leaves the rows
    // stored earlier in place.
    EXPECT_EQ(db.count(QStringLiteral("Checkinout")), 4);
}

TEST(ResumeCommand, WithoutResumeTheDatabaseIsLeftAsItWas)
{
    TestDatabase db;
    const QString log = db.writeFile(QStringLiteral("att.log"), test::kWorkedLog);
    const Output run = test::runLogimport({QStringLiteral("--connection"), db.connectionString(), log});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_FALSE(run.err.contains(QStringLiteral("Bytes read")));
    // The whole list of tables is compared, so a LogCheckpoint table, or any other that a plain
    // run created, would fail here.
    EXPECT_EQ(db.rows(QStringLiteral("select name from sqlite_master where type = 'table' order by name")),
              (QStringList{QStringLiteral("Checkinout"), QStringLiteral("FingerClient"), QStringLiteral("Status")}));
}

TEST(ResumeCommand, UsageErrors)
{
    TestDatabase db;
    const QString log = db.writeFile(QStringLiteral("att.log"), test::kWorkedLog);
    // Each row pairs the arguments after --connection with a part of the message expected on
    // standard error.
    const struct {
        const char* name;
        QStringList arguments;
        QString errPart;
    } cases[] = {
        {"resume standard input", {"--resume", log, "-"}, "standard input"},
        {"follow standard input", {"--follow", "-"}, "standard input"},
        {"follow two logs", {"--follow", log, log}, "--follow follows one LOG"},
        {"follow no log", {"--follow"}, "no LOG given"},
    };
    for (const auto& c : cases) {
        const Output output =
            test::runLogimport(QStringList{QStringLiteral("--connection"), db.connectionString()} + c.arguments);
        EXPECT_EQ(output.exitCode, 2) << c.name << ": " << output.err.toStdString();
        EXPECT_TRUE(output.err.contains(c.errPart)) << c.name << ": " << output.err.toStdString();
    }
    // The cases share one database, so this single check after the loop covers them all: a refused
    // command line must not even create the checkpoint table.
    EXPECT_EQ(db.rows(QStringLiteral("select name from sqlite_master where name = 'LogCheckpoint'")), QStringList());
}

// Each log of a run keeps its own checkpoint; the report tells the ranges read.
TEST(ResumeCommand, SeveralLogsResumeEachFromItsOwnCheckpoint)
{
    TestDatabase db;
    const QByteArray firstA = test::packetLine({test::record(1)});
    const QByteArray firstB = test::packetLine({test::record(2), test::record(3)});
    const QString a = db.writeFile(QStringLiteral("a.log"), firstA);
    const QString b = db.writeFile(QStringLiteral("b.log"), firstB);
    const QString report = db.dir() + QStringLiteral("/report.json");
    // Both runs use the same arguments and so the same report path; the report read at the end has
    // to be the second run's.
    const QStringList arguments{QStringLiteral("--resume"), QStringLiteral("--report"), report,
                                QStringLiteral("--connection"), db.connectionString(), a, b};
    ASSERT_EQ(test::runLogimport(arguments).exitCode, 0);

    const QByteArray moreB = test::packetLine({test::record(4)});
    append(b, moreB);
    const Output second = test::runLogimport(arguments);
    EXPECT_EQ(second.exitCode, 0) << second.err.toStdString();
    // One line for each log, in argument order: a.log has nothing new and still gets its line,
    // with zeros.
    EXPECT_EQ(second.out, QStringLiteral("Records number:0 ; Success:0\nRecords number:1 ; Success:1\n"));
    // Both %1 markers are filled by the one arg() call, giving an empty range that starts and ends
    // at the checkpoint of a.log.
    EXPECT_TRUE(second.err.contains(QStringLiteral("Bytes read: %1 to %1\n").arg(firstA.size()))) << second.err.toStdString();
    EXPECT_TRUE(second.err.contains(QStringLiteral("Bytes read: %1 to %2\n").arg(firstB.size()).arg(firstB.size() + moreB.size())))
        << second.err.toStdString();
    // One row for each log after two runs: the second run must update a log's row, not add
    // another.
    EXPECT_EQ(db.count(QStringLiteral("LogCheckpoint")), 2);

    QFile file(report);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QJsonArray logs = QJsonDocument::fromJson(file.readAll()).object().value(QStringLiteral("logs")).toArray();
    ASSERT_EQ(logs.size(), 2);
    // Index 1 is b.log, the second log argument and the only one that grew.
    const QJsonObject range = logs.at(1).toObject().value(QStringLiteral("byteRange")).toObject();
    EXPECT_EQ(range.value(QStringLiteral("start")).toInteger(), firstB.size());
    EXPECT_EQ(range.value(QStringLiteral("end")).toInteger(), firstB.size() + moreB.size());
}

TEST(ResumeCommand, DryRunReadsTheCheckpointAndWritesNone)
{
    TestDatabase db;
    // The log is only named here, not written, unlike in the tests above; the steps and
    // expectations are in the shared helper.
    test::checkDryRunReadsTheCheckpointAndWritesNone(db, db.dir() + QStringLiteral("/att.log"));
}

TEST(ResumeCommand, KillNineAtAnyMomentNeitherLosesNorDoublesARecord)
{
    TestDatabase db;
    // As with the dry run, the helper gets a fresh database and the path of a log that does not
    // exist yet.
    test::checkKillNineAtAnyMoment(db, db.dir() + QStringLiteral("/att.log"));
}

}  // namespace
}  // namespace att
