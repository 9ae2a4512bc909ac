#pragma once

#include "tests/common/testdatabase.h"

#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>

// The test program defines ATT_SOURCE_DIR, where store/schema/ is.
namespace att::test {

// An SQLite attendance database that the program reaches through ODBC:
// unixODBC's driver manager with the SQLite ODBC driver registered under the
// name kOdbcDriver (Debian packages unixodbc and libsqliteodbc). The program
// creates no tables over ODBC, so they come from store/schema/sqlite.sql, run
// whole through SQLite's own interface, as a site would with the sqlite3
// shell. A side connection arranges and inspects rows, as TestDatabase's does.
class OdbcDatabase {
public:
    static constexpr char kOdbcDriver[] = "SQLite3";

    // Why the ODBC path cannot be run here, or empty when it can: Qt's ODBC
    // driver must be installed, and the driver manager must find kOdbcDriver.
    static QString unavailableReason()
    {
        if (!QSqlDatabase::isDriverAvailable(QStringLiteral("QODBC")))
            return QStringLiteral("the Qt SQL driver QODBC is not installed (Debian package libqt6sql6-odbc)");
        QTemporaryDir dir;
        const QString name = nextConnectionName();
        QString error;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QODBC"), name);
            db.setDatabaseName(connectionStringFor(dir.filePath(QStringLiteral("probe.db"))));
            if (!db.open())
                error = QStringLiteral("unixODBC does not open its driver %1 (Debian packages unixodbc and "
                                       "libsqliteodbc): %2")
                            .arg(QLatin1String(kOdbcDriver), db.lastError().text());
            db.close();
        }
        QSqlDatabase::removeDatabase(name);
        return error;
    }

    // The connection string for the SQLite file `path`. The driver enforces
    // foreign keys only when asked (FKSupport), as an Access database
    // enforces its relationships.
    static QString connectionStringFor(const QString& path)
    {
        return QStringLiteral("Driver=%1;Database=%2;FKSupport=1").arg(QLatin1String(kOdbcDriver), path);
    }

    OdbcDatabase()
    {
        QFile script(QStringLiteral(ATT_SOURCE_DIR "/store/schema/sqlite.sql"));
        if (!script.open(QIODevice::ReadOnly)) {
            ADD_FAILURE() << "cannot read " << script.fileName().toStdString();
            return;
        }
        const QByteArray statements = script.readAll();
        sqlite3* db = nullptr;
        const int opened = sqlite3_open_v2(QFile::encodeName(m_file.path()).constData(), &db,
                                           SQLITE_OPEN_READWRITE, nullptr);
        char* message = nullptr;
        if (opened != SQLITE_OK || sqlite3_exec(db, statements.constData(), nullptr, nullptr, &message) != SQLITE_OK)
            ADD_FAILURE() << "cannot create the tables in " << m_file.path().toStdString() << ": "
                          << (message ? message : sqlite3_errmsg(db));
        sqlite3_free(message);
        sqlite3_close(db);
    }

    QString path() const { return m_file.path(); }
    QString dir() const { return m_file.dir(); }
    QString connectionString() const { return connectionStringFor(m_file.path()); }

    void exec(const QString& sql) { m_file.exec(sql); }
    // The rows of a query, each row's columns joined by '|'.
    QStringList rows(const QString& sql) { return m_file.rows(sql); }
    int count(const QString& table) { return m_file.count(table); }
    bool hasTable(const QString& table) { return m_file.hasTable(table); }
    QString writeFile(const QString& name, const QByteArray& text) { return m_file.writeFile(name, text); }

private:
    static QString nextConnectionName()
    {
        static std::atomic<int> counter{0};
        return QStringLiteral("odbc-probe-%1").arg(++counter);
    }

    TestDatabase m_file{false};  // an empty file, with the side connection
};

}  // namespace att::test
