// The report and the rejects file as a privileged, scheduled program must
// write them: never over the database or a log, never through another user's
// link, never half written, never held whole in memory; and what the program
// shows of a failed run and of outside text. Through the real program.
#include "tests/common/fifolog.h"
#include "tests/common/logfixtures.h"
#include "tests/common/resumedprogram.h"
#include "tests/common/testdatabase.h"
#include "tests/common/waituntil.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace att {
namespace {

using test::ProgramOutput;
using test::TestDatabase;
using test::packetLine;
using test::record;
using test::runLogimport;

QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return "(cannot read " + QFile::encodeName(path) + ")";
    return file.readAll();
}

QJsonObject parseReport(const QByteArray& text)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(text, &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString() << ": "
                                                     << text.left(200).toStdString();
    return document.object();
}

QStringList errLines(const ProgramOutput& run)
{
    return run.err.split(u'\n', Qt::SkipEmptyParts);
}

// The files of `dir`, hidden ones too: a file written to replace another must
// not be left behind.
QStringList filesIn(const QString& dir)
{
    QStringList files = QDir(dir).entryList(QDir::Files | QDir::Hidden | QDir::System);
    files.sort();
    return files;
}

// The report's entry of its first log; empty when it has none.
QJsonObject firstLog(const QJsonObject& report)
{
    const QJsonArray logs = report.value(u"logs").toArray();
    EXPECT_FALSE(logs.isEmpty()) << "the report names no log";
    return logs.isEmpty() ? QJsonObject() : logs.first().toObject();
}

qint64 count(const QJsonObject& counts, const char* name)
{
    return counts.value(QLatin1String(name)).toInteger(-1);
}

bool symlinkTo(const QString& target, const QString& link)
{
    return ::symlink(QFile::encodeName(target).constData(), QFile::encodeName(link).constData()) == 0;
}

