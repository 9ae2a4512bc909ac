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
QString LoadConnectionSetting(const QString& appDir);

}  // namespace att
