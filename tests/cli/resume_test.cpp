#include "tests/common/logfixtures.h"
#include "tests/common/testdatabase.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <random>
#include <thread>

namespace att {
namespace {

using test::TestDatabase;

struct Output {
    int exitCode = -1;
    QString out;
    QString err;
};

QString program()
{
    return QStringLiteral(ATT_BIN_DIR "/logimport");
}

Output runResumed(TestDatabase& db, const QString& log)
{
    QProcess process;
    process.start(program(), {QStringLiteral("--resume"), QStringLiteral("--connection"), db.connectionString(), log});
    EXPECT_TRUE(process.waitForFinished(120000)) << "logimport did not finish";
    Output output;
    output.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    output.out = QString::fromLocal8Bit(process.readAllStandardOutput());
    output.err = QString::fromLocal8Bit(process.readAllStandardError());
    return output;
}

void append(const QString& path, const QByteArray& text)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::Append));
    ASSERT_EQ(file.write(text), text.size());
}

// The checkpoint's offset, or 0 while there is none.
qint64 checkpointOffset(TestDatabase& db)
{
    if (db.rows(QStringLiteral("select name from sqlite_master where name = 'LogCheckpoint'")).isEmpty())
        return 0;
    const QStringList rows = db.rows(QStringLiteral(
        "select ByteOffset from LogCheckpoint union all select 0 where not exists (select 1 from LogCheckpoint)"));
    return rows.value(0).toLongLong();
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
    EXPECT_TRUE(run2.err.contains(QStringLiteral("Lines read: 1\n"))) << run2.err.toStdString();
    EXPECT_TRUE(run2.err.contains(QStringLiteral("Bytes read: %1 to %2\n").arg(first.size()).arg(first.size() + second.size())))
        << run2.err.toStdString();

    // A new log at the path: a notice, and it is read from its beginning.
    const QByteArray other = test::packetLine({test::record(4)});
    db.writeFile(QStringLiteral("att.log"), other);
    const Output run3 = runResumed(db, log);
    EXPECT_EQ(run3.exitCode, 0) << run3.err.toStdString();
    EXPECT_TRUE(run3.err.contains(QStringLiteral("logimport: log ") + log + QStringLiteral(" is shorter than")))
        << run3.err.toStdString();
    EXPECT_TRUE(run3.err.contains(QStringLiteral("Bytes read: 0 to %1\n").arg(other.size()))) << run3.err.toStdString();
    EXPECT_EQ(db.count(QStringLiteral("Checkinout")), 4);
}

TEST(ResumeCommand, WithoutResumeTheDatabaseIsLeftAsItWas)
{
    TestDatabase db;
    const QString log = db.writeFile(QStringLiteral("att.log"), test::kWorkedLog);
    QProcess process;
    process.start(program(), {QStringLiteral("--connection"), db.connectionString(), log});
    ASSERT_TRUE(process.waitForFinished(60000));
    EXPECT_EQ(process.exitCode(), 0);
    EXPECT_FALSE(QString::fromLocal8Bit(process.readAllStandardError()).contains(QStringLiteral("Bytes read")));
    EXPECT_EQ(db.rows(QStringLiteral("select name from sqlite_master where type = 'table' order by name")),
              (QStringList{QStringLiteral("Checkinout"), QStringLiteral("FingerClient"), QStringLiteral("Status")}));
}

Output runProgram(const QStringList& arguments)
{
    QProcess process;
    process.start(program(), arguments);
    EXPECT_TRUE(process.waitForFinished(60000)) << "logimport did not finish";
    Output output;
    output.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    output.out = QString::fromLocal8Bit(process.readAllStandardOutput());
    output.err = QString::fromLocal8Bit(process.readAllStandardError());
    return output;
}