// An output path that names the database, a log, or what is no regular file
// is refused before anything is read or written, whatever names it.
TEST(Outputs, PathsThatMustNotBeWrittenAreRefused)
{
    TestDatabase db;
    const QString dir = db.dir();
    const QString log = db.writeFile(QStringLiteral("log.txt"), test::kWorkedLog);
    const QString otherLog = db.writeFile(QStringLiteral("other.txt"), test::kWorkedLog);
    ASSERT_TRUE(symlinkTo(db.path(), dir + QStringLiteral("/db-link")));
    ASSERT_TRUE(symlinkTo(otherLog, dir + QStringLiteral("/log-link")));
    ASSERT_EQ(::link(QFile::encodeName(log).constData(), QFile::encodeName(dir + QStringLiteral("/log-hard")).constData()), 0);
    ASSERT_TRUE(QDir(dir).mkdir(QStringLiteral("folder")));
    ASSERT_TRUE(test::makeFifo(dir + QStringLiteral("/fifo")));
    ASSERT_TRUE(symlinkTo(dir + QStringLiteral("/nothing"), dir + QStringLiteral("/dangling")));
    const QString connectionFile = db.writeFile(QStringLiteral("connection"), db.connectionString().toUtf8());
    const QByteArray dbBefore = fileBytes(db.path());
    const QStringList filesBefore = filesIn(dir);

    const struct {
        const char* name;
        QString path;
        const char* reason;
    } cases[] = {
        {"the database itself", db.path(), "the database file"},
        {"the database by another spelling", dir + QStringLiteral("/folder/../attendance.db"), "the database file"},
        {"a symbolic link to the database", dir + QStringLiteral("/db-link"), "the database file"},
        {"a log", otherLog, "would replace a log of this run"},
        {"a log by another spelling", dir + QStringLiteral("/./other.txt"), "would replace a log of this run"},
        {"a log still to come", dir + QStringLiteral("/later.txt"), "would replace a log of this run"},
        {"a symbolic link to a log", dir + QStringLiteral("/log-link"), "a log of this run"},
        {"a hard link to a log", dir + QStringLiteral("/log-hard"), "a log of this run"},
        {"a folder", dir + QStringLiteral("/folder"), "a folder"},
        {"a device", QStringLiteral("/dev/null"), "a device"},
        {"a named pipe", dir + QStringLiteral("/fifo"), "a named pipe"},
        {"a link to nothing", dir + QStringLiteral("/dangling"), "does not exist"},
    };
    for (const auto& c : cases) {
        for (const char* option : {"--report", "--rejects"}) {
            const ProgramOutput run =
                runLogimport({"--connection", db.connectionString(), QLatin1String(option), c.path, log, otherLog,
                              dir + QStringLiteral("/later.txt")});
            EXPECT_EQ(run.exitCode, 2) << c.name << ", " << option << ": " << run.err.toStdString();
            ASSERT_EQ(errLines(run).size(), 1) << c.name << ", " << option << ": " << run.err.toStdString();
            EXPECT_TRUE(run.err.contains(QLatin1String(c.reason))) << c.name << ", " << option << ": "
                                                                   << run.err.toStdString();
            EXPECT_TRUE(run.out.isEmpty()) << c.name;
        }
    }
    // Nor the file the connection string is read from.
    const ProgramOutput overConnection =
        runLogimport({"--connection-file", connectionFile, "--rejects", connectionFile, log});
    EXPECT_EQ(overConnection.exitCode, 2) << overConnection.err.toStdString();
    EXPECT_TRUE(overConnection.err.contains(QStringLiteral("the connection file"))) << overConnection.err.toStdString();
    EXPECT_EQ(fileBytes(connectionFile), db.connectionString().toUtf8());

    EXPECT_EQ(fileBytes(db.path()), dbBefore) << "the database changed";
    EXPECT_EQ(fileBytes(log), test::kWorkedLog);
    EXPECT_EQ(fileBytes(otherLog), test::kWorkedLog);
    EXPECT_EQ(filesIn(dir).join(u' ').toStdString(), filesBefore.join(u' ').toStdString())
        << "a file was made or removed";
    struct stat fifo {};
    EXPECT_TRUE(::lstat(QFile::encodeName(dir + QStringLiteral("/fifo")).constData(), &fifo) == 0 && S_ISFIFO(fifo.st_mode))
        << "the named pipe is still one";
    EXPECT_EQ(db.count(QStringLiteral("Checkinout")), 0);

    // A new file beside the database, and a link of one's own to a file, are written.
    const QString ownTarget = db.writeFile(QStringLiteral("last-report.json"), "old");
    ASSERT_TRUE(symlinkTo(ownTarget, dir + QStringLiteral("/report-link")));
    const ProgramOutput run = runLogimport({"--connection", db.connectionString(), "--report",
                                            dir + QStringLiteral("/report-link"), "--rejects",
                                            dir + QStringLiteral("/rejects.txt"), log});
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_TRUE(QFileInfo(dir + QStringLiteral("/report-link")).isSymLink()) << "the link stays a link";
    EXPECT_EQ(parseReport(fileBytes(ownTarget)).value(u"exitCode").toInt(-1), 0);
    EXPECT_EQ(fileBytes(dir + QStringLiteral("/rejects.txt")), QByteArray());
}

