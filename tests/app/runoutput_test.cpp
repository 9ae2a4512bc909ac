#include "app/runoutput.h"
#include "import/importrun.h"
#include "store/attendancestore.h"
#include "tests/common/logfixtures.h"
#include "tests/common/testdatabase.h"

#include <gtest/gtest.h>

#include <vector>

namespace att {
namespace {

using test::TestDatabase;
using test::packetLine;
using test::record;

// Takes what was gathered after every change, as a window that is always
// ready would get it.
class EveryChange final : public RunOutputGatherer {
public:
    bool stopRequested() override { return false; }
    std::vector<RunOutput> outputs;
    // The gauge's values in the order the window would show them.
    QList<int> progress() const
    {
        QList<int> values;
        for (const RunOutput& output : outputs) {
            if (output.progress)
                values << *output.progress;
        }
        return values;
    }

protected:
    void gathered() override { outputs.push_back(take()); }
};

RunReport importInto(TestDatabase& db, EveryChange& gatherer, const QByteArray& log)
{
    AttendanceStore store;
    const RunReport report = ImportRun(store, gatherer).run(db.connectionString(), db.writeFile(QStringLiteral("log.txt"), log));
    gatherer.outputs.push_back(gatherer.take());
    return report;
}

TEST(RunOutput, EmptyFileShowsZeroAndFullGauge)
{
    TestDatabase db;
    EveryChange gatherer;
    importInto(db, gatherer, "");
    EXPECT_EQ(gatherer.progress(), (QList<int>{0, 100}));
    ASSERT_TRUE(gatherer.outputs.back().summary);
    EXPECT_EQ(*gatherer.outputs.back().summary, QStringLiteral("Records number:0 ; Success:0"));
}

TEST(RunOutput, GaugeCyclesWithTheLineCount)
{
    TestDatabase db;
    EveryChange gatherer;
    QByteArray log;
    for (int i = 0; i < 250; ++i)
        log += "noise line\n";
    importInto(db, gatherer, log);
    const QList<int> progress = gatherer.progress();
    ASSERT_EQ(progress.size(), 252);  // 0 at the start, one per line, 100 at the end
    EXPECT_EQ(progress[100], 0);
    EXPECT_EQ(progress[250], 50);
    EXPECT_EQ(progress.last(), 100);
}

// Blank lines move nothing; a stopped or failed run leaves the gauge where it was.
TEST(RunOutput, BlankLinesLeaveTheGaugeAndAnUnfinishedRunNeverFillsIt)
{
    TestDatabase db;
    EveryChange gatherer;
    importInto(db, gatherer, "\n\nnoise\n\n" + packetLine({record("01")}) + "\n");
    EXPECT_EQ(gatherer.progress(), (QList<int>{0, 1, 2, 100}));

    EveryChange failed;
    AttendanceStore store;
    ImportRun(store, failed).run(db.connectionString(), db.dir() + QStringLiteral("/missing.txt"));
    failed.outputs.push_back(failed.take());
    EXPECT_EQ(failed.progress(), QList<int>{0});
    ASSERT_TRUE(failed.outputs.back().summary);
    EXPECT_EQ(*failed.outputs.back().summary, QStringLiteral("Records number:0 ; Success:0"));
}

// A log begins by clearing what was shown; repeated and refused records get
// their lines, stored ones none.
TEST(RunOutput, ALogClearsTheListAndItsRecordsGetTheirLines)
{
    TestDatabase db;
    EveryChange gatherer;
    importInto(db, gatherer, packetLine({record("07"), record("07"), record("08", "14")}));
    ASSERT_FALSE(gatherer.outputs.empty());
    EXPECT_TRUE(gatherer.outputs.front().cleared);
    EXPECT_EQ(gatherer.outputs.front().summary, QString());
    QByteArray lines;
    for (const RunOutput& output : gatherer.outputs) {
        if (output.lineCount > 0)
            lines += (lines.isEmpty() ? "" : "\n") + output.lines;
    }
    EXPECT_EQ(lines, "Repeat Record, Userid:7, Checktime:06-07-04 08:13:20, Checktype:1, Sensorid:12345, WorkType:0, "
                     "AttFlag:0\nError Checktype, Userid:8, Checktime:06-07-04 08:13:20, Checktype:20, "
                     "Sensorid:12345, WorkType:0, AttFlag:0");
}

// A run that cannot start shows nothing: the list, the gauge and the summary
// keep what they showed.
TEST(RunOutput, ARunThatCannotStartChangesNothing)
{
    TestDatabase db;
    EveryChange gatherer;
    AttendanceStore store;
    const RunReport report = ImportRun(store, gatherer).run(
        QStringLiteral("Provider=SQLite;Data Source=") + db.dir() + QStringLiteral("/none.db"), QString());
    EXPECT_EQ(report.outcome, RunOutcome::ConnectionFailed);
    const RunOutput output = gatherer.take();
    EXPECT_TRUE(gatherer.outputs.empty());
    EXPECT_FALSE(output.cleared);
    EXPECT_FALSE(output.progress);
    EXPECT_FALSE(output.summary);
}

}  // namespace
}  // namespace att
