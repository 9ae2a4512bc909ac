#include "store/connectiontarget.h"
#include "tests/common/testdatabase.h"

#include <gtest/gtest.h>

namespace att {
namespace {

TEST(ParseConnectionString, SplitsPairs)
{
    const struct {
        const char* text;
        bool ok;
        QMap<QString, QString> pairs;
    } cases[] = {
        {"Provider=SQLite;Data Source=/a/b.db", true,
         {{"provider", "SQLite"}, {"data source", "/a/b.db"}}},
        {"  PROVIDER = x ; ;Data Source =  y  ;", true, {{"provider", "x"}, {"data source", "y"}}},
        {"Data Source=\"C:\\a;b.mdb\";Provider='p;q'", true, {{"data source", "C:\\a;b.mdb"}, {"provider", "p;q"}}},
        {"Password=\"a\"\"b\"", true, {{"password", "a\"b"}}},
        {"", true, {}},
        {"just text", false, {}},
        {"=value", false, {}},
        {"Data Source=\"unterminated", false, {}},
        {"Data Source=\"a\"b", false, {}},
    };
    for (const auto& c : cases) {
        QMap<QString, QString> pairs;
        EXPECT_EQ(parseConnectionString(QString::fromLatin1(c.text), &pairs), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(pairs, c.pairs) << c.text;
        }
    }
}

TEST(ResolveConnection, MapsProvidersToEngines)
{
    test::TestDatabase db;
    const QString sqlitePath = db.path();
    const QString notSqlite = db.writeFile(QStringLiteral("access.mdb"), "Standard Jet DB");
    const struct {
        QString text;
        bool ok;
        Engine engine;
        QString databaseName;
        QString messagePart;  // of the error or the description
    } cases[] = {
        {"Provider=SQLite;Data Source=" + sqlitePath, true, Engine::Sqlite, sqlitePath, "SQLite database"},
        {"Provider=Microsoft.Jet.OLEDB.4.0;Data Source=" + sqlitePath, true, Engine::Sqlite, sqlitePath, sqlitePath},
        {"Provider=Microsoft.ACE.OLEDB.12.0;Data Source=" + sqlitePath, true, Engine::Sqlite, sqlitePath, sqlitePath},
        {"Provider=Microsoft.Jet.OLEDB.4.0;Data Source=" + notSqlite, false, Engine::Sqlite, {},
         "no driver for Access files is available on this machine"},
        {"Provider=SQLite;Data Source=" + db.dir() + "/missing.db", false, Engine::Sqlite, {}, "not found"},
        {"Provider=SQLite", false, Engine::Sqlite, {}, "no Data Source"},
        {"Provider=PostgreSQL;Host=db1;Port=5433;Database=att;User ID=clerk;Password=s3cret", true,
         Engine::PostgreSql, "att", "PostgreSQL database att on db1"},
        {"Provider=PostgreSQL;Server=db1;Initial Catalog=att;Port=http", false, Engine::PostgreSql, {}, "Port"},
        {"DSN=attendance;UID=clerk;PWD=s3cret", true, Engine::Odbc, "DSN=attendance;UID=clerk;PWD=s3cret",
         "ODBC data source attendance"},
        {"Provider=MSDASQL;Driver={Some Driver};PWD=s3cret", true, Engine::Odbc,
         "Provider=MSDASQL;Driver={Some Driver};PWD=s3cret", "ODBC driver {Some Driver}"},
        {"Provider=Other.Provider.1;Data Source=x;Password=s3cret", false, Engine::Sqlite, {},
         "provider Other.Provider.1 is not supported"},
        {"Data Source=x", false, Engine::Sqlite, {}, "no Provider"},
        {"\x01\x7f garbage", false, Engine::Sqlite, {}, "not of the form"},
        {"Provider=\x01\nX", false, Engine::Sqlite, {}, "provider ??X is not supported"},
    };
    for (const auto& c : cases) {
        ConnectionTarget target;
        const StoreError error = resolveConnection(c.text, &target);
        ASSERT_EQ(error.ok(), c.ok) << c.text.toStdString() << ": " << error.message().toStdString();
        const QString message = c.ok ? target.description : error.message();
        EXPECT_TRUE(message.contains(c.messagePart)) << c.text.toStdString() << ": " << message.toStdString();
        EXPECT_FALSE(message.contains(QStringLiteral("s3cret"))) << message.toStdString();
        if (c.ok) {
            EXPECT_EQ(target.engine, c.engine) << c.text.toStdString();
            EXPECT_EQ(target.databaseName, c.databaseName) << c.text.toStdString();
        }
    }
}

TEST(ResolveConnection, PostgreSqlFieldsAndAliases)
{
    ConnectionTarget target;
    ASSERT_TRUE(resolveConnection(QStringLiteral("provider=postgresql; server = h ; initial catalog=d; "
                                                 "username=u; password='p;w'"),
                                  &target)
                    .ok());
    EXPECT_EQ(target.host, QStringLiteral("h"));
    EXPECT_EQ(target.databaseName, QStringLiteral("d"));
    EXPECT_EQ(target.user, QStringLiteral("u"));
    EXPECT_EQ(target.password, QStringLiteral("p;w"));
    EXPECT_EQ(target.port, -1);
}

}  // namespace
}  // namespace att
