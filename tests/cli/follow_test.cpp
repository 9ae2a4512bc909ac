#include "tests/common/logfixtures.h"
#include "tests/common/testdatabase.h"

#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <thread>

namespace att {
namespace {

using test::TestDatabase;

constexpr std::int64_t kLine = 72;  // one packet line of one record

QByteArray line(int user)
{
    return test::packetLine({test::record(user)});
}

void write(const QString& path, const QByteArray& text, QIODevice::OpenMode mode = QIODevice::Append)
{
    QFile file(path);
    ASSERT_TRUE(file.open(mode)) << path.toStdString();
    ASSERT_EQ(file.write(text), text.size());
}

// `logimport --follow` on a log, stopped by a signal at the end of the test.
class Follower {
public:
    Follower(TestDatabase& db, const QString& log) : m_db(db)
    {
        m_process.start(QStringLiteral(ATT_BIN_DIR "/logimport"),
                        {QStringLiteral("--follow"), QStringLiteral("--connection"), db.connectionString(), log});
        EXPECT_TRUE(m_process.waitForStarted());
    }

    ~Follower()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished();
        }
    }

    // Waits until the database holds `rows` records; a generous limit keeps a
    // slow machine from failing the test, and a hung follower from hanging it.
    bool waitForRows(int rows)
    {
        for (int i = 0; i < 1500; ++i) {
            if (m_db.count(QStringLiteral("Checkinout")) >= rows)
                return m_db.count(QStringLiteral("Checkinout")) == rows;
            if (m_process.state() == QProcess::NotRunning)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // Sends `signal` and waits for the end; the exit code, -1 after a crash.
    int stop(int signal)
    {
        ::kill(static_cast<pid_t>(m_process.processId()), signal);
        EXPECT_TRUE(m_process.waitForFinished(30000)) << "the follower did not stop";
        out = QString::fromLocal8Bit(m_process.readAllStandardOutput());
        err = QString::fromLocal8Bit(m_process.readAllStandardError());
        return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
    }

    QString out;
    QString err;

private:
    TestDatabase& m_db;
    QProcess m_process;
};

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
        const QString log = db.writeFile(QStringLiteral("att.log"), line(1));
        Follower follower(db, log);
        ASSERT_TRUE(follower.waitForRows(1));

        write(log, line(2));
        ASSERT_TRUE(follower.waitForRows(2));

        // A line written in two parts is taken once it is complete.
        const QByteArray third = line(3);
        write(log, third.left(40));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(db.count(QStringLiteral("Checkinout")), 2);
        write(log, third.mid(40) + line(4));
        ASSERT_TRUE(follower.waitForRows(4));

        EXPECT_EQ(follower.stop(c.signal), 0) << follower.err.toStdString();
        EXPECT_EQ(follower.out, QStringLiteral("Records number:4 ; Success:4\n"));
        EXPECT_TRUE(follower.err.contains(QStringLiteral("Bytes read: 0 to %1\n").arg(4 * kLine)))
            << follower.err.toStdString();
        EXPECT_EQ(db.rows(QStringLiteral("select ByteOffset, LineNumber from LogCheckpoint")),
                  QStringList{QStringLiteral("%1|4").arg(4 * kLine)});
    }
}

TEST(Follow, FinishesARotatedLogThenTakesTheNewOne)
{
    TestDatabase db;
    const QString log = db.writeFile(QStringLiteral("att.log"), line(1));
    const QString rotated = log + QStringLiteral(".1");
    Follower follower(db, log);
    ASSERT_TRUE(follower.waitForRows(1));

    // The writer keeps writing to the renamed file until it opens a new one.
    write(log, line(2));
    ASSERT_TRUE(QFile::rename(log, rotated));
    write(rotated, line(3));
    write(log, QByteArray(), QIODevice::WriteOnly);
    ASSERT_TRUE(follower.waitForRows(3));
    write(rotated, line(4).left(30));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    write(rotated, line(4).mid(30));
    write(log, line(5));
    ASSERT_TRUE(follower.waitForRows(5));
    write(log, line(6));
    ASSERT_TRUE(follower.waitForRows(6));

    EXPECT_EQ(follower.stop(SIGTERM), 0) << follower.err.toStdString();
    EXPECT_TRUE(follower.err.contains(QStringLiteral("was rotated"))) << follower.err.toStdString();
    EXPECT_TRUE(follower.err.contains(QStringLiteral("Bytes read: 0 to %1\nBytes read: 0 to %2\n").arg(4 * kLine).arg(2 * kLine)))
        << follower.err.toStdString();
    EXPECT_EQ(db.rows(QStringLiteral("select count(*), count(distinct Userid) from Checkinout")),
              QStringList{QStringLiteral("6|6")});
}

TEST(Follow, ReadsATruncatedLogFromItsBeginning)
{
    TestDatabase db;
    const QString log = db.writeFile(QStringLiteral("att.log"), line(1) + line(2) + line(3));
    Follower follower(db, log);
    ASSERT_TRUE(follower.waitForRows(3));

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
