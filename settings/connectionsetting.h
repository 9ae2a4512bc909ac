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

// The same, except that an Att.ini that readSettingFile() refuses (a named
// pipe, a device, a directory, a file too large) is an error: false, with
// `error` naming the file and why, and `connectionString` untouched.
bool readConnectionSetting(const QString& appDir, QString* connectionString, QString* error);

// What to put under DBConnection in section System of Att.ini so that
// LoadConnectionSetting gives `connectionString` back.
QString encodeConnectionSetting(const QString& connectionString);

}  // namespace att
