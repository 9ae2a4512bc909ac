/*
 * Checks which files the settings reader accepts and how it reports the others. readSettingFile is
 * tried on its own first, with regular files around the size limit, a missing path, a pipe, a
 * device, a folder and a locked file; its status tells these apart and its error text gives the
 * reason. The last test goes through loadConnectionSetting and LoadConnectionSetting to show how
 * such a refusal reaches their callers.
 */
#include "settings/connectionsetting.h"
#include "settings/settingfile.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

namespace att {
namespace {

// Uses EXPECT because a function that returns a value cannot use ASSERT; after a failure the path
// is still returned and the test goes on.
QString writeFile(const QTemporaryDir& dir, const QString& name, const QByteArray& content)
{
    const QString path = dir.filePath(name);
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    EXPECT_EQ(file.write(content), content.size());
    return path;
}

// Named pipes and devices would hold the reader forever (a pipe nobody writes
// to, /dev/zero): they are refused before the first read.
TEST(ReadSettingFile, ReadsOnlyRegularFilesOfASettingsSize)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString fifo = dir.filePath(QStringLiteral("fifo"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    // The type must be judged by what the link points to, so the expected reason is a character
    // device.
    const QString zeroLink = dir.filePath(QStringLiteral("zero"));
    ASSERT_TRUE(QFile::link(QStringLiteral("/dev/zero"), zeroLink));
    const QString folder = dir.filePath(QStringLiteral("folder"));
    ASSERT_TRUE(QDir().mkpath(folder));

    // The limit is inclusive: a file of exactly kMaxSettingFileBytes is read whole, and one byte
    // more is refused with nothing returned.
    const struct {
        const char* name;
        QString path;
        SettingFileRead status;
        const char* errorPart;
        qsizetype size;
    } cases[] = {
        {"small file", writeFile(dir, QStringLiteral("small"), "[System]\n"), SettingFileRead::Read, "", 9},
        {"empty file", writeFile(dir, QStringLiteral("empty"), ""), SettingFileRead::Read, "", 0},
        {"file at the limit", writeFile(dir, QStringLiteral("limit"), QByteArray(kMaxSettingFileBytes, 'x')),
         SettingFileRead::Read, "", kMaxSettingFileBytes},
        {"file one byte too large", writeFile(dir, QStringLiteral("large"), QByteArray(kMaxSettingFileBytes + 1, 'x')),
         SettingFileRead::Refused, "larger than", 0},
        {"nothing there", dir.filePath(QStringLiteral("none")), SettingFileRead::Missing, "", 0},
        {"named pipe", fifo, SettingFileRead::Refused, "named pipe", 0},
        {"link to /dev/zero", zeroLink, SettingFileRead::Refused, "character device", 0},
        {"folder", folder, SettingFileRead::Refused, "directory", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Filled beforehand, so the rows that expect size 0 show that old content is cleared, also
        // when the file is missing or refused.
        QByteArray bytes = "left over";
        QString error;
        EXPECT_EQ(readSettingFile(c.path, &bytes, &error), c.status);
        // Every string contains the empty one, so rows with an empty errorPart put no condition on
        // the error text.
        EXPECT_TRUE(error.contains(QLatin1String(c.errorPart))) << error.toStdString();
        EXPECT_EQ(bytes.size(), c.size);
    }
}

TEST(ReadSettingFile, AFileThatCannotBeOpenedIsUnreadable)
{
    // Permission bits do not stop root, so the file below would open and the test could not show
    // anything.
    if (::geteuid() == 0)
        GTEST_SKIP() << "root reads every file";
    QTemporaryDir dir;
    const QString path = writeFile(dir, QStringLiteral("locked"), "[System]\n");
    // With all permissions taken away the file is still there and still regular, so the result has
    // to be Unreadable and not Missing or Refused.
    ASSERT_TRUE(QFile::setPermissions(path, QFileDevice::Permissions()));
    QByteArray bytes;
    QString error;
    EXPECT_EQ(readSettingFile(path, &bytes, &error), SettingFileRead::Unreadable);
    EXPECT_FALSE(error.isEmpty());
}

// The window keeps to the default database when Att.ini is no regular file;
// the command line is told why.
TEST(ReadConnectionSetting, RefusesAnAttIniThatIsNoRegularFile)
{
    QTemporaryDir dir;
    const QString appDir = QDir::toNativeSeparators(dir.path()) + QDir::separator();
    const QString ini = appDir + QStringLiteral("Att.ini");
    for (const bool pipe : {true, false}) {
        SCOPED_TRACE(pipe ? "named pipe" : "link to /dev/zero");
        // Both rounds use the same path, and neither mkfifo nor link replaces an existing name, so
        // the pipe of the first round must go. In that first round there is nothing to remove and
        // the false result does not matter.
        QFile::remove(ini);
        if (pipe) {
            ASSERT_EQ(::mkfifo(QFile::encodeName(ini).constData(), 0600), 0);
        } else {
            ASSERT_TRUE(QFile::link(QStringLiteral("/dev/zero"), ini));
        }
        const ConnectionSetting setting = loadConnectionSetting(appDir);
        const QString& error = setting.refused;
        EXPECT_TRUE(error.contains(ini)) << error.toStdString();
        EXPECT_TRUE(error.contains(QLatin1String(pipe ? "named pipe" : "character device"))) << error.toStdString();
        // The same folder loaded through the plain function gives the default string and no
        // reason.
        EXPECT_EQ(LoadConnectionSetting(appDir), defaultConnectionString(appDir));
    }
}

}  // namespace
}  // namespace att
