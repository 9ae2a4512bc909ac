#include "settings/connectionsetting.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace {

// AppDir as the program sees it: the folder ending in the separator.
QString appDirOf(const QTemporaryDir& dir)
{
    return QDir::toNativeSeparators(dir.path()) + QDir::separator();
}

void writeAttIni(const QString& appDir, const QByteArray& content)
{
    QFile file(appDir + QStringLiteral("Att.ini"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(content), content.size());
}

QByteArray readAttIni(const QString& appDir)
{
    QFile file(appDir + QStringLiteral("Att.ini"));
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
    const QByteArray content = "; written by hand\r\n[system]\r\n  dbconnection = " +
                               att::encodeConnectionSetting(connection).toLatin1() + "\r\n";
    writeAttIni(appDir, content);

    EXPECT_EQ(att::LoadConnectionSetting(appDir), connection);
    EXPECT_EQ(readAttIni(appDir), content);
}