TEST(ResumeCommand, UsageErrors)
{
    TestDatabase db;
    const QString log = db.writeFile(QStringLiteral("att.log"), test::kWorkedLog);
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
        const Output output = runProgram(QStringList{QStringLiteral("--connection"), db.connectionString()} + c.arguments);
        EXPECT_EQ(output.exitCode, 2) << c.name << ": " << output.err.toStdString();
        EXPECT_TRUE(output.err.contains(c.errPart)) << c.name << ": " << output.err.toStdString();
    }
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
    const QStringList arguments{QStringLiteral("--resume"), QStringLiteral("--report"), report,
                                QStringLiteral("--connection"), db.connectionString(), a, b};
    ASSERT_EQ(runProgram(arguments).exitCode, 0);

    const QByteArray moreB = test::packetLine({test::record(4)});
    append(b, moreB);
    const Output second = runProgram(arguments);
    EXPECT_EQ(second.exitCode, 0) << second.err.toStdString();
    EXPECT_EQ(second.out, QStringLiteral("Records number:0 ; Success:0\nRecords number:1 ; Success:1\n"));
    EXPECT_TRUE(second.err.contains(QStringLiteral("Bytes read: %1 to %1\n").arg(firstA.size()))) << second.err.toStdString();
    EXPECT_TRUE(second.err.contains(QStringLiteral("Bytes read: %1 to %2\n").arg(firstB.size()).arg(firstB.size() + moreB.size())))
        << second.err.toStdString();
    EXPECT_EQ(db.count(QStringLiteral("LogCheckpoint")), 2);

    QFile file(report);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QJsonArray logs = QJsonDocument::fromJson(file.readAll()).object().value(QStringLiteral("logs")).toArray();
    ASSERT_EQ(logs.size(), 2);
    const QJsonObject range = logs.at(1).toObject().value(QStringLiteral("byteRange")).toObject();
    EXPECT_EQ(range.value(QStringLiteral("start")).toInteger(), firstB.size());
    EXPECT_EQ(range.value(QStringLiteral("end")).toInteger(), firstB.size() + moreB.size());
}

// A dry run reads from the checkpoint, and neither creates the table nor
// moves the checkpoint.
TEST(ResumeCommand, DryRunReadsTheCheckpointAndWritesNone)
{
    TestDatabase db;
    const QByteArray first = test::packetLine({test::record(1)});
    const QString log = db.writeFile(QStringLiteral("att.log"), first);
    const QStringList dryRun{QStringLiteral("--dry-run"), QStringLiteral("--resume"), QStringLiteral("--connection"),
                             db.connectionString(), log};
    const Output fresh = runProgram(dryRun);
    EXPECT_EQ(fresh.exitCode, 0) << fresh.err.toStdString();
    EXPECT_TRUE(fresh.out.startsWith(QStringLiteral("Records number:1 ; Success:1"))) << fresh.out.toStdString();
    EXPECT_EQ(db.rows(QStringLiteral("select name from sqlite_master where name = 'LogCheckpoint'")), QStringList());

    ASSERT_EQ(runResumed(db, log).exitCode, 0);
    const QByteArray more = test::packetLine({test::record(2)});
    append(log, more);
    const Output again = runProgram(dryRun);
    EXPECT_EQ(again.exitCode, 0) << again.err.toStdString();
    EXPECT_TRUE(again.out.startsWith(QStringLiteral("Records number:1 ; Success:1"))) << again.out.toStdString();
    EXPECT_TRUE(again.err.contains(QStringLiteral("Bytes read: %1 to %2\n").arg(first.size()).arg(first.size() + more.size())))
        << again.err.toStdString();
    EXPECT_EQ(db.rows(QStringLiteral("select ByteOffset from LogCheckpoint")), QStringList{QString::number(first.size())});
    EXPECT_EQ(db.count(QStringLiteral("Checkinout")), 1);
}

