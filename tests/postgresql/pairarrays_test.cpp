#include "import/checktime.h"
#include "store/connectiontarget.h"
#include "store/daytime.h"
#include "store/postgresqlbatchtext.h"
#include "store/postgresqlsession.h"
#include "tests/common/postgresqldatabase.h"

#include <libpq-fe.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace att {
namespace {

using test::PostgreSqlTest;

// The pairs a look at stored pairs binds go in the server's binary form: the
// server must read from them the very arrays it would read from their text,
// an empty batch's included.
TEST_F(PostgreSqlTest, PairArraysInBinaryFormAreTheArraysTheirTextNames)
{
    ConnectionTarget target;
    ASSERT_TRUE(resolveConnection(db().connectionString(), &target).ok());
    PostgreSqlSession session;
    ASSERT_TRUE(session.open(target));
    const std::unique_ptr<PGresult, decltype(&PQclear)> prepared(
        session.prepare("pairs", "select $1::bigint[]::text, $2::timestamp[]::text", 2), &PQclear);
    ASSERT_EQ(PQresultStatus(prepared.get()), PGRES_COMMAND_OK) << PQresultErrorMessage(prepared.get());

    const auto record = [](qint64 user, double checkTime) {
        AttendanceRecord r;
        r.userId = user;
        r.checkTime = checkTime;
        return r;
    };
    const std::vector<std::vector<AttendanceRecord>> batches = {
        {},
        {record(12345, checkTimeFromSeconds(0x0C3B8E20))},
        {record(0, 0), record(-1, 36527.0 - 1e-10), record(1099511627775, checkTimeFromSeconds(-2147483647 - 1)),
         record(7, checkTimeFromSeconds(2147483647)), record(7, checkTimeFromSeconds(2147483647)),
         record(8, 2958465.99999)},
    };
    for (const std::vector<AttendanceRecord>& batch : batches) {
        PairArrays arrays;
        std::string users = "{";
        std::string times = "{";
        for (const AttendanceRecord& r : batch) {
            arrays.add(r);
            if (users.size() > 1) {
                users += ',';
                times += ',';
            }
            users += std::to_string(r.userId);
            times += '"';
            times += formatStorageTime(r.checkTime).toStdString();
            times += '"';
        }
        users += '}';
        times += '}';
        const char* const* values = arrays.values();
        const std::unique_ptr<PGresult, decltype(&PQclear)> answer(
            session.execPrepared("pairs", 2, values, arrays.lengths()), &PQclear);
        ASSERT_EQ(PQresultStatus(answer.get()), PGRES_TUPLES_OK) << PQresultErrorMessage(answer.get());
        // Text comes back in binary form as its bytes.
        EXPECT_EQ(std::string(PQgetvalue(answer.get(), 0, 0), PQgetlength(answer.get(), 0, 0)), users);
        EXPECT_EQ(std::string(PQgetvalue(answer.get(), 0, 1), PQgetlength(answer.get(), 0, 1)), times);
    }
}

}  // namespace
}  // namespace att