// Root writing into a folder that everyone may write, such as /tmp: a link
// that another user planted there is not followed into a file of root's.
TEST(Outputs, AnotherUsersLinkInASharedFolderIsNotFollowed)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: the link must belong to another user (chown -h nobody)";
    TestDatabase db;
    const QString log = db.writeFile(QStringLiteral("log.txt"), test::kWorkedLog);
    const QString precious = db.writeFile(QStringLiteral("precious"), "root's own file\n");
    const QString shared = db.dir() + QStringLiteral("/shared");
    ASSERT_TRUE(QDir(db.dir()).mkdir(QStringLiteral("shared")));
    ASSERT_EQ(::chmod(QFile::encodeName(shared).constData(), 01777), 0);
    const QString planted = shared + QStringLiteral("/report.json");
    ASSERT_TRUE(symlinkTo(precious, planted));
    ASSERT_EQ(::lchown(QFile::encodeName(planted).constData(), 65534, 65534), 0);

    for (const char* option : {"--report", "--rejects"}) {
        const ProgramOutput run = runLogimport({"--connection", db.connectionString(), QLatin1String(option), planted, log});
        EXPECT_EQ(run.exitCode, 2) << option << ": " << run.err.toStdString();
        EXPECT_EQ(errLines(run).size(), 1) << run.err.toStdString();
        EXPECT_TRUE(run.err.contains(QStringLiteral("another user"))) << run.err.toStdString();
    }
    // Nor in a folder of that user's own.
    const QString home = db.dir() + QStringLiteral("/home");
    ASSERT_TRUE(QDir(db.dir()).mkdir(QStringLiteral("home")));
    ASSERT_EQ(::chown(QFile::encodeName(home).constData(), 65534, 65534), 0);
    const QString homeLink = home + QStringLiteral("/report.json");
    ASSERT_TRUE(symlinkTo(precious, homeLink));
    ASSERT_EQ(::lchown(QFile::encodeName(homeLink).constData(), 65534, 65534), 0);
    const ProgramOutput inHome = runLogimport({"--connection", db.connectionString(), "--report", homeLink, log});
    EXPECT_EQ(inHome.exitCode, 2) << inHome.err.toStdString();
    EXPECT_TRUE(inHome.err.contains(QStringLiteral("another user"))) << inHome.err.toStdString();
    // Nor through a link of root's own that leads to one.
    const QString chain = db.dir() + QStringLiteral("/chain.json");
    ASSERT_TRUE(symlinkTo(QStringLiteral("home/report.json"), chain));
    const ProgramOutput throughChain = runLogimport({"--connection", db.connectionString(), "--rejects", chain, log});
    EXPECT_EQ(throughChain.exitCode, 2) << throughChain.err.toStdString();
    EXPECT_TRUE(throughChain.err.contains(QStringLiteral("another user"))) << throughChain.err.toStdString();

    EXPECT_EQ(fileBytes(precious), "root's own file\n");
    EXPECT_TRUE(QFileInfo(planted).isSymLink());
    EXPECT_EQ(db.count(QStringLiteral("Checkinout")), 0);

    // Root's own link there is followed.
    ASSERT_EQ(::lchown(QFile::encodeName(planted).constData(), 0, 0), 0);
    const ProgramOutput own = runLogimport({"--connection", db.connectionString(), "--report", planted, log});
    EXPECT_EQ(own.exitCode, 0) << own.err.toStdString();
    EXPECT_EQ(parseReport(fileBytes(precious)).value(u"exitCode").toInt(-1), 0);
}

// "--report -": standard output holds the report alone, to be read by a script.
TEST(Outputs, ReportOnStandardOutput)
{
    TestDatabase db;
    const QString log = db.writeFile(QStringLiteral("log.txt"), packetLine({record("01"), record("01")}));
    const ProgramOutput run = runLogimport({"--connection", db.connectionString(), "--report", "-", log});
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    const QJsonObject report = parseReport(run.out.toUtf8());
    EXPECT_EQ(firstLog(report).value(u"summary").toString(),
              QStringLiteral("Records number:2 ; Success:1"));
    EXPECT_TRUE(run.err.contains(QStringLiteral("Repeat Record, Userid:1,"))) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains(QStringLiteral("Records number:2 ; Success:1\n"))) << run.err.toStdString();

    const ProgramOutput rejects = runLogimport({"--connection", db.connectionString(), "--rejects", "-", log});
    EXPECT_EQ(rejects.exitCode, 2) << rejects.err.toStdString();
}

