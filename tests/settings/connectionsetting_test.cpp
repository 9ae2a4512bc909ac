/*
 * Checks which database connection the program gets for a given program folder: the value
 * unscrambled from Att.ini there, or the built-in default when that file gives none. The tests
 * that load make a temporary folder, turn it into an appDir ending in a separator, put raw bytes
 * in Att.ini where the case needs it, and then load. LoadConnectionSetting returns just the
 * string; loadConnectionSetting, which differs only in its first letter, returns a struct that
 * also tells where the value came from and what is wrong with it.
 */
#include "settings/connectionsetting.h"
#include "settings/settingconstants.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace {

// AppDir as the program sees it: the folder ending in the separator.
QString appDirOf(const QTemporaryDir& dir)
{
    // Callers append file names directly, so the separator has to be there already: /tmp/abc
    // becomes /tmp/abc/ and then /tmp/abc/Att.ini.
    return QDir::toNativeSeparators(dir.path()) + QDir::separator();
}

// The ASSERT macros return from the function they stand in, so this helper must return void. A
// failure ends only the helper; it is recorded, but the calling test runs on.
void writeAttIni(const QString& appDir, const QByteArray& content)
{
    QFile file(appDir + QStringLiteral("Att.ini"));
    // Without QIODevice::Text the CRLF and LF in the content reach the file exactly as the case
    // gives them.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(content), content.size());
}

QByteArray readAttIni(const QString& appDir)
{
    QFile file(appDir + QStringLiteral("Att.ini"));
    // A file that cannot be opened reads as empty, so compare the result only with content that is
    // not empty.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

}  // namespace

TEST(AppDirTest, IsProgramFolderEndingInOneSeparator)
{
    const struct {
        QString program;
        QString expected;
    } cases[] = {
        {QStringLiteral("/usr/bin/prog"), QDir::toNativeSeparators(QStringLiteral("/usr/bin/"))},
        {QStringLiteral("/prog"), QDir::toNativeSeparators(QStringLiteral("/"))},
    };
    for (const auto& c : cases)
        EXPECT_EQ(att::appDirFromProgramPath(c.program), c.expected) << qPrintable(c.program);
}

TEST(SettingsTest, NoAttIniGivesDefaultInAppDir)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString appDir = appDirOf(dir);

    // Spelled out instead of calling defaultConnectionString, so the default itself is checked
    // here. For appDir /tmp/t/ the string ends in Data Source=/tmp/t/DB/Tallybook.mdb.
    EXPECT_EQ(att::LoadConnectionSetting(appDir),
              QStringLiteral("Provider=Microsoft.Jet.OLEDB.4.0;Data Source=") + appDir + QStringLiteral("DB") +
                  QDir::separator() + QStringLiteral("Tallybook.mdb"));
    EXPECT_FALSE(QFile::exists(appDir + QStringLiteral("Att.ini"))) << "loading must not create Att.ini";
}

TEST(SettingsTest, NoValueGivesDefault)
{
    const struct {
        const char* name;
        QByteArray content;
    } cases[] = {
        {"empty value", "[System]\r\nDBConnection=\r\n"},
        {"blank value", "[System]\nDBConnection=   \n"},
        {"no key", "[System]\nOther=ABCD\n"},
        {"no section", "[Other]\nDBConnection=ABCD\n"},
    };
    for (const auto& c : cases) {
        // A new folder for each case keeps one case's Att.ini from reaching the next.
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const QString appDir = appDirOf(dir);
        writeAttIni(appDir, c.content);
        EXPECT_EQ(att::LoadConnectionSetting(appDir), att::defaultConnectionString(appDir)) << c.name;
    }
}

TEST(SettingsTest, EncodedValueLoadsBackWithoutTouchingAttIni)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString appDir = appDirOf(dir);
    const QString connection = QStringLiteral("Provider=SQLite;Data Source=/tmp/x.db");
    // Lower-case names, an indented key and blanks around the equals sign must all still match.
    // The comment line and mixed spacing would also show up in the byte comparison below if
    // loading rewrote the file.
    const QByteArray content = "; written by hand\r\n[system]\r\n  dbconnection = " +
                               att::encodeConnectionSetting(connection).toLatin1() + "\r\n";
    writeAttIni(appDir, content);

    EXPECT_EQ(att::LoadConnectionSetting(appDir), connection);
    EXPECT_EQ(readAttIni(appDir), content);
}

// A value typed in as it stands, or scrambled by a build with other numbers,
// is named for what it is; a right one has no problem.
TEST(SettingsTest, SettingThatIsNoScrambledConnectionStringSaysSo)
{
    const QString connection = QStringLiteral("Provider=SQLite;Data Source=/tmp/x.db");
    // The last row is 26 capital letters, an even number, so it has the form of a scrambled value
    // (13 pairs) and fails only once it is unscrambled.
    const struct {
        const char* name;
        QByteArray value;
        const char* problem;  // empty: none
    } cases[] = {
        {"scrambled", att::encodeConnectionSetting(connection).toLatin1(), ""},
        {"typed in as it stands", connection.toLatin1(), "is not a scrambled setting"},
        {"lower-case letters", att::encodeConnectionSetting(connection).toLatin1().toLower(),
         "is not a scrambled setting"},
        {"other numbers", "QWERTYUIOPASDFGHJKLZXCVBNM", "does not unscramble to a connection string"},
    };
    for (const auto& c : cases) {
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const QString appDir = appDirOf(dir);
        writeAttIni(appDir, "[System]\r\nDBConnection=" + c.value + "\r\n");
        const att::ConnectionSetting setting = att::loadConnectionSetting(appDir);
        // True for the bad values as well: it says that Att.ini supplied a value, not that the
        // value can be used.
        EXPECT_TRUE(setting.fromIni) << c.name;
        EXPECT_EQ(setting.iniPath, appDir + QStringLiteral("Att.ini")) << c.name;
        if (*c.problem == 0) {
            EXPECT_EQ(setting.problem, QString()) << c.name;
            EXPECT_EQ(setting.connectionString, connection) << c.name;
        } else {
            EXPECT_TRUE(setting.problem.contains(QLatin1String(c.problem))) << c.name << ": "
                                                                            << setting.problem.toStdString();
            // The message must also name the command that produces a proper value.
            EXPECT_TRUE(setting.problem.contains(QLatin1String("logimport --encode-setting"))) << c.name;
        }
    }
}

// The example in samples/ names the database its comment says it does.
TEST(SettingsTest, SampleAttIniGivesItsConnectionString)
{
    // The sample holds fixed text that unscrambles only with the numbers it was made with, so a
    // build with other numbers skips the test instead of failing it.
    if (att::kSettingKey != 23100 || att::kSettingMultiplier != 28493 || att::kSettingAddend != 6959)
        GTEST_SKIP() << "samples/Att.ini is scrambled with the default setting numbers";
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString appDir = appDirOf(dir);
    // QFile::copy does not overwrite, so the target folder must not hold an Att.ini yet.
    ASSERT_TRUE(QFile::copy(QStringLiteral(ATT_SOURCE_DIR "/samples/Att.ini"), appDir + QStringLiteral("Att.ini")));
    const att::ConnectionSetting setting = att::loadConnectionSetting(appDir);
    EXPECT_TRUE(setting.fromIni);
    EXPECT_EQ(setting.problem, QString());
    EXPECT_EQ(setting.connectionString, QStringLiteral("Provider=SQLite;Data Source=/var/lib/attendance/attendance.db"));
}
