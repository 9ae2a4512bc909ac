#include "settings/connectionsetting.h"

#include "settings/inifile.h"
#include "settings/pwdcry.h"
#include "settings/settingfile.h"
#include "settings/settingconstants.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <algorithm>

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
    return loadConnectionSetting(appDir).connectionString;
}

ConnectionSetting loadConnectionSetting(const QString& appDir)
{
    ConnectionSetting setting;
    setting.iniPath = appDir + QStringLiteral("Att.ini");
    QByteArray text;
    QString why;
    // A missing or unreadable Att.ini means the default, as it always has.
    if (readSettingFile(setting.iniPath, &text, &why) == SettingFileRead::Refused) {
        setting.refused = QStringLiteral("cannot read the setting file %1: %2").arg(setting.iniPath, why);
        setting.connectionString = defaultConnectionString(appDir);
        return setting;
    }
    const QByteArray stored = iniValue(text, "System", "DBConnection", kMaxConnectionSettingChars);
    if (stored.isEmpty()) {
        setting.connectionString = defaultConnectionString(appDir);
        return setting;
    }
    setting.fromIni = true;
    const QByteArray decoded = Pwdcry::DecodeSetting(stored, kSettingKey);
    setting.connectionString = QString::fromLocal8Bit(decoded);

    // The scrambling writes capital letters only, and a connection string is
    // text with a '='; anything else was typed in as it stands or scrambled
    // with other numbers, and would only meet the parser's puzzling message.
    const bool scrambled = std::all_of(stored.begin(), stored.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
    const bool printable = std::none_of(decoded.begin(), decoded.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
    if (!scrambled)
        setting.problem = QStringLiteral("the DBConnection value is not a scrambled setting; make one with "
                                         "logimport --encode-setting");
    else if (!printable || !decoded.contains('='))
        setting.problem = QStringLiteral("the DBConnection value does not unscramble to a connection string (was it "
                                         "made by a build with other setting numbers?); make one with "
                                         "logimport --encode-setting");
    return setting;
}

QString encodeConnectionSetting(const QString& connectionString)
{
    return QString::fromLatin1(Pwdcry::EncodeSetting(connectionString.toLocal8Bit(), kSettingKey));
}

}  // namespace att