// logimport with the size of the files it writes limited (RLIMIT_FSIZE): a
// write past the limit fails with EFBIG, as on a full disk.
ProgramOutput runWithFileSizeLimit(const QStringList& arguments, rlim_t limit)
{
    return runLogimport(arguments, test::ProgramOptions().withChildSetup([limit] {
        const rlimit fileSize{limit, limit};
        ::setrlimit(RLIMIT_FSIZE, &fileSize);
    }));
}

// A report or rejects file that cannot be written whole is not put in place
// of the last one, and the run says so and exits 3.
TEST(Outputs, FileThatCannotBeWrittenWholeIsNotPublished)
{
    TestDatabase db;
    // Malformed lines only: the run writes nothing to the database, whose
    // file is already larger than the limit.
    QByteArray log;
    for (int i = 0; i < 3000; ++i)
        log += packetLine({record("ZZ")});
    const QString logPath = db.writeFile(QStringLiteral("log.txt"), log);
    ASSERT_EQ(runLogimport({"--connection", db.connectionString(), db.writeFile(QStringLiteral("empty.txt"), "")}).exitCode, 0);
    const QString report = db.writeFile(QStringLiteral("report.json"), "last report\n");
    const QString rejects = db.writeFile(QStringLiteral("rejects.txt"), "last rejects\n");
    const QStringList filesBefore = filesIn(db.dir());
    const rlim_t limit = 64 * 1024;
    ASSERT_GT(log.size(), static_cast<qsizetype>(limit));

    const struct {
        const char* name;
        QStringList options;
        QString file;
        const char* old;
    } cases[] = {
        {"rejects", {"--rejects", rejects}, rejects, "last rejects\n"},
        {"report", {"--report", report}, report, "last report\n"},
    };
    for (const auto& c : cases) {
        const ProgramOutput run =
            runWithFileSizeLimit(QStringList{"--connection", db.connectionString()} + c.options + QStringList{logPath},
                                 limit);
        EXPECT_EQ(run.exitCode, 3) << c.name << ": " << run.err.toStdString();
        const QStringList lines = errLines(run);
        EXPECT_EQ(lines.filter(QStringLiteral("cannot write the %1 file").arg(QLatin1String(c.name))).size(), 1)
            << run.err.toStdString();
        EXPECT_TRUE(run.err.contains(QStringLiteral("too large"))) << run.err.toStdString();
        EXPECT_EQ(fileBytes(c.file), QByteArray(c.old)) << c.name << " was replaced";
        EXPECT_EQ(filesIn(db.dir()).join(u' ').toStdString(), filesBefore.join(u' ').toStdString())
            << c.name << ": a file was left behind";
    }
}

// A small file system of its own (root only), unmounted at the end.
class SmallFileSystem {
public:
    explicit SmallFileSystem(const QString& path) : m_path(path)
    {
        if (::geteuid() != 0 || !QDir().mkpath(path))
            return;
        QProcess mount;
        mount.start(QStringLiteral("mount"), {"-t", "tmpfs", "-o", "size=64k", "tmpfs", path});
        m_mounted = mount.waitForFinished(30000) && mount.exitStatus() == QProcess::NormalExit && mount.exitCode() == 0;
    }
    ~SmallFileSystem()
    {
        if (m_mounted)
            QProcess::execute(QStringLiteral("umount"), {m_path});
    }
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    bool mounted() const { return m_mounted; }

private:
    QString m_path;
    bool m_mounted = false;
};

