// Log rotation under resumed runs and followers, done by the real logrotate
// while a receiving program keeps writing: every record written is stored
// once, whatever the rotation scheme, and a part that cannot be found is
// reported as a gap, never as success.
#include "import/compressedlog.h"
#include "tests/common/logfixtures.h"
#include "tests/common/resumedprogram.h"
#include "tests/common/testdatabase.h"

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

private:
    void run()
    {
        int fd = -1;
        while (!m_stop.load()) {
            if (fd < 0)
                fd = ::open(m_path.constData(), O_WRONLY | O_APPEND | O_CREAT, 0644);
            if (fd < 0)
                return;
            for (int i = 0; i < 20; ++i) {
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
                                   << " records in the files were never stored, the first "
                                   << (missing.isEmpty() ? 0 : missing.front());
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
        {"olddir", rename + QStringLiteral("    compress\n    delaycompress\n    olddir old\n"), Mode::Reopen, false, true},
        {"banner first line, rename", rename, Mode::Reopen, true},
        {"banner first line, copytruncate", QStringLiteral("    copytruncate\n"), Mode::KeepOpen, true, false, false},
    };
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

void pause(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Resumed runs from a timer while the log is written and rotated, one
// rotation and then two rotations between runs.
TEST(Rotation, ResumedRunsLoseNoRecordUnderLogrotate)
{
    for (const RotationCase& c : rotationCases()) {
        SCOPED_TRACE(c.name);
        TestDatabase db;
        Scene scene(db, c);
        Logrotate logrotate(db.dir(), scene.log, c.directives);
        const QStringList resume = QStringList{QStringLiteral("--resume"), QStringLiteral("--connection"),
                                               db.connectionString()} +
                                   scene.more + QStringList{scene.log};
        auto importNow = [&] {
            const test::ProgramOutput run = test::runLogimport(resume);
            EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
        };
        BusyWriter writer(scene.log, c.writer, c.banner);
        pause(150);
        importNow();
        pause(100);
        logrotate.rotate();
        pause(100);
        importNow();
        pause(100);
        logrotate.rotate();
        pause(100);
        logrotate.rotate();
        pause(100);
        importNow();
        pause(100);
        writer.stop();
        importNow();
        checkEveryRecordStoredOnce(db, writer.written(), usersOnDisk(scene.dirs), c.losesNone);
    }
}

// A follower while the log is written and rotated three times.
TEST(Rotation, AFollowerLosesNoRecordUnderLogrotate)
{
    for (const RotationCase& c : rotationCases()) {
        SCOPED_TRACE(c.name);
        TestDatabase db;
        Scene scene(db, c);
        Logrotate logrotate(db.dir(), scene.log, c.directives);
        BusyWriter writer(scene.log, c.writer, c.banner);
        pause(50);
        test::Follower<TestDatabase> follower(db, scene.log, scene.more);
        for (int i = 0; i < 3; ++i) {
            pause(200);
            logrotate.rotate();
        }
        pause(100);
        writer.stop();
        const QSet<int> onDisk = usersOnDisk(scene.dirs);
        // Until the follower has caught up, or has clearly stopped trying.
        for (int i = 0; i < 300 && db.count(QStringLiteral("Checkinout")) < onDisk.size(); ++i)
            pause(50);
        pause(300);
        EXPECT_EQ(follower.stop(SIGTERM), 0) << follower.err.toStdString();
        EXPECT_FALSE(follower.err.contains(QStringLiteral("never read"))) << follower.err.toStdString();
        checkEveryRecordStoredOnce(db, writer.written(), onDisk, c.losesNone);
    }
}

}  // namespace
}  // namespace att
