// How the program finds its connection string and tells an administrator
// about it: Att.ini as editors save it, a setting that is no scrambled
// connection string, and --show-connection. Through the real program, copied
// beside an Att.ini of its own.
#include "settings/connectionsetting.h"
#include "tests/common/logfixtures.h"
#include "tests/common/logimportprocess.h"
#include "tests/common/testdatabase.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

namespace att {
namespace {

using test::TestDatabase;
using Result = test::ProgramOutput;

// A copy of the program in a folder of its own, where it looks for Att.ini
// and DB/, run without ATT_CONNECTION unless `connectionVariable` gives one.
class ProgramInFolder {
public:
    explicit ProgramInFolder(const QString& folder) : m_folder(folder)
    {
        EXPECT_TRUE(QDir().mkpath(folder));
        m_program = folder + QStringLiteral("/logimport");
        EXPECT_TRUE(QFile::copy(test::logimportProgram(), m_program));
    }

    QString iniPath() const { return m_folder + QStringLiteral("/Att.ini"); }

    void writeIni(const QByteArray& content) const
    {
        QFile ini(iniPath());
        ASSERT_TRUE(ini.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(ini.write(content), content.size());
    }

    Result run(const QStringList& arguments, const QString& connectionVariable = {}) const
    {
        // A null value removes the variable.
        const QString variable = connectionVariable.isEmpty() ? QString() : connectionVariable;
        return test::runLogimport(
            arguments,
            test::ProgramOptions().withProgram(m_program).withEnvironment(QStringLiteral("ATT_CONNECTION"), variable));
    }

private:
    QString m_folder;
    QString m_program;
};

QByteArray scrambled(const QString& connectionString)
{
    return encodeConnectionSetting(connectionString).toLatin1();
}

// Notepad's "UTF-8" puts a byte-order mark before "[System]": the setting is
// still read, and the records go to the database it names, not the default.
TEST(ConnectionSetting, AttIniWithByteOrderMarkIsRead)
{
    TestDatabase db;
    const QString log = db.writeFile(QStringLiteral("worked.txt"), test::kWorkedLog);
    const ProgramInFolder program(db.dir() + QStringLiteral("/app"));
    program.writeIni("\xEF\xBB\xBF[System]\r\nDBConnection=" + scrambled(db.connectionString()) + "\r\n");

    const Result result = program.run({log});
    EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
    EXPECT_EQ(result.out, QStringLiteral("Records number:1 ; Success:1\n"));
    EXPECT_EQ(db.count(QStringLiteral("Checkinout")), 1);
}

// A connection string typed into Att.ini as it stands is named for what it
// is, with what to do, on stderr and in the report; nothing is imported.
TEST(ConnectionSetting, SettingNotScrambledSaysSo)
{
    TestDatabase db;
    const QString log = db.writeFile(QStringLiteral("worked.txt"), test::kWorkedLog);
    const ProgramInFolder program(db.dir() + QStringLiteral("/app"));
    program.writeIni("[System]\r\nDBConnection=" + db.connectionString().toLatin1() + "\r\n");
    const QString report = db.dir() + QStringLiteral("/report.json");

    const Result result = program.run({QStringLiteral("--report"), report, log});
    EXPECT_EQ(result.exitCode, 1) << result.err.toStdString();
    const QString expected = QStringLiteral("Detail: %1: the DBConnection value is not a scrambled setting; make one "
                                            "with logimport --encode-setting\n")
                                 .arg(QDir::toNativeSeparators(program.iniPath()));
    EXPECT_TRUE(result.err.endsWith(expected)) << result.err.toStdString();
    EXPECT_FALSE(result.err.contains(QStringLiteral("key=value"))) << result.err.toStdString();
    EXPECT_EQ(db.count(QStringLiteral("Checkinout")), 0);

    QFile file(report);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QJsonObject json = QJsonDocument::fromJson(file.readAll()).object();
    EXPECT_EQ(json.value(QStringLiteral("exitCode")).toInt(), 1);
    EXPECT_TRUE(json.value(QStringLiteral("failure")).toString().contains(QStringLiteral("not a scrambled setting")));
}

// --show-connection names the string in force, masked, and where it came
// from, in the order the program looks; it connects and answers as a run.
TEST(ConnectionSetting, ShowConnectionTellsWhereTheStringComesFrom)
{
    TestDatabase db;
    const QString withPassword = db.connectionString() + QStringLiteral(";Password=hunter22");
    const QString connectionFile = db.writeFile(QStringLiteral("connection"), withPassword.toLatin1() + "\n");
    const QString missing = QStringLiteral("Provider=SQLite;Data Source=") + db.dir() + QStringLiteral("/none.db");
    const QString show = QStringLiteral("--show-connection");

    const ProgramInFolder program(db.dir() + QStringLiteral("/app"));
    const QString iniPath = QDir::toNativeSeparators(program.iniPath());
    const struct {
        const char* name;
        QByteArray ini;  // Att.ini beside the program; none when empty
        QStringList arguments;
        QString connectionVariable;
        QString from;
        QString shown;  // the connection string as printed
        int exitCode;
    } cases[] = {
        {"option", {}, {show, QStringLiteral("--connection"), withPassword}, {}, QStringLiteral("--connection"),
         db.connectionString() + QStringLiteral(";Password=***"), 0},
        {"file over the environment", {}, {show, QStringLiteral("--connection-file"), connectionFile}, missing,
         QStringLiteral("--connection-file ") + connectionFile, db.connectionString() + QStringLiteral(";Password=***"),
         0},
        {"environment over Att.ini", "[System]\nDBConnection=" + scrambled(missing) + "\n", {show},
         db.connectionString(), QStringLiteral("the environment variable ATT_CONNECTION"), db.connectionString(), 0},
        {"Att.ini", "[System]\nDBConnection=" + scrambled(withPassword) + "\n", {show}, {},
         QStringLiteral("DBConnection in ") + iniPath, db.connectionString() + QStringLiteral(";Password=***"), 0},
        {"Att.ini naming no database", "[System]\nDBConnection=" + scrambled(missing) + "\n", {show}, {},
         QStringLiteral("DBConnection in ") + iniPath, missing, 1},
        {"default", {}, {show}, {}, QStringLiteral("the default (no DBConnection in %1)").arg(iniPath),
         defaultConnectionString(appDirFromProgramPath(program.iniPath())), 1},
    };
    for (const auto& c : cases) {
        QFile::remove(program.iniPath());
        if (!c.ini.isEmpty())
            program.writeIni(c.ini);
        const Result result = program.run(c.arguments, c.connectionVariable);
        EXPECT_EQ(result.exitCode, c.exitCode) << c.name << ": " << result.err.toStdString();
        const QStringList lines = result.out.split(u'\n');
        ASSERT_GE(lines.size(), 2) << c.name;
        EXPECT_EQ(lines[0], QStringLiteral("Connection string: ") + c.shown) << c.name;
        EXPECT_EQ(lines[1], QStringLiteral("From: ") + c.from) << c.name;
        EXPECT_EQ(result.out.endsWith(QStringLiteral("Connected.\n")), c.exitCode == 0) << c.name;
        EXPECT_FALSE((result.out + result.err).contains(QStringLiteral("hunter22"))) << c.name;
    }

    // A setting that is no scrambled string is told as such, before connecting.
    program.writeIni("[System]\nDBConnection=" + db.connectionString().toLatin1() + "\n");
    const Result unscrambled = program.run({show});
    EXPECT_EQ(unscrambled.exitCode, 1);
    EXPECT_TRUE(unscrambled.err.contains(QStringLiteral("is not a scrambled setting"))) << unscrambled.err.toStdString();

    // It is a question on its own: no log, no other option.
    const Result withLog = program.run({show, QStringLiteral("log.txt")});
    EXPECT_EQ(withLog.exitCode, 2);
    const Result withQuiet = program.run({show, QStringLiteral("--quiet")});
    EXPECT_EQ(withQuiet.exitCode, 2);
}

}  // namespace
}  // namespace att