// The same on a disk that is full: nothing is put in place of the last files.
TEST(Outputs, FullDiskPublishesNothing)
{
    TestDatabase db;
    const SmallFileSystem disk(db.dir() + QStringLiteral("/small"));
    if (!disk.mounted())
        GTEST_SKIP() << "needs root and a tmpfs mount (mount -t tmpfs -o size=64k)";
    const QString dir = db.dir() + QStringLiteral("/small");
    QByteArray log;
    for (int i = 0; i < 3000; ++i)
        log += packetLine({record("ZZ")});
    const QString logPath = db.writeFile(QStringLiteral("log.txt"), log);
    const QString report = dir + QStringLiteral("/report.json");
    const QString rejects = dir + QStringLiteral("/rejects.txt");
    test::writeLog(report, "last report\n", QIODevice::WriteOnly);
    test::writeLog(rejects, "last rejects\n", QIODevice::WriteOnly);

    const ProgramOutput run =
        runLogimport({"--connection", db.connectionString(), "--report", report, "--rejects", rejects, logPath});
    EXPECT_EQ(run.exitCode, 3) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains(QStringLiteral("cannot write the rejects file %1: No space left on device").arg(rejects)))
        << run.err.toStdString();
    EXPECT_EQ(fileBytes(rejects), "last rejects\n");
    EXPECT_EQ(fileBytes(report), "last report\n");
    EXPECT_EQ(filesIn(dir).join(u' ').toStdString(), "rejects.txt report.json");
}

// Rejected lines are written in log order, each line once, though a refusal
// is told after later lines were read. The report keeps the first
// kRejectedLimit entries and counts the rest.
TEST(Outputs, RejectsInLogOrderAndTheReportCapped)
{
    TestDatabase db;
    QByteArray log;
    QByteArray expected;
    int users = 0;
    for (int i = 0; i < 2100; ++i) {
        QByteArray line;
        if (i % 3 == 0) {
            // A stored record, a refused one: the refusal comes when the batch
            // reaches the store, after the next lines were read.
            line = packetLine({record(++users), record(++users).replace(" 00 01 00 00 00", " 00 14 00 00 00")});
            expected += line;
        } else if (i % 3 == 1) {
            line = packetLine({record("ZZ")});
            expected += line;
        } else {
            line = packetLine({record(++users)});
        }
        log += line;
    }
    const QString logPath = db.writeFile(QStringLiteral("log.txt"), log);
    const QString rejects = db.dir() + QStringLiteral("/rejects.txt");
    const QString reportPath = db.dir() + QStringLiteral("/report.json");
    const ProgramOutput run = runLogimport(
        {"--quiet", "--connection", db.connectionString(), "--rejects", rejects, "--report", reportPath, logPath});
    EXPECT_EQ(run.exitCode, 4) << run.err.toStdString();
    EXPECT_EQ(fileBytes(rejects), expected);
    const QJsonObject entry = firstLog(parseReport(fileBytes(reportPath)));
    const QJsonArray rejected = entry.value(u"rejected").toArray();
    ASSERT_EQ(rejected.size(), 1000);
    EXPECT_EQ(entry.value(u"rejectedLimit").toInteger(), 1000);
    EXPECT_EQ(entry.value(u"rejectedLeftOut").toInteger(), 400);
    qint64 lastLine = 0;
    for (const QJsonValue& value : rejected) {
        const qint64 line = value.toObject().value(u"line").toInteger();
        EXPECT_GT(line, lastLine) << "in log order, one entry for each line";
        lastLine = line;
    }
    EXPECT_EQ(lastLine, 1499) << "the first 1000 entries: lines 1, 2, 4, 5, ...";
}

