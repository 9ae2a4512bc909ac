/*
 * Gives a test an SQLite file that lives as long as the object. The constructor makes the file,
 * with the attendance tables or empty, and opens a named side connection to it; exec(), rows(),
 * count() and hasTable() look that connection up by name, while the code under test connects on
 * its own through connectionString().
 */
#pragma once

#include "store/attendancestore.h"

#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariant>

#include <gtest/gtest.h>

#include <atomic>

namespace att::test {

// A real SQLite attendance database in a temporary folder, with a side
// connection for arranging and inspecting rows.
class TestDatabase {
public:
    explicit TestDatabase(bool withSchema = true)
    {
        // Set first, because connectionString() is built from it. Checks here are EXPECT, as
        // ASSERT cannot be used in a constructor.
        m_path = m_dir.filePath(QStringLiteral("attendance.db"));
        if (withSchema) {
            const StoreError error = AttendanceStore::createSchema(connectionString());
            EXPECT_TRUE(error.ok()) << error.message().toStdString();
        } else {
            QFile file(m_path);
            EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        }
        // Numbers the connections, since addDatabase() replaces a connection that already has the
        // same name.
        static std::atomic<int> counter{0};
        m_name = QStringLiteral("test-side-%1").arg(++counter);
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_name);
        db.setDatabaseName(m_path);
        EXPECT_TRUE(db.open());
    }

    ~TestDatabase()
    {
        // This handle is gone at the end of the statement, as removeDatabase() needs; `false`
        // keeps a closed connection from being reopened.
        QSqlDatabase::database(m_name, false).close();
        QSqlDatabase::removeDatabase(m_name);
    }

    QString path() const { return m_path; }
    QString dir() const { return m_dir.path(); }
    QString connectionString() const { return QStringLiteral("Provider=SQLite;Data Source=") + m_path; }

    void exec(const QString& sql)
    {
        QSqlQuery query(QSqlDatabase::database(m_name));
        ASSERT_TRUE(query.exec(sql)) << sql.toStdString() << ": " << query.lastError().text().toStdString();
    }

    // The rows of a query, each row's columns joined by '|'.
    QStringList rows(const QString& sql)
    {
        QSqlQuery query(QSqlDatabase::database(m_name));
        QStringList result;
        if (!query.exec(sql)) {
            ADD_FAILURE() << sql.toStdString() << ": " << query.lastError().text().toStdString();
            return result;
        }
        while (query.next()) {
            QStringList columns;
            // NULL and empty text both come out as an empty column; a query must use coalesce to
            // tell them apart.
            for (int i = 0; i < query.record().count(); ++i)
                columns << query.value(i).toString();
            result << columns.join(u'|');
        }
        return result;
    }

    // A failed query gives no rows, so this returns 0 besides the failure that rows() reports.
    int count(const QString& table) { return rows(QStringLiteral("select count(*) from ") + table).value(0).toInt(); }

    bool hasTable(const QString& table)
    {
        QSqlQuery query(QSqlDatabase::database(m_name));
        // The name matches in any ASCII case, as SQLite's own table names do.
        query.prepare(QStringLiteral("select 1 from sqlite_master where type = 'table' and name = ? collate nocase"));
        query.addBindValue(table);
        EXPECT_TRUE(query.exec()) << query.lastError().text().toStdString();
        return query.next();
    }

    // Writes `text` to a file in the temporary folder and returns its path.
    QString writeFile(const QString& name, const QByteArray& text)
    {
        const QString path = m_dir.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
        return path;
    }

private:
    QTemporaryDir m_dir;
    QString m_path;
    QString m_name;
};

}  // namespace att::test
