/*
 * Gives each test a throwaway PostgreSQL database and a connection for arranging and inspecting
 * its rows. Short-lived admin connections to the server's own database create and drop it, while
 * one side connection, found by its registered name at each use, runs the test's SQL. Settings
 * travel from a parsed connection string through a map, where the database name is swapped in,
 * back to a string that the store's own resolver splits up again. The fixture builds the database
 * before the test body and drops it afterwards, and turns a missing server into a skip or, under
 * CI, a failure.
 */
#include "tests/common/postgresqldatabase.h"

#include "store/attendancestore.h"
#include "store/connectiontarget.h"

#include <QCoreApplication>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QVariant>

#include <atomic>

namespace att::test {

namespace {

const QString kDriver = QStringLiteral("QPSQL");

QString nextConnectionName(const char* role)
{
    // Qt registers connections by name for the whole process, so a shared counter keeps them
    // apart: the first database in a process gets side connection 1 and then admin connection 2.
    static std::atomic<int> counter{0};
    return QStringLiteral("test-postgresql-%1-%2").arg(QLatin1String(role)).arg(++counter);
}

QString errorText(const QSqlError& error)
{
    // The server's own message is preferred; the general text stands in when there is none. Line
    // breaks are collapsed so that the result fits on one line.
    const QString text = error.databaseText().trimmed();
    return (text.isEmpty() ? error.text() : text).simplified();
}

// Every value quoted, so that any value comes back unchanged from parsing.
QString joinPairs(const QMap<QString, QString>& pairs)
{
    QStringList parts;
    for (auto it = pairs.constBegin(); it != pairs.constEnd(); ++it) {
        QString value = it.value();
        // A quote inside a value is doubled, so a"b is written as "a""b" and does not end the
        // value early.
        value.replace(u'"', QStringLiteral("\"\""));
        parts << it.key() + QStringLiteral("=\"") + value + u'"';
    }
    return parts.join(u';');
}

// The name of a new database: the process id and a counter make it unique,
// the label says whose it is. Lower case letters, digits and '_' only.
QString uniqueName(const QString& label)
{
    // For example, label Suite_Case in process 1234 gives att_1234_1_suite_case. The unique parts
    // come first, so cutting to the limit loses only the label's tail, and TestRole can take its
    // prefix from the first three parts.
    static std::atomic<int> counter{0};
    QString safe;
    // Non-ASCII letters become '_' too, so one character is one byte and 63 characters meet a
    // limit counted in bytes.
    for (const QChar c : label.toLower())
        safe += (c.unicode() < 128 && c.isLetterOrNumber()) ? c : u'_';
    return QStringLiteral("att_%1_%2_%3")
        .arg(QCoreApplication::applicationPid())
        .arg(++counter)
        .arg(safe)
        .left(63);  // the server's limit for a name
}

// A connection of its own to the database that `connectionString` names,
// registered under `connectionName`; the caller removes it.
bool openConnection(const QString& connectionName, const QString& connectionString, QString* error)
{
    ConnectionTarget target;
    if (const StoreError resolved = resolveConnection(connectionString, &target); !resolved.ok()) {
        *error = QStringLiteral("%1: %2").arg(QLatin1String(kPostgreSqlServerVariable), resolved.message());
        return false;
    }
    if (target.engine != Engine::PostgreSql) {
        *error = QStringLiteral("%1 does not name a PostgreSQL server").arg(QLatin1String(kPostgreSqlServerVariable));
        return false;
    }
    // From here on the name is registered even if opening fails, so the caller has to remove it
    // after a failure as well.
    QSqlDatabase db = QSqlDatabase::addDatabase(kDriver, connectionName);
    db.setHostName(target.host);
    db.setPort(target.port);
    db.setDatabaseName(target.databaseName);
    db.setUserName(target.user);
    db.setPassword(target.password);
    QStringList options;  // Qt's driver takes libpq's keys as "key='value';..."
    for (auto [key, value] : target.libpqOptions) {
        // Backslashes are escaped before quotes; the other way round, the backslash added for a
        // quote would itself be doubled. it's becomes it\'s.
        value.replace(u'\\', QStringLiteral("\\\\")).replace(u'\'', QStringLiteral("\\'"));
        options << key + QStringLiteral("='") + value + u'\'';
    }
    db.setConnectOptions(options.join(u';'));
    if (!db.open()) {
        *error = QStringLiteral("%1: %2").arg(target.description, maskSecrets(errorText(db.lastError())));
        return false;
    }
    return true;
}

void closeConnection(const QString& connectionName)
{
    {
        // The handle lives in a block of its own because removeDatabase expects no QSqlDatabase
        // still using the connection. A name that was never registered gives an invalid handle and
        // is passed over.
        QSqlDatabase db = QSqlDatabase::database(connectionName, false);
        if (db.isValid())
            db.close();
    }
    QSqlDatabase::removeDatabase(connectionName);
}

// Runs one statement on the server's own database, where databases are created
// and dropped.
bool onServer(const QMap<QString, QString>& serverPairs, const QString& sql, QString* error)
{
    const QString name = nextConnectionName("admin");
    bool ok = openConnection(name, joinPairs(serverPairs), error);
    if (ok) {
        // The query must be gone before closeConnection removes its connection, hence its scope
        // inside the if.
        QSqlQuery query(QSqlDatabase::database(name, false));
        ok = query.exec(sql);
        if (!ok)
            *error = errorText(query.lastError());
    }
    closeConnection(name);
    return ok;
}

bool underCi()
{
    const QString ci = qEnvironmentVariable("CI").toLower();
    return ci == u"true" || ci == u"1";
}

}  // namespace

QString PostgreSqlDatabase::unavailableReason()
{
    // Nothing is contacted here: a server that is named but unreachable shows up later, in error()
    // after construction.
    if (qEnvironmentVariableIsEmpty(kPostgreSqlServerVariable))
        return QStringLiteral("%1 is not set, so there is no PostgreSQL server to test against "
                              "(scripts/test.sh starts one)")
            .arg(QLatin1String(kPostgreSqlServerVariable));
    if (!QSqlDatabase::isDriverAvailable(kDriver))
        return QStringLiteral("the Qt SQL driver QPSQL is not installed");
    return {};
}

PostgreSqlDatabase::PostgreSqlDatabase(const QString& label, const QString& server)
    : m_name(uniqueName(label)), m_sideConnection(nextConnectionName("side"))
{
    if (!parseConnectionString(server.isEmpty() ? qEnvironmentVariable(kPostgreSqlServerVariable) : server,
                               &m_serverPairs)) {
        m_error = QStringLiteral("%1 is not a connection string").arg(QLatin1String(kPostgreSqlServerVariable));
        return;
    }
    // The name is made of safe characters only, so quoting it is enough.
    if (!onServer(m_serverPairs, QStringLiteral("CREATE DATABASE \"%1\" TEMPLATE template0").arg(m_name), &m_error)) {
        m_error = QStringLiteral("cannot create database %1: %2").arg(m_name, m_error);
        // An empty name tells the destructor that there is no database to drop.
        m_name.clear();
        return;
    }
    // If this fails, the name stays set, so the database just created is still dropped.
    openConnection(m_sideConnection, connectionString(), &m_error);
}

PostgreSqlDatabase::~PostgreSqlDatabase()
{
    // Comes before the early return, so the side connection is unregistered even when no database
    // was created.
    closeConnection(m_sideConnection);
    if (m_name.isEmpty())
        return;
    QString error;
    // FORCE ends the sessions of a store that a failed test left open.
    if (!onServer(m_serverPairs, QStringLiteral("DROP DATABASE IF EXISTS \"%1\" WITH (FORCE)").arg(m_name), &error))
        ADD_FAILURE() << "cannot drop database " << m_name.toStdString() << ": " << error.toStdString();
}

QString PostgreSqlDatabase::connectionString(const QMap<QString, QString>& changes) const
{
    QMap<QString, QString> pairs = m_serverPairs;
    // These keys could also name a database, so they go, leaving `database` as the one that
    // counts.
    pairs.remove(QStringLiteral("initial catalog"));
    pairs.remove(QStringLiteral("dbname"));
    pairs.insert(QStringLiteral("database"), m_name);
    for (auto it = changes.constBegin(); it != changes.constEnd(); ++it) {
        // Null and empty differ: QString() removes the key, while "" keeps it with an empty value.
        if (it.value().isNull())
            pairs.remove(it.key());
        else
            pairs.insert(it.key(), it.value());
    }
    return joinPairs(pairs);
}

void PostgreSqlDatabase::createSchema()
{
    const StoreError error = AttendanceStore::createSchema(connectionString());
    ASSERT_TRUE(error.ok()) << error.message().toStdString();
}

void PostgreSqlDatabase::reconnect()
{
    // The same name is used again, so the old registration has to go first; later queries then
    // find the new connection by that name.
    closeConnection(m_sideConnection);
    QString error;
    EXPECT_TRUE(openConnection(m_sideConnection, connectionString(), &error)) << error.toStdString();
}

void PostgreSqlDatabase::exec(const QString& sql)
{
    QString error;
    // A failed ASSERT returns from this function only; the calling test is marked failed but runs
    // on.
    ASSERT_TRUE(tryExec(sql, &error)) << sql.toStdString() << ": " << error.toStdString();
}

bool PostgreSqlDatabase::tryExec(const QString& sql, QString* error)
{
    QSqlQuery query(QSqlDatabase::database(m_sideConnection, false));
    if (query.exec(sql))
        return true;
    if (error)
        *error = errorText(query.lastError());
    return false;
}

QStringList PostgreSqlDatabase::rows(const QString& sql)
{
    QSqlQuery query(QSqlDatabase::database(m_sideConnection, false));
    QStringList result;
    if (!query.exec(sql)) {
        ADD_FAILURE() << sql.toStdString() << ": " << errorText(query.lastError()).toStdString();
        return result;
    }
    while (query.next()) {
        QStringList columns;
        // A null column becomes empty text, so (1, null, x) reads 1||x.
        for (int i = 0; i < query.record().count(); ++i)
            columns << query.value(i).toString();
        result << columns.join(u'|');
    }
    return result;
}

int PostgreSqlDatabase::count(const QString& table)
{
    // A failed query has already recorded a failure in rows(), and its empty list yields 0 here.
    return rows(QStringLiteral("select count(*) from ") + table).value(0).toInt();
}

bool PostgreSqlDatabase::hasTable(const QString& table)
{
    QSqlQuery query(QSqlDatabase::database(m_sideConnection, false));
    // to_regclass gives null for an unknown name instead of an error, and folds unquoted names to
    // lower case as a statement does.
    query.prepare(QStringLiteral("select to_regclass(?) is not null"));
    query.addBindValue(table);
    if (!query.exec() || !query.next()) {
        ADD_FAILURE() << "to_regclass: " << errorText(query.lastError()).toStdString();
        return false;
    }
    return query.value(0).toBool();
}

void PostgreSqlTest::SetUp()
{
    const QString reason = PostgreSqlDatabase::unavailableReason();
    if (!reason.isEmpty()) {
        if (underCi())
            FAIL() << reason.toStdString() << "; under CI the PostgreSQL tests must run, not be skipped";
        GTEST_SKIP() << reason.toStdString();
    }
    ASSERT_TRUE(m_dir.isValid());
    // Suite and test name form the label; a '/' from a parameterized test becomes '_' in
    // uniqueName.
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    m_db = std::make_unique<PostgreSqlDatabase>(QString::fromUtf8(info->test_suite_name()) + u'_' +
                                                QString::fromUtf8(info->name()));
    ASSERT_TRUE(m_db->error().isEmpty()) << m_db->error().toStdString();
}

void PostgreSqlTest::TearDown()
{
    // Runs after a skipped or failed SetUp too, where m_db may still be null and this does
    // nothing.
    m_db.reset();
}

QString PostgreSqlTest::writeFile(const QString& name, const QByteArray& text)
{
    const QString path = m_dir.filePath(name);
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.write(text);
    return path;
}

}  // namespace att::test