// A follower of a log that grows, killed with SIGKILL after its commits: the
// rejects file holds the rejected lines of every committed line, in order,
// and the next resumed run adds those of the lines that came since.
TEST(Outputs, FollowersRejectsSurviveAKill)
{
    TestDatabase live;
    const QString liveLog = live.writeFile(QStringLiteral("live.txt"), QByteArray());
    const QString liveRejects = live.dir() + QStringLiteral("/rejects.txt");
    test::LogimportProcess follower(
        {"--follow", "--connection", live.connectionString(), "--rejects", liveRejects, liveLog},
        test::ProgramOptions().withOutputFile(QProcess::nullDevice()));
    ASSERT_TRUE(follower.started());
    QByteArray liveExpected;
    for (int round = 1; round <= 3; ++round) {
        const QByteArray refused = packetLine({record(QByteArray::number(0xF0 + round, 16), "14")});
        const QByteArray malformed = packetLine({record("ZZ")}).replace("ZZ", QByteArray::number(round) + "Z");
        test::writeLog(liveLog, refused + malformed + packetLine({record(round)}));
        liveExpected += refused + malformed;
        test::waitUntil([&] { return live.count(QStringLiteral("Checkinout")) >= round; });
        ASSERT_EQ(live.count(QStringLiteral("Checkinout")), round);
        EXPECT_EQ(fileBytes(liveRejects), liveExpected) << "round " << round;
    }
    follower.signal(SIGKILL);
    ASSERT_TRUE(follower.waitForEnd(std::chrono::seconds(30)));
    EXPECT_EQ(fileBytes(liveRejects), liveExpected);

    // The next resumed run starts after the committed lines, and adds only
    // the rejected lines of what came since.
    const QByteArray later = packetLine({record("ZY")});
    test::writeLog(liveLog, later);
    const ProgramOutput resumed =
        runLogimport({"--resume", "--connection", live.connectionString(), "--rejects", liveRejects, liveLog});
    EXPECT_EQ(resumed.exitCode, 0) << resumed.err.toStdString();
    EXPECT_EQ(fileBytes(liveRejects), liveExpected + later);
}

// The report's database fields come from the parsed connection string and
// never hold its password, however the string was written.
TEST(Outputs, PasswordNeverReachesTheReport)
{
    TestDatabase db;
    const QString log = db.writeFile(QStringLiteral("log.txt"), test::kWorkedLog);
    const QString reportPath = db.dir() + QStringLiteral("/report.json");
    // Port 1 on the loopback: the connection is refused at once.
    const QString server = QStringLiteral("Provider=PostgreSQL;Host=127.0.0.1;Port=1;connect_timeout=2;");
    const QString cases[] = {
        server + QStringLiteral("Database=att Password=Zq7Secret"),
        server + QStringLiteral("Database=att\tPWD = Zq7Secret"),
        server + QStringLiteral("Database=attPassword=Zq7Secret"),
        server + QStringLiteral("Database=\"att;Password=Zq7Secret\""),
        server + QStringLiteral("Database=att;Password=Zq7Secret"),
        QStringLiteral("Provider=PostgreSQL;Host=127.0.0.1 Password=Zq7Secret;Port=1;Database=att"),
        QStringLiteral("Provider=PostgreSQL;Port=1;Host=127.0.0.1;Database=att;User ID=clerk Pwd=Zq7Secret"),
        db.connectionString() + QStringLiteral(" Password=Zq7Secret"),
        db.connectionString() + QStringLiteral(";Password=Zq7Secret"),
        QStringLiteral("DSN=attendance Password=Zq7Secret"),
    };
    for (const QString& connection : cases) {
        const ProgramOutput run = runLogimport({"--connection", connection, "--report", reportPath, log});
        EXPECT_NE(run.exitCode, 2) << connection.toStdString();
        const QByteArray report = fileBytes(reportPath);
        EXPECT_FALSE(report.contains("Zq7Secret")) << connection.toStdString() << "\n" << report.toStdString();
        EXPECT_FALSE(run.err.contains(QStringLiteral("Zq7Secret"))) << run.err.toStdString();
        QFile::remove(reportPath);
    }
}

