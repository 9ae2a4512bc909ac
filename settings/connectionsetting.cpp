#include "settings/connectionsetting.h"

#include "settings/inifile.h"
#include "settings/pwdcry.h"
#include "settings/settingconstants.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace att {

namespace {

// The stored value is read into a buffer of 2048 characters, terminator included.
constexpr int kMaxConnectionSettingChars = 2047;

}  // namespace

QString appDirFromProgramPath(const QString& programFilePath)
{
    QString dir = QDir::toNativeSeparators(QFileInfo(programFilePath).absolutePath());
    if (!dir.endsWith(QDir::separator()))
        dir += QDir::separator();
    return dir;
}

QString applicationAppDir()
{
    return appDirFromProgramPath(QCoreApplication::applicationFilePath());
}

QString defaultConnectionString(const QString& appDir)
{
    return QStringLiteral("Provider=Microsoft.Jet.OLEDB.4.0;Data Source=") + appDir + QStringLiteral("DB") +
           QDir::separator() + QStringLiteral("Tallybook.mdb");
}

QString LoadConnectionSetting(const QString& appDir)
{
    const QByteArray stored = readIniValue(appDir + QStringLiteral("Att.ini"), "System", "DBConnection",
                                           kMaxConnectionSettingChars);
    if (stored.isEmpty())
        return defaultConnectionString(appDir);
    return QString::fromLocal8Bit(Pwdcry::DecodeSetting(stored, kSettingKey));
}

QString encodeConnectionSetting(const QString& connectionString)
{
    return QString::fromLatin1(Pwdcry::EncodeSetting(connectionString.toLocal8Bit(), kSettingKey));
}

}  // namespace att