// kill -9 at random moments of resumed runs over a growing log, each followed
// by another resumed run. The log is as terminals write it when they resend
// packets: every line of new records is followed by resent lines whose records
// are stored already, so batches are committed by their age as well as by
// their size, with records of later lines still on their way to the store.
// After every kill the database holds exactly the records of the lines up to
// its checkpoint, so the next run reads only what the killed one did not
// commit; a run that ends reads from the checkpoint on and meets only the
// resent records again.
TEST(ResumeCommand, KillNineAtAnyMomentNeitherLosesNorDoublesARecord)
{
    constexpr int kPerLine = 25;
    constexpr int kNewLinesPerCycle = 200;
    constexpr int kResentPerNewLine = 9;
    constexpr int kGroup = 1 + kResentPerNewLine;  // a line of new records, then resent ones
    constexpr int kCycles = 10;
    const QByteArray resent = test::manyRecordsLog(kPerLine);  // the log's first line
    const qint64 lineBytes = resent.size();

    TestDatabase db;
    const QString log = db.writeFile(QStringLiteral("att.log"), QByteArray());
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE(testing::Message() << "random seed " << seed);
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> killAfterMs(0, 700);

    qint64 lines = 0;
    // The new records among the first `n` lines: users 1 to this.
    auto newUsers = [&](qint64 n) { return (n + kGroup - 1) / kGroup * kPerLine; };
    auto checkConsistent = [&](const char* when) {
        const qint64 offset = checkpointOffset(db);
        ASSERT_EQ(offset % lineBytes, 0) << when << ": the checkpoint splits a line";
        const qint64 users = newUsers(offset / lineBytes);
        EXPECT_EQ(db.rows(QStringLiteral("select count(*), count(distinct Userid), coalesce(max(Userid), 0) "
                                         "from Checkinout")),
                  QStringList{QStringLiteral("%1|%1|%1").arg(users)})
            << when << ": the stored records are not those of the lines up to the checkpoint (" << offset << ")";
    };
    auto checkCompleteRun = [&](const Output& run, qint64 from, const char* when) {
        ASSERT_EQ(run.exitCode, 0) << when << ": " << run.err.toStdString();
        const qint64 first = from / lineBytes;
        EXPECT_TRUE(run.out.endsWith(QStringLiteral("Records number:%1 ; Success:%2\n")
                                         .arg((lines - first) * kPerLine)
                                         .arg(newUsers(lines) - newUsers(first))))
            << when << ": " << run.out.right(60).toStdString();
        EXPECT_TRUE(run.err.contains(QStringLiteral("Bytes read: %1 to %2\n").arg(from).arg(lines * lineBytes)))
            << when << ": " << run.err.toStdString();
        checkConsistent(when);
    };

    for (int cycle = 0; cycle < kCycles; ++cycle) {
        QByteArray text;
        for (int i = 0; i < kNewLinesPerCycle; ++i) {
            text += test::manyRecordsLog(kPerLine, kPerLine, static_cast<int>(newUsers(lines)) + 1);
            for (int r = 0; r < kResentPerNewLine; ++r)
                text += resent;
            lines += kGroup;
        }
        append(log, text);
        if (cycle % 4 == 3) {
            const qint64 from = checkpointOffset(db);
            checkCompleteRun(runResumed(db, log), from,
                             QStringLiteral("cycle %1, a run that ends").arg(cycle).toLatin1().constData());
            continue;
        }
        const qint64 before = checkpointOffset(db);
        QProcess process;
        // Nobody reads the repeats it prints: a full pipe must not hold it up.
        process.setStandardOutputFile(QProcess::nullDevice());
        process.start(program(), {QStringLiteral("--resume"), QStringLiteral("--connection"), db.connectionString(), log});
        ASSERT_TRUE(process.waitForStarted());
        // Every other kill comes once the run has committed a batch, so that
        // most land among its commits rather than before the first.
        if (cycle % 2 == 1) {
            for (int i = 0; i < 6000 && checkpointOffset(db) == before && process.state() == QProcess::Running; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        const int delay = killAfterMs(random) / (cycle % 2 == 1 ? 7 : 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        ::kill(static_cast<pid_t>(process.processId()), SIGKILL);
        ASSERT_TRUE(process.waitForFinished(60000));
        checkConsistent(QStringLiteral("cycle %1, killed %2 ms after %3").arg(cycle).arg(delay)
                            .arg(cycle % 2 == 1 ? QStringLiteral("its first commit") : QStringLiteral("its start"))
                            .toLatin1()
                            .constData());
    }

    const qint64 from = checkpointOffset(db);
    checkCompleteRun(runResumed(db, log), from, "the last run");
    EXPECT_EQ(db.rows(QStringLiteral("select count(*), count(distinct Userid) from Checkinout")),
              QStringList{QStringLiteral("%1|%1").arg(newUsers(lines))});
}

}  // namespace
}  // namespace att