// What a run that failed when `notCommitted` records of its last batch were
// rolled back says: every record read is stored, repeated, refused or not
// committed, and the byte range ends at the checkpoint, where the next run
// starts.
void checkRolledBackBatch(TestDatabase& db, const QString& reportPath, const QString& out, const QString& err,
                          qint64 rowsBefore, qint64 checkpoint, qint64 notCommitted)
{
    EXPECT_EQ(db.rows(QStringLiteral("select ByteOffset from LogCheckpoint")), QStringList{QString::number(checkpoint)});
    const QJsonObject report = parseReport(fileBytes(reportPath));
    const QJsonObject entry = firstLog(report);
    const QJsonObject counts = entry.value(u"counts").toObject();
    EXPECT_EQ(count(counts, "notCommitted"), notCommitted);
    EXPECT_EQ(count(counts, "records"), count(counts, "stored") + count(counts, "repeats") + count(counts, "refused") +
                                            count(counts, "notCommitted"));
    EXPECT_EQ(count(report.value(u"totals").toObject(), "notCommitted"), notCommitted);
    EXPECT_EQ(rowsBefore + count(counts, "stored"), db.count(QStringLiteral("Checkinout")));
    EXPECT_TRUE(out.endsWith(QStringLiteral("Records number:%1 ; Success:%2\n")
                                 .arg(count(counts, "records"))
                                 .arg(count(counts, "stored"))))
        << out.toStdString();
    // The failure's one line, after the refusals.
    const QStringList lines = err.split(u'\n', Qt::SkipEmptyParts);
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_EQ(lines.filter(QStringLiteral("not committed")).size(), 1) << err.toStdString();
    EXPECT_TRUE(lines.last().endsWith(QStringLiteral(" (records not committed: %1)").arg(notCommitted)))
        << err.toStdString();
    EXPECT_EQ(entry.value(u"byteRange").toObject().value(u"end").toInteger(-1), checkpoint)
        << "the range ends where the checkpoint does";
}

// A run that fails when the disk is full for the database: the batch of new
// records is written, and its commit fails.
TEST(Outputs, FailedRunAccountsForTheRolledBackBatch)
{
    TestDatabase db;
    const QByteArray first = test::manyRecordsLog(1000, 10);
    const QString log = db.writeFile(QStringLiteral("log.txt"), first);
    const ProgramOutput before = runLogimport({"--resume", "--connection", db.connectionString(), log});
    ASSERT_EQ(before.exitCode, 0) << before.err.toStdString();
    const qint64 checkpoint = first.size();

    test::writeLog(log, packetLine({record("01"), record("02", "14", "0C 3B 8E 21")}) +
                            test::manyRecordsLog(500, 10, 5001));
    const QString reportPath = db.dir() + QStringLiteral("/report.json");
    const ProgramOutput run =
        runWithFileSizeLimit({"--resume", "--connection", db.connectionString(), "--report", reportPath, log},
                             static_cast<rlim_t>(QFileInfo(db.path()).size()));
    EXPECT_EQ(run.exitCode, 3) << run.err.toStdString();
    EXPECT_EQ(db.count(QStringLiteral("Checkinout")), 1000);
    checkRolledBackBatch(db, reportPath, run.out, run.err, 1000, checkpoint, 500);
    const QJsonObject counts = firstLog(parseReport(fileBytes(reportPath))).value(u"counts").toObject();
    EXPECT_EQ(count(counts, "stored"), 0);
    EXPECT_EQ(count(counts, "repeats"), 1);
    EXPECT_EQ(count(counts, "refused"), 1);
}

