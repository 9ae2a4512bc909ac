#include "tests/common/logfixtures.h"
#include "tests/common/testdatabase.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace att {
namespace {

using test::TestDatabase;
using test::kWorkedLog;

const QString kConnectionFailed = QStringLiteral(
    "Database connection failed , please copy to the directory of attendance program , and then run this software !");

QString programPath()
{
    return QStringLiteral(ATT_BIN_DIR "/logimport");
}

struct Result {
    int exitCode = -1;
    QString out;
    QString err;
};

Result runProgram(const QStringList& arguments, const QString& program = programPath())
{
    QProcess process;
    process.start(program, arguments);
    EXPECT_TRUE(process.waitForFinished(60000)) << "logimport did not finish";
    Result result;
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = QString::fromLocal8Bit(process.readAllStandardOutput());
    result.err = QString::fromLocal8Bit(process.readAllStandardError());
    return result;
}

TEST(Logimport, ImportsThenReportsRepeats)
{
    TestDatabase db;
    const QString log = db.writeFile(QStringLiteral("worked.txt"), kWorkedLog);
    Result first = runProgram({QStringLiteral("--connection"), db.connectionString(), log});
    EXPECT_EQ(first.exitCode, 0) << first.err.toStdString();
    EXPECT_EQ(first.out, QStringLiteral("Records number:1 ; Success:1\n"));
    EXPECT_TRUE(first.err.contains(QStringLiteral("Packet lines: 1"))) << first.err.toStdString();

    Result second = runProgram({QStringLiteral("--connection"), db.connectionString(), log});
    EXPECT_EQ(second.exitCode, 0);
    EXPECT_EQ(second.out, QStringLiteral("Repeat Record, ") + test::kWorkedRecord +
                              QStringLiteral("\nRecords number:1 ; Success:0\n"));
}

TEST(Logimport, ExitCodesNameWhatFailed)
{
    TestDatabase db;
    const QString log = db.writeFile(QStringLiteral("worked.txt"), kWorkedLog);
    const QString missingDb = QStringLiteral("Provider=SQLite;Data Source=") + db.dir() +
                              QStringLiteral("/none.db;Password=s3cret");
    TestDatabase bare(false);
    const struct {
        const char* name;
        QStringList arguments;
        int exitCode;
        QString errPart;
    } cases[] = {
        {"no log file", {}, 2, "no LOGFILE given"},
        {"unknown option", {"--frobnicate", log}, 2, "frobnicate"},
        {"two log files", {log, log}, 2, "only one LOGFILE"},
        {"missing database", {"--connection", missingDb, log}, 1, kConnectionFailed},
        {"unknown provider", {"--connection", "Provider=Nope;Password=s3cret", log}, 1, "provider Nope"},
        {"missing log file", {"--connection", db.connectionString(), db.dir() + "/absent.txt"}, 3, "absent.txt"},
        {"log file is a folder", {"--connection", db.connectionString(), db.dir()}, 3, "cannot open log file"},
        {"missing tables", {"--connection", bare.connectionString(), log}, 3, "Status"},
        {"schema on a database that has it", {"--create-schema", "--connection", db.connectionString()}, 3,
         "not empty"},
    };
    for (const auto& c : cases) {
        const Result result = runProgram(c.arguments);
        EXPECT_EQ(result.exitCode, c.exitCode) << c.name << ": " << result.err.toStdString();
        EXPECT_TRUE(result.err.contains(c.errPart)) << c.name << ": " << result.err.toStdString();
        EXPECT_FALSE(result.err.contains(QStringLiteral("s3cret")) || result.out.contains(QStringLiteral("s3cret")))
            << c.name;
    }
}

TEST(Logimport, HelpAndVersion)
{
    const Result help = runProgram({QStringLiteral("--help")});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_TRUE(help.out.contains(QStringLiteral("Exit codes:")));
    const Result version = runProgram({QStringLiteral("--version")});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_TRUE(version.out.startsWith(QStringLiteral("logimport ")));
}

// The program finds its database through Att.ini beside it, or else in DB/
// beside it; --connection overrides both.
TEST(Logimport, FindsTheDatabaseBesideTheProgram)
{
    TestDatabase db;
    const QString log = db.writeFile(QStringLiteral("worked.txt"), kWorkedLog);
    QDir programDir(db.dir());
    ASSERT_TRUE(programDir.mkpath(QStringLiteral("app/DB")));
    const QString program = db.dir() + QStringLiteral("/app/logimport");
    ASSERT_TRUE(QFile::copy(programPath(), program));

    // No Att.ini: the default database DB/Tallybook.mdb beside the program.
    Result created = runProgram({QStringLiteral("--create-schema"), log}, program);
    EXPECT_EQ(created.exitCode, 0) << created.err.toStdString();
    EXPECT_TRUE(QFile::exists(db.dir() + QStringLiteral("/app/DB/Tallybook.mdb")));
    EXPECT_EQ(created.out, QStringLiteral("Records number:1 ; Success:1\n"));

    // Att.ini names another database.
    const Result encoded = runProgram({QStringLiteral("--encode-setting"), db.connectionString()});
    ASSERT_EQ(encoded.exitCode, 0);
    QFile ini(db.dir() + QStringLiteral("/app/Att.ini"));
    ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
    ini.write("[System]\r\nDBConnection=" + encoded.out.trimmed().toLatin1() + "\r\n");
    ini.close();
    const Result viaIni = runProgram({log}, program);
    EXPECT_EQ(viaIni.exitCode, 0) << viaIni.err.toStdString();
    EXPECT_EQ(db.count(QStringLiteral("Checkinout")), 1);

    // A value scrambled with other constants is a connection failure, not a crash.
    ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
    ini.write("[System]\nDBConnection=QWERTYUIOPASDFGHJKLZXCVBNM\n");
    ini.close();
    const Result garbage = runProgram({log}, program);
    EXPECT_EQ(garbage.exitCode, 1);
    EXPECT_TRUE(garbage.err.startsWith(kConnectionFailed)) << garbage.err.toStdString();
}

TEST(Logimport, InterruptKeepsWhatWasStored)
{
    TestDatabase db;
    const QString fifo = db.dir() + QStringLiteral("/live.txt");
    ASSERT_EQ(mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);

    QProcess process;
    process.start(programPath(), {QStringLiteral("--connection"), db.connectionString(), fifo});
    ASSERT_TRUE(process.waitForStarted());
    // The program opens the log only after it has connected, and so after its
    // signal handlers are in place.
    int writer = -1;
    for (int i = 0; i < 3000 && writer < 0; ++i) {
        writer = ::open(QFile::encodeName(fifo).constData(), O_WRONLY | O_NONBLOCK);
        if (writer < 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GE(writer, 0) << "logimport never opened the log";
    const QByteArray first = test::packetLine({test::record("01"), test::record("02")});
    ASSERT_EQ(::write(writer, first.constData(), static_cast<size_t>(first.size())), first.size());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::kill(static_cast<pid_t>(process.processId()), SIGINT);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const QByteArray second = test::packetLine({test::record("03")});
    ::write(writer, second.constData(), static_cast<size_t>(second.size()));
    ::close(writer);

    ASSERT_TRUE(process.waitForFinished(60000));
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 130);
    const QString out = QString::fromLocal8Bit(process.readAllStandardOutput());
    const QString err = QString::fromLocal8Bit(process.readAllStandardError());
    EXPECT_TRUE(err.contains(QStringLiteral("Interrupted"))) << err.toStdString();
    // Whatever was counted as stored is in the database: nothing of record 3.
    const int stored = db.count(QStringLiteral("Checkinout"));
    EXPECT_LE(stored, 2);
    EXPECT_TRUE(out.endsWith(QStringLiteral("Success:%1\n").arg(stored))) << out.toStdString();
}

}  // namespace
}  // namespace att
