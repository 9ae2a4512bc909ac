#include "settings/connectionsetting.h"

#include "settings/inifile.h"
#include "settings/pwdcry.h"
#include "settings/settingfile.h"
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
    QString connectionString;
    QString error;
    if (!readConnectionSetting(appDir, &connectionString, &error))
        return defaultConnectionString(appDir);
    return connectionString;
}

bool readConnectionSetting(const QString& appDir, QString* connectionString, QString* error)
{
    const QString path = appDir + QStringLiteral("Att.ini");
    QByteArray text;
    QString why;
    // A missing or unreadable Att.ini means the default, as it always has.
    if (readSettingFile(path, &text, &why) == SettingFileRead::Refused) {
        *error = QStringLiteral("cannot read the setting file %1: %2").arg(path, why);
        return false;
    }
    const QByteArray stored = iniValue(text, "System", "DBConnection", kMaxConnectionSettingChars);
    *connectionString = stored.isEmpty() ? defaultConnectionString(appDir)
                                         : QString::fromLocal8Bit(Pwdcry::DecodeSetting(stored, kSettingKey));
    return true;
}

QString encodeConnectionSetting(const QString& connectionString)
{
    return QString::fromLatin1(Pwdcry::EncodeSetting(connectionString.toLocal8Bit(), kSettingKey));
}

}  // namespace att
