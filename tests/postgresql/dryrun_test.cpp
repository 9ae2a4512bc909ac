#include "import/importrun.h"
#include "store/attendancestore.h"
#include "tests/common/logfixtures.h"
#include "tests/common/messageobserver.h"
#include "tests/common/postgresqldatabase.h"

#include <gtest/gtest.h>

namespace att {
namespace {

using test::PostgreSqlTest;
using test::packetLine;
using test::record;

// On a server the dry run writes nothing either (Status rows included), and
// says what the real run then does.
TEST_F(PostgreSqlTest, DryRunWritesNothingAndForetellsTheRun)
{
    db().createSchema();
    db().exec(QStringLiteral("insert into Status values (3, 3, 'three')"));
    db().exec(QStringLiteral("insert into Checkinout (Userid, Checktime, Checktype) "
                             "values (5, '2006-07-04 08:13:20', 3)"));
    const QString log = writeFile(QStringLiteral("log.txt"),
                                  packetLine({record("01"), record("05"), record("01"), record("06", "14")}));
    const QString everything = QStringLiteral(
        "select 'Status', Statusid::text, StatusText from Status union all "
        "select 'Checkinout', Userid::text, Checktype::text from Checkinout order by 1, 2");
    const QStringList before = db().rows(everything);

    RunReport reports[2];
    test::MessageObserver observers[2];
    for (int dry = 1; dry >= 0; --dry) {
        AttendanceStore store;
        store.setDryRun(dry == 1);
        reports[dry] = ImportRun(store, observers[dry]).run(db().connectionString(), log);
        ASSERT_EQ(reports[dry].outcome, RunOutcome::Completed) << reports[dry].error.toStdString();
        store.Disconnect();
        if (dry == 1) {
            EXPECT_EQ(db().rows(everything), before) << "the dry run wrote";
        }
    }
    EXPECT_EQ(observers[1].summary, QStringLiteral("Records number:4 ; Success:1"));
    EXPECT_EQ(observers[1].summary, observers[0].summary);
    EXPECT_EQ(observers[1].messages, observers[0].messages);
    EXPECT_EQ(reports[1].refusedCount, 1);
    EXPECT_EQ(reports[1].refusedCount, reports[0].refusedCount);
    EXPECT_EQ(db().count(QStringLiteral("Status")), 16);
}

// A record a dry run would store reads as a repeat however many batches
// later the log holds it again, as a stored row would; and the run compares
// with the real one line for line. So too for a role that may not make the
// temporary table the dry run keeps those records in.
TEST_F(PostgreSqlTest, DryRunRemembersWhatItWouldStoreAcrossBatches)
{
    db().createSchema();
    const QByteArray records = test::manyRecordsLog(12000);
    const QString log = writeFile(QStringLiteral("twice.txt"), records + records);
    db().exec(QStringLiteral("revoke temporary on database %1 from public").arg(db().name()));
    test::TestRole role(db(), QStringLiteral("grant select on Status, FingerClient, Checkinout to %1; "
                                             "grant insert on Checkinout to %1"));
    for (const QString& connection : {db().connectionString(), role.connectionString()}) {
        SCOPED_TRACE(connection == db().connectionString() ? "the owner" : "a role without temporary tables");
        RunReport reports[2];
        test::MessageObserver observers[2];
        for (int dry = 1; dry >= 0; --dry) {
            AttendanceStore store;
            store.setDryRun(dry == 1);
            reports[dry] = ImportRun(store, observers[dry]).run(dry == 1 ? connection : db().connectionString(), log);
            ASSERT_EQ(reports[dry].outcome, RunOutcome::Completed) << reports[dry].error.toStdString();
            store.Disconnect();
            if (dry == 1) {
                EXPECT_EQ(db().count(QStringLiteral("Checkinout")), 0) << "the dry run wrote";
            }
        }
        EXPECT_EQ(observers[1].summary, QStringLiteral("Records number:24000 ; Success:12000"));
        EXPECT_EQ(observers[1].summary, observers[0].summary);
        EXPECT_EQ(observers[1].messages, observers[0].messages);
        EXPECT_EQ(reports[1].repeatCount, 12000);
        db().exec(QStringLiteral("truncate Checkinout"));
    }
}

}  // namespace
}  // namespace att
