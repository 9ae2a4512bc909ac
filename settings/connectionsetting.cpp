#include "connectionsetting.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace att {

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
    return defaultConnectionString(appDir);
}

}  // namespace att
