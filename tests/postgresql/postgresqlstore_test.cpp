#include "import/importrun.h"
#include "store/attendancestore.h"
#include "store/connectiontarget.h"
#include "tests/common/postgresqldatabase.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

#include <gtest/gtest.h>

namespace att {
namespace {

using test::PostgreSqlTest;

const QByteArray kWorked = "A5 00 00 30 39 C0 00 00 00 01 00 00 00 30 39 0C 3B 8E 20 00 01 00 00 02\n";
const QString kWorkedRecord =
    QStringLiteral("Userid:12345, Checktime:06-07-04 08:13:20, Checktype:1, Sensorid:12345, WorkType:2, AttFlag:0");

// Checkinout as text, check time in the form the SQLite store keeps.
const QString kSelectCheckinout = QStringLiteral(
    "select Logid, Userid, to_char(Checktime, 'YYYY-MM-DD HH24:MI:SS'), Checktype, Sensorid, WorkType, AttFlag, "
    "OpenDoorFlag from Checkinout order by Logid");

class RecordingObserver : public ImportObserver {
public:
    void clearMessages() override { messages.clear(); }
    void appendMessage(const QString& line) override { messages << line; }
    void setProgress(int) override {}
    void setSummary(const QString& text) override { summary = text; }
    void setBusy(bool) override {}
    bool stopRequested() override { return false; }

    QStringList messages;
    QString summary;
};

class PostgreSqlImport : public PostgreSqlTest {
protected:
    // The store's session ends before its database is dropped.
    void TearDown() override
    {
        store.Disconnect();
        PostgreSqlTest::TearDown();
    }

    RunReport import(const QByteArray& log)
    {
        const QString path = writeFile(QStringLiteral("log%1.txt").arg(++m_files), log);
        ImportRun run(store, observer);
        return run.run(db().connectionString(), path);
    }

