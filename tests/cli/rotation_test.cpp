// Log rotation under resumed runs and followers, done by the real logrotate
// while a receiving program keeps writing: every record written is stored
// once, whatever the rotation scheme, and a part that cannot be found is
// reported as a gap, never as success.
#include "cli/logimportcommand.h"
#include "import/compressedlog.h"
#include "store/logcheckpoint.h"
#include "tests/common/logfixtures.h"
#include "tests/common/resumedprogram.h"
#include "tests/common/testdatabase.h"
#include "tests/common/waituntil.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSet>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace att {
namespace {

using test::TestDatabase;

// A first line longer than what a fingerprint of the first bytes covers, the
// same in every log: such logs start alike.
const QByteArray kBanner = "# attendance log of terminal gate 1, written by the receiving program " +
                           QByteArray(1100, '=') + '\n';

// A receiving program on a thread of its own: one record a line, users 1, 2,
// ... in bursts, until stopped. It either opens the log for every burst (a
// program that follows renaming) or keeps it open in append mode (one that
// needs copytruncate). With a banner, every new or emptied log starts with it.
class BusyWriter {
public:
    enum class Mode { Reopen, KeepOpen };

    BusyWriter(const QString& path, Mode mode, bool banner)
        : m_path(QFile::encodeName(path)), m_mode(mode), m_banner(banner)
    {
        m_thread = std::thread([this] { run(); });
    }

    ~BusyWriter() { stop(); }
    BusyWriter(const BusyWriter&) = delete;
    BusyWriter& operator=(const BusyWriter&) = delete;

    void stop()
    {
        m_stop.store(true);
        if (m_thread.joinable())
            m_thread.join();
    }

    int written() const { return m_written.load(); }

    // A busy moment: `lines` more lines at once; returns once they are written.
    void burst(int lines)
    {
        m_extra.store(lines);
        waitForMore(lines);
    }

