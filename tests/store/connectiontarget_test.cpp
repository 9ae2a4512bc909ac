/*
 * Table-driven tests for how a connection string becomes a connection target.
 * parseConnectionString splits the text into pairs, resolveConnection checks those settings and
 * fills a ConnectionTarget with an engine and its fields, and maskSecrets blanks passwords in
 * text. A refused string yields a StoreError whose message is compared by substring, so the
 * wording asserted here is part of the contract. The resolver tests also look for the sample
 * password in descriptions and errors, since both are treated as text a user may see. SQLite and
 * Access rows need real files, which a TestDatabase local to the test supplies.
 */
#include "store/connectiontarget.h"
#include "tests/common/testdatabase.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace att {
namespace {

// Blanks around keys and unquoted values are dropped, keys come out in lower case, and empty items
// between semicolons are skipped: "  PROVIDER = x ; ;Data Source =  y  ;" gives provider=x and
// data source=y. An empty string succeeds with no pairs. Parsing fails on text without '=', an
// empty key, a quote left open, or text after a closing quote.
TEST(ParseConnectionString, SplitsPairs)
{
    const struct {
        const char* text;
        bool ok;
        // Quotes of either kind let a value hold ';' and are removed from it, while a doubled
        // quote inside stands for one: "a""b" is read as a"b. Backslashes are ordinary characters,
        // so Windows paths need no escaping.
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
        // After a failed parse the map's contents are not checked, so callers should not rely on
        // them.
        if (c.ok) {
            EXPECT_EQ(pairs, c.pairs) << c.text;
        }
    }
}

// Provider alone does not settle the engine: the Jet and ACE names resolve to SQLite when the file
// at Data Source is an SQLite database. Without a Provider, a DSN is enough to select ODBC, but a
// lone Data Source is refused.
TEST(ResolveConnection, MapsProvidersToEngines)
{
    test::TestDatabase db;
    const QString sqlitePath = db.path();
    // Pairs with the sqlitePath rows: the same Jet provider is accepted for that file and refused
    // for this one, so the outcome must come from the file's content and not from its .mdb name.
    const QString notSqlite = db.writeFile(QStringLiteral("access.mdb"), "Standard Jet DB");
    const struct {
        QString text;
        bool ok;
        // Rows that expect failure put Engine::Sqlite here merely to fill the field; the engine is
        // compared on success alone.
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
        // libpq's multi-host lists, and its own choice of database.
        {"Provider=PostgreSQL;Host=db1,db2;Port=5432,5433;Database=att", true, Engine::PostgreSql, "att",
         "PostgreSQL database att on db1,db2"},
        {"Provider=PostgreSQL;Host=db1,db2,db3;Port=5432,,5433;Database=att", true, Engine::PostgreSql, "att",
         "on db1,db2,db3"},
        {"Provider=PostgreSQL;Host=db1,db2;Port=5432,http;Database=att", false, Engine::PostgreSql, {}, "Port"},
        {"Provider=PostgreSQL;Host=db1;service=attendance", true, Engine::PostgreSql, {},
         "PostgreSQL database (libpq's default) on db1"},
        {"Provider=PostgreSQL;Host=db1", true, Engine::PostgreSql, {}, "(libpq's default)"},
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
        // An assertion and not an expectation, because the checks below choose between description
        // and message by c.ok and would mislead if the outcome differed. It ends the whole test,
        // so later rows do not run.
        ASSERT_EQ(error.ok(), c.ok) << c.text.toStdString() << ": " << error.message().toStdString();
        const QString message = c.ok ? target.description : error.message();
        EXPECT_TRUE(message.contains(c.messagePart)) << c.text.toStdString() << ": " << message.toStdString();
        // Applies to accepted strings as well: the ODBC rows carry PWD=s3cret, and their
        // description must name just the data source or driver.
        EXPECT_FALSE(message.contains(QStringLiteral("s3cret"))) << message.toStdString();
        if (c.ok) {
            EXPECT_EQ(target.engine, c.engine) << c.text.toStdString();
            // For ODBC the database name is the entire connection string, password included, so
            // this field must not be copied into messages or logs. For PostgreSQL it stays empty
            // when no database is named, leaving the choice to libpq.
            EXPECT_EQ(target.databaseName, c.databaseName) << c.text.toStdString();
        }
    }
}

// As on PostgreSQL, a key the engine would not use is refused by name, never
// dropped: "Mode=ReadOnly" must not open a file for writing unsaid.
TEST(ResolveConnection, SqliteKeysOtherThanItsOwnAreRefused)
{
    test::TestDatabase db;
    const struct {
        const char* name;
        QString text;
        QString key;  // the key refused; none when the string is accepted
    } cases[] = {
        {"its own keys in any case", "provider=sqlite;DATA SOURCE=" + db.path() + ";busy timeout=5;Password=s3cret",
         {}},
        {"read only", "Provider=SQLite;Data Source=" + db.path() + ";Read Only=True", "read only"},
        {"mode", "Provider=SQLite;Data Source=" + db.path() + ";Mode=ReadOnly;Password=s3cret", "mode"},
        {"a typo", "Provider=SQLite;Data Source=" + db.path() + ";Busy Timout=5", "busy timout"},
        {"an Access provider opened as SQLite", "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=" + db.path() +
                                                    ";Jet OLEDB:Database Password=s3cret",
         "jet oledb:database password"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectionTarget target;
        const StoreError error = resolveConnection(c.text, &target);
        EXPECT_EQ(error.ok(), c.key.isEmpty()) << error.message().toStdString();
        // The accepted row has no error text to examine. It shows that Password is a known key for
        // SQLite and that keys match in any case.
        if (c.key.isEmpty())
            continue;
        EXPECT_EQ(error.kind(), StoreError::Kind::ConnectionFailed);
        // The key is reported in its parsed, lower-case form: "Busy Timout=5" is refused as "busy
        // timout".
        EXPECT_TRUE(error.message().contains(QStringLiteral("unknown connection key \"%1\"").arg(c.key)))
            << error.message().toStdString();
        EXPECT_TRUE(error.message().contains(QStringLiteral("Provider, Data Source, Busy Timeout, Password")))
            << error.message().toStdString();
        // In the Jet OLEDB row the refused key's own value is the password, so the message may
        // name the key but must not quote what follows it.
        EXPECT_FALSE(error.message().contains(QStringLiteral("s3cret"))) << error.message().toStdString();
    }
}

// An Access file is looked into to see whether it is an SQLite database; a
// named pipe at its path is not opened (that would wait for a writer).
TEST(ResolveConnection, AnAccessDataSourceThatIsNoRegularFileIsNotOpened)
{
    test::TestDatabase db;
    const QString fifo = db.dir() + QStringLiteral("/pipe.mdb");
    // If the resolver did open the pipe for reading, this test would hang instead of failing, as
    // nothing ever writes to it.
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    // The directory is a second path that exists without being a regular file, so a check for
    // existence alone would not be enough.
    for (const QString& dataSource : {fifo, db.dir()}) {
        ConnectionTarget target;
        const StoreError error =
            resolveConnection(QStringLiteral("Provider=Microsoft.Jet.OLEDB.4.0;Data Source=") + dataSource, &target);
        EXPECT_EQ(error.kind(), StoreError::Kind::ConnectionFailed) << dataSource.toStdString();
        EXPECT_TRUE(error.message().contains(dataSource)) << error.message().toStdString();
    }
}

TEST(ResolveConnection, PostgreSqlFieldsAndAliases)
{
    // Uses the alternative spellings server, initial catalog and username, with blanks around keys
    // and '=', to show that they fill the same fields as Host, Database and User ID.
    ConnectionTarget target;
    ASSERT_TRUE(resolveConnection(QStringLiteral("provider=postgresql; server = h ; initial catalog=d; "
                                                 "username=u; password='p;w'"),
                                  &target)
                    .ok());
    EXPECT_EQ(target.host, QStringLiteral("h"));
    EXPECT_EQ(target.databaseName, QStringLiteral("d"));
    EXPECT_EQ(target.user, QStringLiteral("u"));
    EXPECT_EQ(target.password, QStringLiteral("p;w"));
    // No port was given, and -1 marks that; code using the target must not take it for a real port
    // number.
    EXPECT_EQ(target.port, -1);
}

TEST(ResolveConnection, PostgreSqlDriverKeysPassThroughOthersAreRefused)
{
    // Every row extends this valid string, so a refusal can come only from the appended part, and
    // accepted rows can check that the password still arrives intact.
    const QString base = QStringLiteral("Provider=PostgreSQL;Host=db1;Database=att;User ID=clerk;Password=s3cret");
    const struct {
        const char* name;
        QString extra;          // appended to `base`
        bool ok;
        QString options;        // libpqOptions when ok, as "key=value|..."
        QString messagePart;    // of the error otherwise
    } cases[] = {
        {"none", "", true, "", {}},
        {"sslmode", ";sslmode=require", true, "sslmode=require", {}},
        {"keys in any case, in key order",
         ";SSLMode=verify-full;connect_timeout=5;Application_Name=att import", true,
         "application_name=att import|connect_timeout=5|sslmode=verify-full", {}},
        {"a quote stays inside its value", ";application_name=\"x' sslmode='disable\"", true,
         "application_name=x' sslmode='disable", {}},
        {"backslashes stand as they are", ";sslrootcert=C:\\certs\\root.crt", true,
         "sslrootcert=C:\\certs\\root.crt", {}},
        {"a quoted ';' stays inside its value", ";application_name=\"a;b\"", true, "application_name=a;b", {}},
        {"empty value goes to libpq to judge", ";sslmode=", true, "sslmode=", {}},
        {"passfile for the password", ";passfile=/etc/att/pgpass", true, "passfile=/etc/att/pgpass", {}},
        {"libpq's dbname is our Database", ";dbname=other", true, "", {}},
        {"unknown key", ";Hoost=s3cret-host", false, {}, "unknown connection key \"hoost\""},
        {"an OLE DB key of another provider", ";Persist Security Info=False", false, {},
         "unknown connection key \"persist security info\""},
    };
    for (const auto& c : cases) {
        ConnectionTarget target;
        const StoreError error = resolveConnection(base + c.extra, &target);
        ASSERT_EQ(error.ok(), c.ok) << c.name << ": " << error.message().toStdString();
        if (c.ok) {
            // Flattens the options into one string so that a row can state keys, values and order
            // together. A value that broke out of its quotes would show up as an extra entry after
            // '|', such as a separate sslmode.
            QStringList options;
            for (const auto& [key, value] : target.libpqOptions)
                options << key + u'=' + value;
            EXPECT_EQ(options.join(u'|'), c.options) << c.name;
            EXPECT_EQ(target.password, QStringLiteral("s3cret")) << c.name;
        } else {
            EXPECT_TRUE(error.message().contains(c.messagePart)) << c.name << ": " << error.message().toStdString();
            // The "Hoost" row's value also begins with s3cret, so this catches a message that
            // echoes an unknown key's value as well as one that leaks the password.
            EXPECT_FALSE(error.message().contains(QStringLiteral("s3cret"))) << c.name;
        }
    }
    // With no Database key present, dbname supplies the database name instead of being passed on
    // as a libpq option.
    ConnectionTarget target;
    ASSERT_TRUE(resolveConnection(QStringLiteral("Provider=PostgreSQL;dbname=att"), &target).ok());
    EXPECT_EQ(target.databaseName, QStringLiteral("att"));
}

// An unquoted value is masked up to the next ';' or the end of the text, a quoted one through its
// closing quote, with a doubled quote counted as content. Masking may therefore swallow harmless
// text after an unquoted value, as in the driver message. Without '=' after it, the word password
// is left alone.
TEST(MaskSecrets, HidesTheValueAfterAPasswordKeyWhereverItStands)
{
    const struct {
        const char* name;
        const char* text;
        const char* masked;
    } cases[] = {
        {"inside a path", "database file not found: /nonexistent/db Password=S3cret",
         "database file not found: /nonexistent/db Password=***"},
        {"pwd with blanks, up to the next ';'", "Data Source=x pwd = S3 cret;Port=1", "Data Source=x pwd = ***;Port=1"},
        {"a quoted value holding ';'", "Host=h PWD='S3;cret' rest", "Host=h PWD=*** rest"},
        {"a doubled quote inside quotes", "x Password=\"a\"\"b;c\";y", "x Password=***;y"},
        {"an unterminated quote runs to the end", "x password=\"S3;cret", "x password=***"},
        {"part of a longer key", "Jet OLEDB:Database Password=S3cret;sslpassword=S3cret",
         "Jet OLEDB:Database Password=***;sslpassword=***"},
        {"echoed by a driver", "could not translate host name \"db1 Password=S3cret\" to address",
         "could not translate host name \"db1 Password=***"},
        {"the word alone is left", "password authentication failed for user \"clerk\"",
         "password authentication failed for user \"clerk\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(maskSecrets(QString::fromLatin1(c.text)).toStdString(), c.masked) << c.name;
}

// Only ';' ends an unquoted value, so "Data Source=/nonexistent/db Password=S3cret" is one long
// path. The password is then part of a field that messages normally quote, and has to be masked
// there.
TEST(ResolveConnection, NeverEchoesAPasswordThatAForgottenSemicolonJoinedToAnotherValue)
{
    test::TestDatabase db;
    const struct {
        QString text;
        QString messagePart;  // of the error or the description
    } cases[] = {
        {"Provider=SQLite;Data Source=/nonexistent/db Password=S3cret", "not found: /nonexistent/db"},
        {"Provider=Microsoft.Jet.OLEDB.4.0;Data Source=/nonexistent/a.mdb Jet OLEDB:Database Password=S3cret",
         "/nonexistent/a.mdb"},
        {"Provider=SQLite;Data Source=" + db.path() + " PWD=S3cret", "not found: " + db.path()},
        {"Provider=PostgreSQL;Host=db1 Password=S3cret;Database=att", "PostgreSQL database att on db1"},
        {"Provider=PostgreSQL;Host=db1;Database=att pwd=S3 cret", "PostgreSQL database att pwd=***"},
        {"Provider=PostgreSQL;Host=db1 Password=\x01S3cret;Database=att", "PostgreSQL database att on db1"},
        {"DSN=attendance Password=S3cret", "ODBC data source attendance"},
        {"Provider=Other Password=S3cret", "provider Other"},
    };
    for (const auto& c : cases) {
        ConnectionTarget target;
        const StoreError error = resolveConnection(c.text, &target);
        // Some of these strings are accepted, such as the PostgreSQL ones, where the joined text
        // lands in the host or database name. The description needs the same masking as the error.
        const QString message = error.ok() ? target.description : error.message();
        EXPECT_TRUE(message.contains(c.messagePart)) << c.text.toStdString() << ": " << message.toStdString();
        // The halves are searched for separately because one row writes the password as "S3 cret":
        // masking that stopped at the blank would leave "cret" behind, which a search for the
        // whole word would miss.
        EXPECT_FALSE(message.contains(QStringLiteral("S3"))) << message.toStdString();
        EXPECT_FALSE(message.contains(QStringLiteral("cret"))) << message.toStdString();
    }
}

}  // namespace
}  // namespace att