    AttendanceStore store;
    RecordingObserver observer;

private:
    int m_files = 0;
};

TEST_F(PostgreSqlImport, WorkedExampleImportsOnceThenRepeats)
{
    db().createSchema();
    RunReport report = import(kWorked);
    ASSERT_EQ(report.outcome, RunOutcome::Completed) << report.error.toStdString();
    EXPECT_EQ(observer.summary, QStringLiteral("Records number:1 ; Success:1"));
    EXPECT_TRUE(observer.messages.isEmpty()) << observer.messages.join(u'\n').toStdString();
    EXPECT_EQ(db().rows(kSelectCheckinout),
              QStringList{QStringLiteral("1|12345|2006-07-04 08:13:20|1|12345|2|0|false")});
    EXPECT_EQ(db().rows(QStringLiteral("select Statusid, StatusChar, StatusText from Status where Statusid in (0, 1, "
                                       "15) order by Statusid")),
              (QStringList{QStringLiteral("0|0|In"), QStringLiteral("1|1|Out"), QStringLiteral("15|15|15")}));
    EXPECT_EQ(db().count(QStringLiteral("Status")), 16);

    report = import(kWorked);
    ASSERT_EQ(report.outcome, RunOutcome::Completed) << report.error.toStdString();
    EXPECT_EQ(observer.summary, QStringLiteral("Records number:1 ; Success:0"));
    EXPECT_EQ(observer.messages, QStringList{QStringLiteral("Repeat Record, ") + kWorkedRecord});
    EXPECT_EQ(db().count(QStringLiteral("Checkinout")), 1);
}

TEST_F(PostgreSqlImport, UserIdsBeyondThirtyTwoBitsAndTheHighestDeviceId)
{
    db().createSchema();
    db().exec(QStringLiteral("insert into FingerClient (Clientid, ClientName, RecStatus, Clientnumber) "
                             "values (4294967295, 'gate', 0, 'G-1')"));
    // User 1000000000000 from device 0xFFFFFFFF, at the worked example's time.
    const RunReport report =
        import("A5 FF FF FF FF C0 00 00 00 01 E8 D4 A5 10 00 0C 3B 8E 20 00 01 00 00 02\n");
    ASSERT_EQ(report.outcome, RunOutcome::Completed) << report.error.toStdString();
    EXPECT_EQ(observer.summary, QStringLiteral("Records number:1 ; Success:1"));
    EXPECT_EQ(db().rows(kSelectCheckinout),
              QStringList{QStringLiteral("1|1000000000000|2006-07-04 08:13:20|1|G-1|2|128|false")});
}

TEST_F(PostgreSqlImport, RepeatsInOnePacketAndARefusedCheckType)
{
    db().createSchema();
    // User 7 twice at one time, then user 8 with check type 0x14, which no Status row holds.
    const RunReport report = import("A5 00 00 30 39 C0 00 00 00 03 "
                                    "00 00 00 00 07 0C 3B 8E 20 00 01 00 00 00 "
                                    "00 00 00 00 07 0C 3B 8E 20 00 01 00 00 00 "
                                    "00 00 00 00 08 0C 3B 8E 20 00 14 00 00 00\n");
    ASSERT_EQ(report.outcome, RunOutcome::Completed) << report.error.toStdString();
    EXPECT_EQ(observer.summary, QStringLiteral("Records number:3 ; Success:1"));
    ASSERT_EQ(observer.messages.size(), 2) << observer.messages.join(u'\n').toStdString();
    EXPECT_TRUE(observer.messages[0].startsWith(QStringLiteral("Repeat Record, Userid:7, ")));
    EXPECT_EQ(observer.messages[1],
              QStringLiteral("Error Checktype, Userid:8, Checktime:06-07-04 08:13:20, Checktype:20, Sensorid:12345, "
                             "WorkType:0, AttFlag:0"));
    EXPECT_EQ(db().rows(QStringLiteral("select Userid from Checkinout")), QStringList{QStringLiteral("7")});
}

using PostgreSqlSchema = PostgreSqlTest;

TEST_F(PostgreSqlSchema, NumbersRowsAndRefusesWhatTheTablesForbid)
{
    db().createSchema();
    for (int n = 0; n <= 15; ++n)
        db().exec(QStringLiteral("insert into Status values (%1, %1, '%1')").arg(n));
    const QString insert = QStringLiteral("insert into Checkinout (Userid, Checktime, Checktype, Sensorid, WorkType, "
                                          "AttFlag, OpenDoorFlag) values (%1, '%2', %3, 's', 0, 0, false)");
    db().exec(insert.arg(QStringLiteral("1099511627775"), QStringLiteral("2006-07-04 08:13:20")).arg(1));
    db().exec(insert.arg(QStringLiteral("1099511627775"), QStringLiteral("2006-07-04 08:13:21")).arg(1));
    EXPECT_EQ(db().rows(QStringLiteral("select Logid, Userid from Checkinout order by Logid")),
              (QStringList{QStringLiteral("1|1099511627775"), QStringLiteral("2|1099511627775")}));

    const struct {
        const char* name;
        QString sql;
        const char* errorPart;
    } refused[] = {
        {"the same user at the same time",
         insert.arg(QStringLiteral("1099511627775"), QStringLiteral("2006-07-04 08:13:20")).arg(0), "duplicate key"},
        {"a check type without a Status row", insert.arg(QStringLiteral("5"), QStringLiteral("2006-07-04 08:13:20")).arg(16),
         "foreign key"},
        {"no check time",
         QStringLiteral("insert into Checkinout (Userid, Checktype) values (5, 1)"), "null value"},
    };
    for (const auto& c : refused) {
        QString error;
        EXPECT_FALSE(db().tryExec(c.sql, &error)) << c.name;
        EXPECT_TRUE(error.contains(QLatin1String(c.errorPart))) << c.name << ": " << error.toStdString();
    }
    EXPECT_EQ(db().count(QStringLiteral("Checkinout")), 2);
}

using PostgreSqlStore = PostgreSqlTest;

TEST_F(PostgreSqlStore, ConnectOpensTheNamedDatabase)
{
    AttendanceStore store;
    const StoreError error = store.Connect(db().connectionString());
    ASSERT_TRUE(error.ok()) << error.message().toStdString();
    EXPECT_TRUE(store.isConnected());
    EXPECT_EQ(db().rows(QStringLiteral("select count(*) from pg_stat_activity "
                                       "where datname = current_database() and pid <> pg_backend_pid()")),
              QStringList{QStringLiteral("1")});
}

TEST_F(PostgreSqlStore, ConnectFailuresNameTheDatabaseNeverThePassword)
{
    const QString password = QStringLiteral("Wr0ng-S3cret");
    const struct {
        const char* name;
        QMap<QString, QString> changes;
        QString detailPart;
    } cases[] = {
        {"wrong password", {{"password", password}}, "password authentication failed"},
        {"unknown database", {{"database", "att_no_such_database"}}, "does not exist"},
    };
    QMap<QString, QString> server;
    ASSERT_TRUE(parseConnectionString(db().connectionString(), &server));
    const QString serverPassword = server.value(QStringLiteral("password"));
    ASSERT_FALSE(serverPassword.isEmpty());
    for (const auto& c : cases) {
        AttendanceStore store;
        const StoreError error = store.Connect(db().connectionString(c.changes));
        ASSERT_FALSE(error.ok()) << c.name;
        EXPECT_EQ(error.kind(), StoreError::Kind::ConnectionFailed) << c.name;
        EXPECT_TRUE(error.message().startsWith(QStringLiteral("PostgreSQL database "))) << error.message().toStdString();
        EXPECT_TRUE(error.message().contains(c.detailPart)) << c.name << ": " << error.message().toStdString();
        EXPECT_FALSE(error.message().contains(password)) << error.message().toStdString();
        EXPECT_FALSE(error.message().contains(serverPassword)) << error.message().toStdString();
        EXPECT_FALSE(store.isConnected());
    }
}

// Opens the driver as the store would with `connectionString`, connect
// options included; on success `applicationName` gets the server's view of it.
bool openWithOptions(const QString& connectionString, QString* applicationName, QString* error)
{
    ConnectionTarget target;
    if (const StoreError resolved = resolveConnection(connectionString, &target); !resolved.ok()) {
        *error = resolved.message();
        return false;
    }
    const QString name = QStringLiteral("connect-options-test");
    bool opened = false;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
        db.setHostName(target.host);
        db.setPort(target.port);
        db.setDatabaseName(target.databaseName);
        db.setUserName(target.user);
        db.setPassword(target.password);
        db.setConnectOptions(target.connectOptions);
        opened = db.open();
        if (opened) {
            QSqlQuery query(db);
            if (query.exec(QStringLiteral("select current_setting('application_name')")) && query.next())
                *applicationName = query.value(0).toString();
        } else {
            *error = db.lastError().text();
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return opened;
}

TEST_F(PostgreSqlStore, ConnectOptionsReachLibpqIntact)
{
    // The server has no SSL: an sslmode=require that got through would fail the connection.
    const struct {
        const char* name;
        QString applicationName;
    } cases[] = {
        {"plain", "att importer 2"},
        {"a quote trying to add a key", "x' sslmode='require"},
        {"backslashes and a quote", "a\\' sslmode=require \\"},
    };
    for (const auto& c : cases) {
        QString seen;
        QString error;
        ASSERT_TRUE(openWithOptions(db().connectionString({{"application_name", c.applicationName}}), &seen, &error))
            << c.name << ": " << error.toStdString();
        EXPECT_EQ(seen, c.applicationName) << c.name;
    }

    QString seen;
    QString error;
    EXPECT_FALSE(openWithOptions(db().connectionString({{"sslmode", "require"}}), &seen, &error));
    EXPECT_TRUE(error.contains(QStringLiteral("SSL"))) << error.toStdString();
}

TEST_F(PostgreSqlStore, ConnectHandsLibpqKeysToTheDriver)
{
    AttendanceStore store;
    // The server has no SSL.
    const StoreError error = store.Connect(db().connectionString({{"sslmode", "require"}}));
    ASSERT_FALSE(error.ok()) << "sslmode=require was dropped";
    EXPECT_EQ(error.kind(), StoreError::Kind::ConnectionFailed);
    EXPECT_TRUE(error.message().contains(QStringLiteral("SSL"))) << error.message().toStdString();
    EXPECT_TRUE(store.Connect(db().connectionString({{"sslmode", "disable"}, {"connect_timeout", "5"}})).ok());
}

TEST_F(PostgreSqlStore, ConnectFailureNeverEchoesAPasswordJoinedToTheDatabaseName)
{
    AttendanceStore store;
    // A ';' left out: the server echoes the whole database name in its refusal.
    const StoreError error = store.Connect(db().connectionString({{"database", "att_no_such_database Pwd=S3cret"}}));
    ASSERT_FALSE(error.ok());
    EXPECT_TRUE(error.message().contains(QStringLiteral("FATAL: database \"att_no_such_database Pwd=")))
        << error.message().toStdString();
    EXPECT_FALSE(error.message().contains(QStringLiteral("S3cret"))) << error.message().toStdString();
}

}  // namespace
}  // namespace att