    // Returns once `lines` more lines are written at the writer's pace.
    void waitForMore(int lines)
    {
        const int target = m_written.load() + lines;
        EXPECT_TRUE(test::waitUntil([&] { return m_written.load() >= target || m_stop.load(); }))
            << "the writer is stuck";
    }

private:
    void run()
    {
        int fd = -1;
        while (!m_stop.load()) {
            if (fd < 0)
                fd = ::open(m_path.constData(), O_WRONLY | O_APPEND | O_CREAT, 0644);
            if (fd < 0)
                return;
            const int lines = 20 + m_extra.exchange(0);
            for (int i = 0; i < lines; ++i) {
                struct stat info {};
                if (m_banner && ::fstat(fd, &info) == 0 && info.st_size == 0)
                    writeAll(fd, kBanner);
                writeAll(fd, test::packetLine({test::record(m_written.load() + 1)}));
                m_written.fetch_add(1);
            }
            if (m_mode == Mode::Reopen) {
                ::close(fd);
                fd = -1;
            }
            // The writer's pace: the log grows while the test rotates and reads it.
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
        if (fd >= 0)
            ::close(fd);
    }

    static void writeAll(int fd, const QByteArray& text)
    {
        // One write: a line is never split between two files.
        ASSERT_EQ(::write(fd, text.constData(), static_cast<size_t>(text.size())), text.size());
    }

    QByteArray m_path;
    Mode m_mode;
    bool m_banner;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_written{0};
    std::atomic<int> m_extra{0};
    std::thread m_thread;
};

QString logrotateProgram()
{
    QString program = QStandardPaths::findExecutable(QStringLiteral("logrotate"));
    if (program.isEmpty())
        program = QStandardPaths::findExecutable(QStringLiteral("logrotate"), {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
    return program;
}

// logrotate with a configuration of its own and a state file in `dir`.
class Logrotate {
public:
    Logrotate(const QString& dir, const QString& log, const QString& directives)
        : m_config(dir + QStringLiteral("/logrotate.conf")), m_state(dir + QStringLiteral("/logrotate.state"))
    {
        QFile config(m_config);
        EXPECT_TRUE(config.open(QIODevice::WriteOnly));
        config.write(QStringLiteral("\"%1\" {\n    rotate 20\n    missingok\n%2}\n").arg(log, directives).toUtf8());
    }

    void rotate()
    {
        const QString program = logrotateProgram();
        ASSERT_FALSE(program.isEmpty()) << "logrotate is not installed (scripts/install-deps.sh installs it)";
        QProcess process;
        process.start(program, {QStringLiteral("-f"), QStringLiteral("-s"), m_state, m_config});
        ASSERT_TRUE(process.waitForFinished(30000));
        ASSERT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
    }

private:
    QString m_config;
    QString m_state;
};

// The users of the records in the log text `text`.
void collectUsers(const QByteArray& text, QSet<int>* users)
{
    for (const QByteArray& line : text.split('\n')) {
        const QList<QByteArray> tokens = line.split(' ');
        if (tokens.size() >= 24 && tokens[0] == "A5")
            users->insert((tokens[12] + tokens[13] + tokens[14]).toInt(nullptr, 16));
    }
}

// The users of every record in the log's files on disk, rotated and
// compressed ones included: what rotation left to be read.
QSet<int> usersOnDisk(const QStringList& dirs)
{
    QSet<int> users;
    for (const QString& dir : dirs) {
        for (const QFileInfo& entry : QDir(dir).entryInfoList({QStringLiteral("att.log*")}, QDir::Files)) {
            std::unique_ptr<QIODevice> file;
            if (entry.fileName().endsWith(QLatin1String(".gz")))
                file = std::make_unique<CompressedLog>(entry.filePath());
            else
                file = std::make_unique<QFile>(entry.filePath());
            EXPECT_TRUE(file->open(QIODevice::ReadOnly)) << entry.filePath().toStdString();
            collectUsers(file->readAll(), &users);
        }
    }
    return users;
}

QList<int> storedUsers(TestDatabase& db)
{
    QList<int> users;
    for (const QString& row : db.rows(QStringLiteral("select Userid from Checkinout order by Userid")))
        users << row.toInt();
    return users;
}

// Users as runs, "1-7281 21321-26600", to tell at a glance which part of a
// log was passed over.
std::string rangesOf(QList<int> users)
{
    std::sort(users.begin(), users.end());
    std::string text;
    for (qsizetype i = 0; i < users.size();) {
        qsizetype end = i + 1;
        while (end < users.size() && users[end] <= users[end - 1] + 1)
            ++end;
        if (!text.empty())
            text += ' ';
        text += std::to_string(users[i]);
        text += '-';
        text += std::to_string(users[end - 1]);
        i = end;
    }
    return text;
}

// Every record is stored once. Rotation itself may lose a line (copytruncate
// between its copy and the truncation, compression of a file still written
// to): every record that is in a file on disk is stored, and nothing that was
// not written; without such a loss, every record written.
void checkEveryRecordStoredOnce(TestDatabase& db, int written, const QSet<int>& onDisk, bool rotationLosesNone)
{
    const QList<int> stored = storedUsers(db);
    const QSet<int> distinct(stored.begin(), stored.end());
    EXPECT_EQ(stored.size(), distinct.size()) << "records stored twice";
    QList<int> missing;
    for (int user : onDisk) {
        if (!distinct.contains(user))
            missing << user;
    }
    std::sort(missing.begin(), missing.end());
    EXPECT_TRUE(missing.isEmpty()) << missing.size() << " of " << onDisk.size()
                                   << " records in the files were never stored: " << rangesOf(missing)
                                   << "; stored: " << rangesOf(stored);
    for (int user : distinct) {
        EXPECT_TRUE(user >= 1 && user <= written) << "stored a record never written: " << user;
    }
    if (rotationLosesNone) {
        EXPECT_EQ(distinct.size(), written) << "records written: " << written << ", stored: " << distinct.size();
    }
}

struct RotationCase {
    const char* name;
    QString directives;  // besides rotate and missingok
    BusyWriter::Mode writer;
    bool banner = false;
    bool olddir = false;         // rotated files go to a folder of their own, given with --rotated-dir
    bool losesNone = true;       // the scheme itself never loses a line
    bool slowCompress = false;   // the compressed file is written a piece at a time over seconds
};

std::vector<RotationCase> rotationCases()
{
    using Mode = BusyWriter::Mode;
    const QString rename = QStringLiteral("    nocreate\n");
    return {
        {"rename", rename, Mode::Reopen},
        {"copytruncate", QStringLiteral("    copytruncate\n"), Mode::KeepOpen, false, false, false},
        {"compress with delaycompress", rename + QStringLiteral("    compress\n    delaycompress\n"), Mode::Reopen},
        {"compress without delaycompress", rename + QStringLiteral("    compress\n"), Mode::Reopen, false, false, false},
        {"copytruncate and compress", QStringLiteral("    copytruncate\n    compress\n"), Mode::KeepOpen, false, false,
         false},
        {"copytruncate and slow compress", QStringLiteral("    copytruncate\n    compress\n"), Mode::KeepOpen, false,
         false, false, true},
        {"slow compress", rename + QStringLiteral("    compress\n"), Mode::Reopen, false, false, false, true},
        {"olddir", rename + QStringLiteral("    compress\n    delaycompress\n    olddir old\n"), Mode::Reopen, false, true},
        {"banner first line, rename", rename, Mode::Reopen, true},
        {"banner first line, copytruncate", QStringLiteral("    copytruncate\n"), Mode::KeepOpen, true, false, false},
    };
}

// logrotate's compression through a program that writes the compressed file
// a small piece at a time, as a busy machine's gzip may: a reader meets the
// file while it is only partly written, for seconds.
QString slowCompressDirectives(const QString& dir)
{
    const QString script = dir + QStringLiteral("/slowgzip.sh");
    QFile file(script);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("#!/bin/sh\n"
               "whole=$(mktemp)\n"
               "gzip -c > \"$whole\"\n"
               "pieces=$(( ($(stat -c %s \"$whole\") + 4095) / 4096 ))\n"
               "i=0\n"
               "while [ $i -lt $pieces ]; do\n"
               "    dd if=\"$whole\" bs=4096 skip=$i count=1 status=none\n"
               "    i=$((i + 1))\n"
               "    sleep 0.02\n"
               "done\n"
               "rm -f \"$whole\"\n");
    file.close();
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return QStringLiteral("    compresscmd %1\n    compressext .gz\n").arg(script);
}

struct Scene {
    explicit Scene(TestDatabase& db, const RotationCase& c)
        : log(db.dir() + QStringLiteral("/logs/att.log")), old(db.dir() + QStringLiteral("/logs/old"))
    {
        QDir().mkpath(old);
        if (c.olddir)
            more << QStringLiteral("--rotated-dir") << old;
        dirs << db.dir() + QStringLiteral("/logs") << old;
    }

    QString log;
    QString old;
    QStringList more;  // logimport's arguments for the rotated folder
    QStringList dirs;
};

// Resumed runs from a timer while the log is written and rotated, one
// rotation and then two rotations between runs.
TEST(Rotation, ResumedRunsLoseNoRecordUnderLogrotate)
{
    for (const RotationCase& c : rotationCases()) {
        SCOPED_TRACE(c.name);
        TestDatabase db;
        Scene scene(db, c);
        Logrotate logrotate(db.dir(), scene.log,
                            c.directives + (c.slowCompress ? slowCompressDirectives(db.dir()) : QString()));
        const QStringList resume = QStringList{QStringLiteral("--resume"), QStringLiteral("--connection"),
                                               db.connectionString()} +
                                   scene.more + QStringList{scene.log};
        auto importNow = [&] {
            const test::ProgramOutput run = test::runLogimport(resume);
            EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
        };
        // Between any two steps the writer writes more lines.
        constexpr int kLinesBetween = 300;
        BusyWriter writer(scene.log, c.writer, c.banner);
        writer.waitForMore(kLinesBetween);
        importNow();
        writer.waitForMore(kLinesBetween);
        logrotate.rotate();
        writer.waitForMore(kLinesBetween);
        importNow();
        writer.waitForMore(kLinesBetween);
        logrotate.rotate();
        writer.waitForMore(kLinesBetween);
        logrotate.rotate();
        writer.waitForMore(kLinesBetween);
        importNow();
        writer.waitForMore(kLinesBetween);
        writer.stop();
        importNow();
        checkEveryRecordStoredOnce(db, writer.written(), usersOnDisk(scene.dirs), c.losesNone);
    }
}

// A follower while the log is written and rotated, each time just after a
// busy moment of the writer, so that the follower is behind: twice two
// rotations in a row, which leave it two rotations behind.
TEST(Rotation, AFollowerLosesNoRecordUnderLogrotate)
{
    for (const RotationCase& c : rotationCases()) {
        SCOPED_TRACE(c.name);
        TestDatabase db;
        Scene scene(db, c);
        Logrotate logrotate(db.dir(), scene.log,
                            c.directives + (c.slowCompress ? slowCompressDirectives(db.dir()) : QString()));
        BusyWriter writer(scene.log, c.writer, c.banner);
        writer.waitForMore(100);
        test::Follower<TestDatabase> follower(db, scene.log, scene.more);
        // A follower started after a rotation rightly begins at the new log:
        // the rotations wait until it is reading this one.
        ASSERT_TRUE(test::waitUntil([&] { return db.count(QStringLiteral("Checkinout")) > 0; }))
            << "the follower never stored a record";
        for (int i = 0; i < 2; ++i) {
            // Lines at the writer's pace, which the follower keeps up with.
            writer.waitForMore(1000);
            writer.burst(20000);
            logrotate.rotate();
            writer.burst(5000);
            logrotate.rotate();
        }
        writer.waitForMore(300);
        writer.stop();
        const QSet<int> onDisk = usersOnDisk(scene.dirs);
        // Until the follower has caught up, or has clearly stopped trying.
        auto stored = [&] { return db.count(QStringLiteral("Checkinout")); };
        test::waitWhileProgressing([&] { return stored() >= onDisk.size(); }, stored);
        // Nothing to wait for: the pause gives a follower that would store a
        // record twice the time to do it.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(follower.stop(SIGTERM), 0) << follower.err.toStdString();
        EXPECT_FALSE(follower.err.contains(QStringLiteral("never read"))) << follower.err.toStdString();
        SCOPED_TRACE("the follower's standard error:\n" + follower.err.toStdString());
        checkEveryRecordStoredOnce(db, writer.written(), onDisk, c.losesNone);
    }
}

QByteArray userLines(std::initializer_list<int> users)
{
    QByteArray text;
    for (int user : users)
        text += test::packetLine({test::record(user)});
    return text;
}

QJsonObject reportOf(const QString& path)
{
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    return QJsonDocument::fromJson(file.readAll()).object();
}

// The rotated log went where nobody said: the lines the last run did not read
// are a gap, told on standard error, in the report and by exit code 5; the
// rest of the log is imported, and the next run goes on without the gap.
TEST(Rotation, ARotatedPartThatCannotBeFoundIsAGapWithExitCode5)
{
    constexpr qint64 kLine = test::kFollowLine;
    TestDatabase db;
    const QString log = db.dir() + QStringLiteral("/logs/att.log");
    QDir().mkpath(db.dir() + QStringLiteral("/logs/old"));
    Logrotate logrotate(db.dir(), log, QStringLiteral("    nocreate\n    compress\n    olddir old\n"));
    test::writeLog(log, userLines({1, 2, 3}), QIODevice::WriteOnly);
    ASSERT_EQ(test::runResumed(db, log).exitCode, 0);

    test::writeLog(log, userLines({4, 5}));
    logrotate.rotate();
    test::writeLog(log, userLines({6}), QIODevice::WriteOnly);
    const QString report = db.dir() + QStringLiteral("/report.json");
    const test::ProgramOutput gap = test::runLogimport(
        {QStringLiteral("--resume"), QStringLiteral("--report"), report, QStringLiteral("--connection"),
         db.connectionString(), log});
    EXPECT_EQ(gap.exitCode, 5) << gap.err.toStdString();
    EXPECT_TRUE(gap.err.contains(QStringLiteral("logimport: log %1: bytes from %2 on never read: the log was rotated")
                                     .arg(log)
                                     .arg(3 * kLine)))
        << gap.err.toStdString();
    const QJsonObject json = reportOf(report);
    EXPECT_EQ(json.value(QStringLiteral("outcome")).toString(), QStringLiteral("incomplete"));
    EXPECT_EQ(json.value(QStringLiteral("exitCode")).toInt(), 5);
    const QJsonObject entry = json.value(QStringLiteral("logs")).toArray().at(0).toObject();
    EXPECT_EQ(entry.value(QStringLiteral("outcome")).toString(), QStringLiteral("incomplete"));
    const QJsonArray gaps = entry.value(QStringLiteral("gaps")).toArray();
    ASSERT_EQ(gaps.size(), 1);
    EXPECT_EQ(gaps.at(0).toObject().value(QStringLiteral("from")).toInteger(), 3 * kLine);
    EXPECT_TRUE(gaps.at(0).toObject().value(QStringLiteral("to")).isNull());
    EXPECT_TRUE(gaps.at(0).toObject().value(QStringLiteral("reason")).toString().contains(QStringLiteral("not found")));
    EXPECT_EQ(storedUsers(db), (QList<int>{1, 2, 3, 6}));

    test::writeLog(log, userLines({7}));
    const test::ProgramOutput after = test::runResumed(db, log);
    EXPECT_EQ(after.exitCode, 0) << after.err.toStdString();
    EXPECT_EQ(storedUsers(db), (QList<int>{1, 2, 3, 6, 7}));

    // A follower starting after such a rotation says so too, and follows on.
    test::writeLog(log, userLines({8}));
    logrotate.rotate();
    test::writeLog(log, userLines({9}), QIODevice::WriteOnly);
    test::Follower<TestDatabase> follower(db, log);
    ASSERT_TRUE(follower.waitForRows(6));
    test::writeLog(log, userLines({10}));
    ASSERT_TRUE(follower.waitForRows(7));
    EXPECT_EQ(follower.stop(SIGTERM), 5) << follower.err.toStdString();
    EXPECT_TRUE(follower.err.contains(QStringLiteral("bytes from %1 on never read").arg(2 * kLine)))
        << follower.err.toStdString();
}

// A part of a log never read needs a person more than a stop or refused
// records, less than a failed run.
TEST(Rotation, AGapRanksBetweenAFailedRunAndAStop)
{
    const int fromTheWorst[] = {kExitConnectionFailed, kExitRunFailed, kExitLogGap, kExitInterrupted,
                                kExitRecordsRefused, kExitCompleted};
    for (std::size_t worse = 0; worse < std::size(fromTheWorst); ++worse) {
        for (std::size_t better = worse; better < std::size(fromTheWorst); ++better) {
            EXPECT_EQ(worstExitCode(fromTheWorst[worse], fromTheWorst[better]), fromTheWorst[worse]);
            EXPECT_EQ(worstExitCode(fromTheWorst[better], fromTheWorst[worse]), fromTheWorst[worse]);
        }
    }
}

// Rotated and compressed at once, before the writer has made a new log: the
// resumed run finishes the compressed part and ends; the next one reads the
// new log when it is there.
TEST(Rotation, ACompressedPartIsReadBeforeThereIsANewLog)
{
    TestDatabase db;
    const QString log = db.dir() + QStringLiteral("/logs/att.log");
    QDir().mkpath(db.dir() + QStringLiteral("/logs"));
    Logrotate logrotate(db.dir(), log, QStringLiteral("    nocreate\n    compress\n"));
    test::writeLog(log, userLines({1, 2}), QIODevice::WriteOnly);
    ASSERT_EQ(test::runResumed(db, log).exitCode, 0);
    test::writeLog(log, userLines({3, 4}));
    logrotate.rotate();
    ASSERT_TRUE(QFile::exists(log + QStringLiteral(".1.gz")));
    ASSERT_FALSE(QFile::exists(log));

    const test::ProgramOutput rotated = test::runResumed(db, log);
    EXPECT_EQ(rotated.exitCode, 0) << rotated.err.toStdString();
    EXPECT_EQ(rotated.out, QStringLiteral("Records number:2 ; Success:2\n"));
    test::writeLog(log, userLines({5}), QIODevice::WriteOnly);
    const test::ProgramOutput next = test::runResumed(db, log);
    EXPECT_EQ(next.exitCode, 0) << next.err.toStdString();
    EXPECT_EQ(next.out, QStringLiteral("Records number:1 ; Success:1\n"));
    EXPECT_EQ(storedUsers(db), (QList<int>{1, 2, 3, 4, 5}));
}

// A stray Ctrl-Z in a log that is still written to: a whole-file run ends
// there as it always has; resumed and followed runs read past it and say where.
TEST(Rotation, ResumedAndFollowedRunsReadPastACtrlZAndSaySo)
{
    constexpr qint64 kCtrlZAt = 2 * test::kFollowLine;
    QFile fixture(QStringLiteral(ATT_SOURCE_DIR "/tests/cli/fixtures/ctrl-z.log"));
    ASSERT_TRUE(fixture.open(QIODevice::ReadOnly));
    const QByteArray text = fixture.readAll();
    ASSERT_EQ(text.indexOf('\x1a'), kCtrlZAt);

    TestDatabase db;
    const QString log = db.writeFile(QStringLiteral("att.log"), text);
    const test::ProgramOutput whole =
        test::runLogimport({QStringLiteral("--dry-run"), QStringLiteral("--connection"), db.connectionString(), log});
    EXPECT_EQ(whole.exitCode, 0) << whole.err.toStdString();
    EXPECT_TRUE(whole.out.endsWith(QStringLiteral("Records number:2 ; Success:2\n"))) << whole.out.toStdString();

    const QString report = db.dir() + QStringLiteral("/report.json");
    const QStringList resume{QStringLiteral("--resume"), QStringLiteral("--report"), report, QStringLiteral("--connection"),
                             db.connectionString(), log};
    const test::ProgramOutput resumed = test::runLogimport(resume);
    EXPECT_EQ(resumed.exitCode, 0) << resumed.err.toStdString();
    EXPECT_EQ(resumed.out, QStringLiteral("Records number:4 ; Success:4\n"));
    EXPECT_TRUE(resumed.err.contains(QStringLiteral("logimport: log %1: a Ctrl-Z at byte %2 does not end").arg(log).arg(kCtrlZAt)))
        << resumed.err.toStdString();
    QJsonObject entry = reportOf(report).value(QStringLiteral("logs")).toArray().at(0).toObject();
    EXPECT_EQ(entry.value(QStringLiteral("endOfTextAt")).toInteger(), kCtrlZAt);

    test::writeLog(log, userLines({5}));
    const test::ProgramOutput next = test::runLogimport(resume);
    EXPECT_EQ(next.out, QStringLiteral("Records number:1 ; Success:1\n")) << next.err.toStdString();
    entry = reportOf(report).value(QStringLiteral("logs")).toArray().at(0).toObject();
    EXPECT_TRUE(entry.value(QStringLiteral("endOfTextAt")).isNull());

    // A follower meets it as the writer writes it, and goes on.
    TestDatabase followed;
    const QString followedLog = followed.writeFile(QStringLiteral("att.log"), userLines({1}));
    test::Follower<TestDatabase> follower(followed, followedLog);
    ASSERT_TRUE(follower.waitForRows(1));
    test::writeLog(followedLog, "\x1a" + userLines({2}));
    ASSERT_TRUE(follower.waitForRows(2));
    EXPECT_EQ(follower.stop(SIGTERM), 0) << follower.err.toStdString();
    EXPECT_TRUE(follower.err.contains(QStringLiteral("a Ctrl-Z at byte %1 does not end").arg(test::kFollowLine)))
        << follower.err.toStdString();
}

// A checkpoint table made by an earlier version: its row is used (its first
// bytes are all it can check), and the table gets the later columns.
TEST(Rotation, ACheckpointTableOfAnEarlierVersionKeepsWorking)
{
    TestDatabase db;
    const QByteArray first = userLines({1, 2});
    const QString log = db.writeFile(QStringLiteral("att.log"), first);
    db.exec(QStringLiteral("CREATE TABLE LogCheckpoint (LogPath TEXT PRIMARY KEY, Fingerprint TEXT NOT NULL, "
                           "FingerprintBytes INTEGER NOT NULL, ByteOffset INTEGER NOT NULL, LineNumber INTEGER NOT NULL, "
                           "UpdatedAt TEXT)"));
    db.exec(QStringLiteral("insert into LogCheckpoint values('%1', '%2', %3, %3, 2, '2026-12-01 10:00:00')")
                .arg(log, LogFingerprint::of(first).hex())
                .arg(first.size()));
    test::writeLog(log, userLines({3}));

    const test::ProgramOutput run = test::runResumed(db, log);
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_EQ(run.out, QStringLiteral("Records number:1 ; Success:1\n"));
    EXPECT_EQ(db.rows(QStringLiteral("select name from pragma_table_info('LogCheckpoint') order by cid")),
              (QStringList{"LogPath", "Fingerprint", "FingerprintBytes", "ByteOffset", "LineNumber", "UpdatedAt",
                           "TailFingerprint", "FileId"}));
    EXPECT_EQ(db.rows(QStringLiteral("select ByteOffset, length(TailFingerprint), FileId <> '' from LogCheckpoint")),
              QStringList{QStringLiteral("%1|64|1").arg(3 * test::kFollowLine)});
}

}  // namespace
}  // namespace att
