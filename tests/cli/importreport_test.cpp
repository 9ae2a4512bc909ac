#include "cli/importreport.h"
#include "tests/common/testdatabase.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

namespace att {
namespace {

// A password that a forgotten ';' joined to the file, host or database name
// is resolved into that field; the report's description of the database
// names none of it.
TEST(DatabaseDescription, NeverHoldsAPasswordJoinedToAnotherValue)
{
    test::TestDatabase db;
    const struct {
        QString connectionString;
        const char* field;
        QString shown;
    } cases[] = {
        {"Provider=SQLite;Data Source=" + db.dir() + "/new.db Password=S3cret", "file",
         db.dir() + "/new.db Password=***"},
        {"Provider=PostgreSQL;Host=db1 Password=S3cret;Database=att", "host", "db1 Password=***"},
        {"Provider=PostgreSQL;Host=db1;Database=att pwd=S3cret", "database", "att pwd=***"},
        {"Provider=PostgreSQL;Host=db1;Database='att Password=\"S3cret\"'", "database", "att Password=***"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.connectionString.toStdString());
        ConnectionTarget target;
        ASSERT_TRUE(resolveConnection(c.connectionString, &target, DatabaseFile::MayBeCreated).ok());
        const QJsonObject description = databaseDescription(target);
        EXPECT_EQ(description.value(QLatin1String(c.field)).toString(), c.shown);
        const QByteArray json = QJsonDocument(description).toJson();
        EXPECT_FALSE(json.contains("S3cret")) << json.toStdString();
    }
}

}  // namespace
}  // namespace att
