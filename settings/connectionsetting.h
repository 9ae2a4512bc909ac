#pragma once

#include <QString>

namespace att {

// The directory of the program file at `programFilePath`, ending in the
// platform's separator; a program in a root directory gets no doubled separator.
QString appDirFromProgramPath(const QString& programFilePath);

// AppDir of the running program.
QString applicationAppDir();

// "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=" + appDir + "DB" + separator + "Tallybook.mdb"
QString defaultConnectionString(const QString& appDir);

// The connection string in force: the unscrambled DBConnection value of section
// System in appDir + "Att.ini", or the default when there is no such value.
// Never writes Att.ini and never fails: a missing or unreadable file is the default.
QString LoadConnectionSetting(const QString& appDir);

// The connection setting of appDir + "Att.ini", and what is wrong with it.
struct ConnectionSetting {
    QString connectionString;  // as LoadConnectionSetting() gives it
    QString iniPath;           // appDir + "Att.ini"
    bool fromIni = false;      // false: no DBConnection value, the default
    // Why the DBConnection value gives no connection string: it is not a
    // scrambled setting, or unscrambles to no key=value text (scrambled by a
    // build with other setting numbers). Empty when the value looks right.
    QString problem;
    // Why Att.ini was not read at all (readSettingFile() refused it: a named
    // pipe, a device, a directory, a file too large); the connection string is
    // then the default. Empty when it was read or is missing.
    QString refused;
};
ConnectionSetting loadConnectionSetting(const QString& appDir);

// What to put under DBConnection in section System of Att.ini so that
// LoadConnectionSetting gives `connectionString` back.
QString encodeConnectionSetting(const QString& connectionString);

}  // namespace att
