/*
 * Runs a follower against a log that grows, is rotated, is truncated, or outlives a killed
 * process, and checks the rows stored and the byte ranges reported. Each test writes lines, then
 * waits for the row count to reach the expected total before it changes the log or sends a signal,
 * so the steps cannot overtake the follower. Row counts are cumulative over the database, not per
 * log or process.
 */
#include "tests/common/logfixtures.h"
#include "tests/common/resumedprogram.h"
#include "tests/common/testdatabase.h"

#include <QFile>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <thread>

namespace att {
namespace {

using test::TestDatabase;

// Offsets are checked as multiples of this, so every line written here must have this length in
// bytes.
constexpr std::int64_t kLine = test::kFollowLine;
using Follower = test::Follower<TestDatabase>;

QByteArray line(int user)
{
    return test::followLine(user);
}

void write(const QString& path, const QByteArray& text, QIODevice::OpenMode mode = QIODevice::Append)
{
    test::writeLog(path, text, mode);
}

struct FollowCase {
    const char* name;
    int signal;
};

TEST(Follow, ImportsLinesAsTheyComeUntilASignalCommitsAndEnds)
{
    const FollowCase cases[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}};
    for (const FollowCase& c : cases) {
        SCOPED_TRACE(c.name);
        TestDatabase db;
        test::checkFollowUntilSignal(db, db.dir() + QStringLiteral("/att.log"), c.signal);
    }
}

TEST(Follow, FinishesARotatedLogThenTakesTheNewOne)
{
    TestDatabase db;
    test::checkFollowAcrossRotation(db, db.dir() + QStringLiteral("/att.log"));
}

TEST(Follow, ReadsATruncatedLogFromItsBeginning)
{
    TestDatabase db;
    const QString log = db.writeFile(QStringLiteral("att.log"), line(1) + line(2) + line(3));
    Follower follower(db, log);
    ASSERT_TRUE(follower.waitForRows(3));

    // WriteOnly replaces the three lines with one, leaving the log shorter than the offset already
    // read; the default Append would only extend it.
    write(log, line(4), QIODevice::WriteOnly);
    ASSERT_TRUE(follower.waitForRows(4));
    write(log, line(5));
    ASSERT_TRUE(follower.waitForRows(5));

    EXPECT_EQ(follower.stop(SIGTERM), 0) << follower.err.toStdString();
    EXPECT_TRUE(follower.err.contains(QStringLiteral("was truncated"))) << follower.err.toStdString();
    EXPECT_TRUE(follower.err.contains(QStringLiteral("Bytes read: 0 to %1\nBytes read: 0 to %2\n").arg(3 * kLine).arg(2 * kLine)))
        << follower.err.toStdString();
    EXPECT_EQ(db.rows(QStringLiteral("select ByteOffset, LineNumber from LogCheckpoint")),
              QStringList{QStringLiteral("%1|2").arg(2 * kLine)});
}

// A follower killed outright leaves a checkpoint that the next one goes on from.
TEST(Follow, AKilledFollowerIsTakenUpWhereItsLastCommitEnded)
{
    TestDatabase db;
    const QString log = db.writeFile(QStringLiteral("att.log"), line(1) + line(2));
    {
        Follower first(db, log);
        ASSERT_TRUE(first.waitForRows(2));
        write(log, line(3));
        ASSERT_TRUE(first.waitForRows(3));
        // SIGKILL cannot be caught, so there is no exit code and no final commit; the three rows
        // were already stored.
        EXPECT_EQ(first.stop(SIGKILL), -1);
    }
    write(log, line(4));
    Follower second(db, log);
    ASSERT_TRUE(second.waitForRows(4));
    EXPECT_EQ(second.stop(SIGTERM), 0);
    EXPECT_EQ(second.out, QStringLiteral("Records number:1 ; Success:1\n"));
    EXPECT_TRUE(second.err.contains(QStringLiteral("Bytes read: %1 to %2\n").arg(3 * kLine).arg(4 * kLine)))
        << second.err.toStdString();
}

}  // namespace
}  // namespace att
