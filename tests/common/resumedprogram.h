#pragma once

#include "tests/common/logfixtures.h"
#include "tests/common/logimportprocess.h"
#include "tests/common/waituntil.h"

#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <random>
#include <thread>

// `logimport --resume` and `--follow` as a process, on any engine: killed at
// random moments, followed, stopped by a signal. A database type for these
// helpers has connectionString(), rows(sql), count(table) and hasTable(name),
// as tests/common/testdatabase.h and tests/common/postgresqldatabase.h have.
// The test program defines ATT_BIN_DIR, where logimport is.
namespace att::test {

template <typename Database>
ProgramOutput runResumed(Database& db, const QString& log)
{
    return runLogimport({QStringLiteral("--resume"), QStringLiteral("--connection"), db.connectionString(), log});
}

inline void writeLog(const QString& path, const QByteArray& text, QIODevice::OpenMode mode = QIODevice::Append)
{
    QFile file(path);
    ASSERT_TRUE(file.open(mode)) << path.toStdString();
    ASSERT_EQ(file.write(text), text.size());
}

// The checkpoint's offset, or 0 while there is none.
template <typename Database>
qint64 checkpointOffset(Database& db)
{
    if (!db.hasTable(QStringLiteral("LogCheckpoint")))
        return 0;
    return db.rows(QStringLiteral("select ByteOffset from LogCheckpoint")).value(0).toLongLong();
}

// A dry run reads from the checkpoint, and neither creates the table nor moves
// the checkpoint. `log` is a path in a folder of the test's own.
template <typename Database>
void checkDryRunReadsTheCheckpointAndWritesNone(Database& db, const QString& log)
{
    const QByteArray first = packetLine({record(1)});
    writeLog(log, first, QIODevice::WriteOnly);
    const QStringList dryRun{QStringLiteral("--dry-run"), QStringLiteral("--resume"), QStringLiteral("--connection"),
                             db.connectionString(), log};
    const ProgramOutput fresh = runLogimport(dryRun);
    EXPECT_EQ(fresh.exitCode, 0) << fresh.err.toStdString();
    EXPECT_TRUE(fresh.out.startsWith(QStringLiteral("Records number:1 ; Success:1"))) << fresh.out.toStdString();
    EXPECT_FALSE(db.hasTable(QStringLiteral("LogCheckpoint")));
    EXPECT_EQ(db.count(QStringLiteral("Checkinout")), 0);

    ASSERT_EQ(runResumed(db, log).exitCode, 0);
    const QByteArray more = packetLine({record(2)});
    writeLog(log, more);
    const ProgramOutput again = runLogimport(dryRun);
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
// resent records again. `log` is a path in a folder of the test's own.
template <typename Database>
void checkKillNineAtAnyMoment(Database& db, const QString& log)
{
    constexpr int kPerLine = 25;
    constexpr int kNewLinesPerCycle = 200;
    constexpr int kResentPerNewLine = 9;
    constexpr int kGroup = 1 + kResentPerNewLine;  // a line of new records, then resent ones
    constexpr int kCycles = 10;
    const QByteArray resent = manyRecordsLog(kPerLine);  // the log's first line
    const qint64 lineBytes = resent.size();

    writeLog(log, QByteArray(), QIODevice::WriteOnly);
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
    auto checkCompleteRun = [&](const ProgramOutput& run, qint64 from, const char* when) {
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
            text += manyRecordsLog(kPerLine, kPerLine, static_cast<int>(newUsers(lines)) + 1);
            for (int r = 0; r < kResentPerNewLine; ++r)
                text += resent;
            lines += kGroup;
        }
        writeLog(log, text);
        if (cycle % 4 == 3) {
            const qint64 from = checkpointOffset(db);
            checkCompleteRun(runResumed(db, log), from,
                             QStringLiteral("cycle %1, a run that ends").arg(cycle).toLatin1().constData());
            continue;
        }
        const qint64 before = checkpointOffset(db);
        ProgramOptions options;
        // Nobody reads the repeats it prints: a full pipe must not hold it up.
        options.outputFile = QProcess::nullDevice();
        LogimportProcess process(
            {QStringLiteral("--resume"), QStringLiteral("--connection"), db.connectionString(), log}, options);
        ASSERT_TRUE(process.started());
        // Every other kill comes once the run has committed a batch, so that
        // most land among its commits rather than before the first.
        if (cycle % 2 == 1)
            waitUntil([&] { return checkpointOffset(db) != before || !process.running(); });
        // The random moment of the kill is the point of the test.
        const int delay = killAfterMs(random) / (cycle % 2 == 1 ? 7 : 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        process.signal(SIGKILL);
        ASSERT_TRUE(process.waitForEnd(std::chrono::seconds(60)));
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

// `logimport --follow` on a log, stopped by a signal at the end of the test.
// `db` must outlive it. `more` are further arguments.
template <typename Database>
class Follower {
public:
    // `options` go before the log.
    Follower(Database& db, const QString& log, const QStringList& options = {})
        : m_db(db),
          m_process(QStringList{QStringLiteral("--follow"), QStringLiteral("--connection"), db.connectionString()} +
                    options + QStringList{log})
    {
    }

    // Waits until the database holds `rows` records; a generous limit keeps a
    // slow machine from failing the test, and a hung follower from hanging it.
    bool waitForRows(int rows)
    {
        waitUntil([&] { return m_db.count(QStringLiteral("Checkinout")) >= rows || !m_process.running(); });
        return m_db.count(QStringLiteral("Checkinout")) == rows;
    }

    // Sends `signal` and waits for the end; the exit code, -1 after a crash.
    int stop(int signal)
    {
        m_process.signal(signal);
        if (!m_process.waitForEnd(std::chrono::seconds(30))) {
            ADD_FAILURE() << "the follower did not stop";
            m_process.kill();
        }
        const ProgramOutput output = m_process.finish();
        out = output.out;
        err = output.err;
        return output.exitCode;
    }

    QString out;
    QString err;

private:
    Database& m_db;
    LogimportProcess m_process;
};

// One packet line of one record: kFollowLine bytes.
inline constexpr std::int64_t kFollowLine = 72;

inline QByteArray followLine(int user)
{
    return packetLine({record(user)});
}

// A follower imports lines as they come, takes a line written in two parts
// once it is complete, and on `signal` commits and ends with 0. `log` is a
// path in a folder of the test's own.
template <typename Database>
void checkFollowUntilSignal(Database& db, const QString& log, int signal)
{
    writeLog(log, followLine(1), QIODevice::WriteOnly);
    Follower follower(db, log);
    ASSERT_TRUE(follower.waitForRows(1));

    writeLog(log, followLine(2));
    ASSERT_TRUE(follower.waitForRows(2));

    const QByteArray third = followLine(3);
    writeLog(log, third.left(40));
    // Nothing to wait for: the pause gives the follower the time to take the
    // half line, which it must not.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(db.count(QStringLiteral("Checkinout")), 2);
    writeLog(log, third.mid(40) + followLine(4));
    ASSERT_TRUE(follower.waitForRows(4));

    EXPECT_EQ(follower.stop(signal), 0) << follower.err.toStdString();
    EXPECT_EQ(follower.out, QStringLiteral("Records number:4 ; Success:4\n"));
    EXPECT_TRUE(follower.err.contains(QStringLiteral("Bytes read: 0 to %1\n").arg(4 * kFollowLine)))
        << follower.err.toStdString();
    EXPECT_EQ(db.rows(QStringLiteral("select ByteOffset, LineNumber from LogCheckpoint")),
              QStringList{QStringLiteral("%1|4").arg(4 * kFollowLine)});
}

// A follower finishes a log renamed under it, then takes the new one created
// at its path. `log` is a path in a folder of the test's own.
template <typename Database>
void checkFollowAcrossRotation(Database& db, const QString& log)
{
    writeLog(log, followLine(1), QIODevice::WriteOnly);
    const QString rotated = log + QStringLiteral(".1");
    Follower follower(db, log);
    ASSERT_TRUE(follower.waitForRows(1));

    // The writer keeps writing to the renamed file until it opens a new one.
    writeLog(log, followLine(2));
    ASSERT_TRUE(QFile::rename(log, rotated));
    writeLog(rotated, followLine(3));
    writeLog(log, QByteArray(), QIODevice::WriteOnly);
    ASSERT_TRUE(follower.waitForRows(3));
    writeLog(rotated, followLine(4).left(30));
    // The pause lets the follower meet the rotated log's last line half
    // written, as it does when the writer is slow to end it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    writeLog(rotated, followLine(4).mid(30));
    writeLog(log, followLine(5));
    ASSERT_TRUE(follower.waitForRows(5));
    writeLog(log, followLine(6));
    ASSERT_TRUE(follower.waitForRows(6));

    EXPECT_EQ(follower.stop(SIGTERM), 0) << follower.err.toStdString();
    EXPECT_TRUE(follower.err.contains(QStringLiteral("was rotated"))) << follower.err.toStdString();
    EXPECT_TRUE(follower.err.contains(
        QStringLiteral("Bytes read: 0 to %1\nBytes read: 0 to %2\n").arg(4 * kFollowLine).arg(2 * kFollowLine)))
        << follower.err.toStdString();
    EXPECT_EQ(db.rows(QStringLiteral("select count(*), count(distinct Userid) from Checkinout")),
              QStringList{QStringLiteral("6|6")});
    EXPECT_EQ(db.rows(QStringLiteral("select ByteOffset, LineNumber from LogCheckpoint")),
              QStringList{QStringLiteral("%1|2").arg(2 * kFollowLine)});
}

}  // namespace att::test
