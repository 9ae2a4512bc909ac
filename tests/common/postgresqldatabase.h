#pragma once

#include <QMap>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace att::test {

// Names the PostgreSQL server for the tests: a connection string of our form
// whose Database is one to connect to while creating and dropping others.
// scripts/pg-test-server.sh sets it.
inline constexpr char kPostgreSqlServerVariable[] = "ATT_TEST_POSTGRESQL";

// The schema's unique index on the pair replaced by a plain one led by
// Userid, as a site's own database may have it.
inline constexpr char kPlainIndexInstead[] =
    "drop index Checkinout_Checktime_Userid; "
    "create index Checkinout_Userid_Checktime on Checkinout (Userid, Checktime)";

// A new, empty database on the test server, for one test. The constructor
// creates it and the destructor drops it, ending any session still on it. Its
// name is unique to the process and the test, so test programs can run side by
// side. A side connection of its own arranges and inspects rows. Check error()
// before use.
class PostgreSqlDatabase {
public:
    // Why the server cannot be used here, or empty when it can.
    static QString unavailableReason();

    // `label` goes into the database name (made safe for it). The server is
    // `server`, a connection string of ATT_TEST_POSTGRESQL's form, or when
    // that is empty the one ATT_TEST_POSTGRESQL names.
    explicit PostgreSqlDatabase(const QString& label, const QString& server = {});
    ~PostgreSqlDatabase();
    PostgreSqlDatabase(const PostgreSqlDatabase&) = delete;
    PostgreSqlDatabase& operator=(const PostgreSqlDatabase&) = delete;

    // Empty when the database is ready; otherwise what failed.
    const QString& error() const { return m_error; }
    const QString& name() const { return m_name; }

    // The server's connection string naming this database. `changes` sets
    // keys (lower case, as parsed); a null value removes the key.
    QString connectionString(const QMap<QString, QString>& changes = {}) const;

    // Creates the tables from store/schema/postgresql.sql, as the build holds it.
    void createSchema();

    // Opens the side connection anew, after the server went away and came back.
    void reconnect();

    void exec(const QString& sql);
    // Whether `sql` succeeds; on failure `error` gets the server's message.
    bool tryExec(const QString& sql, QString* error = nullptr);
    // The rows of a query, each row's columns joined by '|'.
    QStringList rows(const QString& sql);
    int count(const QString& table);
    // Whether the unqualified name `table` names a table, as a statement finds it.
    bool hasTable(const QString& table);

private:
    QString m_error;
    QString m_name;
    QString m_sideConnection;
    QMap<QString, QString> m_serverPairs;
};

// A role of its own for a test on `db`, with the rights `grants` gives it
// (%1 stands for its name); dropped again with what was granted to it.
class TestRole {
public:
    // Named after the database's unique start ("att_PID_N"), within the
    // server's length for names.
    TestRole(PostgreSqlDatabase& db, const QString& grants)
        : m_db(db), m_name(db.name().section(u'_', 0, 2) + QStringLiteral("_clerk"))
    {
        m_db.exec(QStringLiteral("create role %1 login password 'Clerk-S3cret'").arg(m_name));
        m_db.exec(grants.arg(m_name));
    }
    ~TestRole()
    {
        m_db.exec(QStringLiteral("drop owned by %1").arg(m_name));
        m_db.exec(QStringLiteral("drop role %1").arg(m_name));
    }
    TestRole(const TestRole&) = delete;
    TestRole& operator=(const TestRole&) = delete;

    QString connectionString() const
    {
        return m_db.connectionString(
            {{QStringLiteral("user id"), m_name}, {QStringLiteral("password"), QStringLiteral("Clerk-S3cret")}});
    }

private:
    PostgreSqlDatabase& m_db;
    QString m_name;
};

// Fixture for tests that need the server. Without one they are skipped with
// the reason, except under CI (CI=true), where that is a failure: CI must run
// them.
class PostgreSqlTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    PostgreSqlDatabase& db() { return *m_db; }
    // Writes `text` to a file in a temporary folder and returns its path.
    QString writeFile(const QString& name, const QByteArray& text);

private:
    std::unique_ptr<PostgreSqlDatabase> m_db;
    QTemporaryDir m_dir;
};

}  // namespace att::test