// The same when another program (sqlite3) reads the database in a
// transaction of its own: a follower's commit waits for it past the busy
// timeout, and is refused.
TEST(Outputs, CommitRefusedForALockAccountsForTheBatch)
{
    TestDatabase db;
    const QByteArray first = test::manyRecordsLog(1000, 10);
    const QString log = db.writeFile(QStringLiteral("log.txt"), first);
    const QString reportPath = db.dir() + QStringLiteral("/report.json");
    test::LogimportProcess follower({"--follow", "--connection",
                                     db.connectionString() + QStringLiteral(";Busy Timeout=300"), "--report",
                                     reportPath, log});
    ASSERT_TRUE(follower.started());
    test::waitUntil([&] { return test::checkpointOffset(db) >= first.size(); });
    ASSERT_EQ(test::checkpointOffset(db), first.size());

    QProcess reader;
    reader.start(QStringLiteral("sqlite3"), {db.path()});
    if (!reader.waitForStarted())
        GTEST_SKIP() << "needs the sqlite3 program";
    reader.write("BEGIN;\nSELECT count(*) FROM Checkinout;\n");
    QByteArray answer;
    while (!answer.contains('\n') && reader.waitForReadyRead(10000))
        answer += reader.readAllStandardOutput();
    ASSERT_EQ(answer, "1000\n") << "the reader holds its transaction open";

    test::writeLog(log, test::manyRecordsLog(500, 10, 5001));
    const bool ended = follower.waitForEnd(std::chrono::seconds(30));
    reader.write("COMMIT;\n");
    reader.closeWriteChannel();
    reader.waitForFinished(10000);
    ASSERT_TRUE(ended) << "the follower did not end";
    const ProgramOutput run = follower.finish();
    EXPECT_EQ(run.exitCode, 3) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains(QStringLiteral("locked"))) << run.err.toStdString();
    EXPECT_EQ(db.count(QStringLiteral("Checkinout")), 1000);
    checkRolledBackBatch(db, reportPath, run.out, run.err, 0, first.size(), 500);
}

// Control characters from outside (here a log's name) reach standard error
// escaped, so that they cannot drive the terminal.
TEST(Outputs, ControlCharactersAreEscapedOnStandardError)
{
    TestDatabase db;
    const QString missing = db.dir() + QStringLiteral("/log\x1b[2J") + QChar(0x9B) + QStringLiteral("31m.txt");
    const ProgramOutput run = runLogimport({"--connection", db.connectionString(), missing});
    EXPECT_EQ(run.exitCode, 3);
    EXPECT_FALSE(run.err.contains(QChar(0x1B))) << run.err.toStdString();
    EXPECT_FALSE(run.err.contains(QChar(0x9B))) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains(QStringLiteral("log\\x1b[2J\\u009b31m.txt"))) << run.err.toStdString();

    // Standard output to a pipe keeps its lines byte for byte: here a
    // terminal's number as the database holds it, in a repeat's message line.
    db.exec(QStringLiteral("insert into FingerClient values (12345, 'gate', 0, 'G\x1b[1m1')"));
    const QString log = db.writeFile(QStringLiteral("log.txt"), packetLine({record("01"), record("01")}));
    const ProgramOutput piped = runLogimport({"--connection", db.connectionString(), log});
    EXPECT_EQ(piped.exitCode, 0) << piped.err.toStdString();
    EXPECT_TRUE(piped.out.startsWith(QStringLiteral("Repeat Record, Userid:1, Checktime:06-07-04 08:13:20, Checktype:1, "
                                                    "Sensorid:G\x1b[1m1, WorkType:0, AttFlag:0\n")))
        << piped.out.toStdString();

    // On a terminal (script(1) gives the program one) it is escaped.
    QProcess terminal;
    terminal.start(QStringLiteral("script"),
                   {"-q", "-e", "-c",
                    QStringLiteral("'%1' --connection '%2' '%3'").arg(test::logimportProgram(), db.connectionString(), log),
                    "/dev/null"});
    if (!terminal.waitForStarted())
        GTEST_SKIP() << "needs script(1) (util-linux) to run the program on a terminal";
    terminal.closeWriteChannel();
    ASSERT_TRUE(terminal.waitForFinished(60000));
    const QByteArray shown = terminal.readAllStandardOutput();
    EXPECT_TRUE(shown.contains("Sensorid:G\\x1b[1m1, WorkType:0")) << shown.toStdString();
    EXPECT_FALSE(shown.contains("G\x1b[1m1")) << shown.toStdString();
}

}  // namespace
}  // namespace att
