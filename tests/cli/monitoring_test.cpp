// What a monitor reads: reports of real runs against the report's schema in
// docs/, the database named also when it cannot be reached, notices in the
// report, and a follower's report kept current while it runs.
#include "tests/common/jsonschema.h"
#include "tests/common/logfixtures.h"
#include "tests/common/resumedprogram.h"
#include "tests/common/testdatabase.h"
#include "tests/common/waituntil.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>

namespace att {
namespace {

using test::TestDatabase;
using test::packetLine;
using test::record;

// Runs logimport on small logs and compares what it leaves on disk, a JSON report and a metrics
// text file, with the numbers those logs must give. One-shot runs go through checkedReport, which
// starts the program, parses its report and holds it against a single schema object shared by the
// tests. The follower test cannot wait for an end, so it polls with waitForReport and
// metricSamples until the expected counts appear, then reads the files once more after the stop.
// The readers answer an unreadable file with an empty value, which lets a poll go on and makes a
// final check fail.
const test::JsonSchema& reportSchema()
{
    // Loaded on the first call and kept for the later ones. ATT_SOURCE_DIR has to expand to a
    // string literal, because it is joined to the path at compile time.
    static const test::JsonSchema schema(QStringLiteral(ATT_SOURCE_DIR "/docs/report.schema.json"));
    return schema;
}

// An unreadable file, text that is not JSON and a top level that is no object all come back as an
// empty object. Callers cannot tell these apart; waitForReport takes them all as "not yet".
QJsonObject readJson(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

// The report a run with `arguments` writes, after checking it against the schema.
QJsonObject checkedReport(const QString& reportPath, const QStringList& arguments, int exitCode, const char* name)
{
    // EXPECT_ is used throughout because the ASSERT_ macros return without a value, which a
    // function returning a QJsonObject cannot do. A failed check therefore still hands the report
    // to the caller.
    const test::ProgramOutput run = test::runLogimport(QStringList{QStringLiteral("--report"), reportPath} + arguments);
    EXPECT_EQ(run.exitCode, exitCode) << name << ": " << run.err.toStdString();
    const QJsonObject report = readJson(reportPath);
    EXPECT_EQ(reportSchema().violations(report), QStringList()) << name;
    // toInt() reads an absent field as 0. An empty object would thus pass the exitCode check below
    // when 0 is expected; it is the version, 1, that gives it away.
    EXPECT_EQ(report.value(QStringLiteral("reportVersion")).toInt(), 1) << name;
    // The path is reused from run to run, so the code inside the report is compared too: a report
    // left by a run that ended with another code does not pass for this one's.
    EXPECT_EQ(report.value(QStringLiteral("exitCode")).toInt(), exitCode) << name;
    return report;
}

TEST(Monitoring, ReportsOfRealRunsFollowTheSchema)
{
    TestDatabase db;
    const QString report = db.dir() + QStringLiteral("/report.json");
    // Three lines: the first has record 01, which can be stored, and record 02 with "14", which is
    // refused; the second is malformed; the third brings record 01 again.
    const QByteArray mixed = packetLine({record("01"), record("02", "14")}) + packetLine({record("ZZ")}) +
                             packetLine({record("01")});
    const QString log = db.writeFile(QStringLiteral("mixed.txt"), mixed);
    const QString other = db.writeFile(QStringLiteral("other.txt"), packetLine({record("03")}));
    const QString missingLog = db.dir() + QStringLiteral("/missing.txt");
    const QString connection = QStringLiteral("--connection");

    checkedReport(report, {connection, db.connectionString(), log, other}, 4, "refused and malformed lines");
    checkedReport(report, {connection, db.connectionString(), QStringLiteral("--dry-run"),
                           QStringLiteral("--max-malformed"), QStringLiteral("0"), log},
                  4, "a dry run");
    // One log that is absent and one that can be read: the run as a whole still exits with 3.
    checkedReport(report, {connection, db.connectionString(), missingLog, other}, 3, "a missing log");
    const QJsonObject resumed =
        checkedReport(report, {connection, db.connectionString(), QStringLiteral("--resume"), other}, 0, "resumed");
    // Indexing a QJsonValue that is no array, or past its end, gives an undefined value, and
    // toObject() turns that into an empty object. A report without logs therefore fails here
    // instead of crashing the test.
    EXPECT_TRUE(resumed.value(QStringLiteral("logs"))[0].toObject().contains(QStringLiteral("byteRanges")));

    // The database that was tried, also when it is not there.
    const QString absent = db.dir() + QStringLiteral("/absent.db");
    // This path differs from that of the test's own database, so the file named in the report can
    // only come from the connection string that was tried.
    const QJsonObject failed = checkedReport(
        report, {connection, QStringLiteral("Provider=SQLite;Data Source=") + absent, log}, 1, "no database");
    EXPECT_EQ(failed.value(QStringLiteral("outcome")).toString(), QStringLiteral("failed"));
    EXPECT_EQ(failed.value(QStringLiteral("database"))[QStringLiteral("engine")].toString(), QStringLiteral("SQLite"));
    EXPECT_EQ(failed.value(QStringLiteral("database"))[QStringLiteral("file")].toString(), absent);

    // The missing-index warning is in the report as well as on stderr.
    db.exec(QStringLiteral("DROP INDEX Checkinout_Checktime_Userid"));
    // The index stays dropped for the runs further down. They look only at the notices inside the
    // log's entry, so the report-level notice does not disturb their count.
    const QJsonObject slow = checkedReport(report, {connection, db.connectionString(), other}, 0, "no index");
    const QJsonArray notices = slow.value(QStringLiteral("notices")).toArray();
    // ASSERT, since the next line indexes the array and an empty one has no element 0.
    ASSERT_EQ(notices.size(), 1);
    EXPECT_TRUE(notices[0].toString().startsWith(QStringLiteral("no index of Checkinout serves the repeat check")))
        << notices[0].toString().toStdString();

    // A resumed run's notice of a log that starts anew is the log's, in the
    // report as on stderr.
    const QString resumedLog = db.writeFile(QStringLiteral("resumed.txt"), packetLine({record("05")}) +
                                                                            packetLine({record("06")}));
    // This run has to succeed first: it reads both lines, and the position it leaves behind is
    // what the next run tries to resume from.
    checkedReport(report, {connection, db.connectionString(), QStringLiteral("--resume"), resumedLog}, 0, "first");
    db.writeFile(QStringLiteral("resumed.txt"), packetLine({record("07")}));
    // The file now has one line where the first run read two, so it ends before the position
    // reached then.
    const QJsonObject anew = checkedReport(
        report, {connection, db.connectionString(), QStringLiteral("--resume"), resumedLog}, 0, "a new log");
    const QJsonArray logNotices = anew.value(QStringLiteral("logs"))[0][QStringLiteral("notices")].toArray();
    ASSERT_EQ(logNotices.size(), 1);
    EXPECT_TRUE(logNotices[0].toString().contains(QStringLiteral("reading it from its beginning")))
        << logNotices[0].toString().toStdString();

        // A field the schema does not know fails the check: the schema and the
    // README, which it follows, must name every field.
    QJsonObject unknown = slow;
    // This report passed the check in checkedReport, so the added field must be the one violation
    // in the list. It is named by its path, with $ for the root of the report.
    unknown.insert(QStringLiteral("undocumented"), 1);
    EXPECT_EQ(reportSchema().violations(unknown), QStringList{QStringLiteral("$.undocumented: not in the schema")});
}

// Waits until the report at `path` satisfies `ready`; the last one read.
QJsonObject waitForReport(const QString& path, const std::function<bool(const QJsonObject&)>& ready)
{
    QJsonObject report;
    // When the wait ends without success, nothing is reported here and the last report read is
    // returned as it is. Callers repeat the condition as an expectation, which then shows the
    // value that was reached.
    test::waitUntil([&] {
        report = readJson(path);
        return !report.isEmpty() && ready(report);
    });
    return report;
}

// The samples of a metrics file, after checking that every line is a HELP or
// TYPE line or a sample of the metric they name.
QStringList metricSamples(const QString& path)
{
    QFile file(path);
    // While a follower has not yet written its metrics this only means another poll; in a final
    // check the empty list makes every contains() fail.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    static const QRegularExpression help(QStringLiteral(R"(^# HELP (logimport_[a-z_]+) \S.*$)"));
    static const QRegularExpression type(QStringLiteral(R"(^# TYPE (logimport_[a-z_]+) (counter|gauge)$)"));
    // A name, at most one label, and a whole number. In logimport_records_total{result="stored"} 3
    // the first capture is logimport_records_total, without the label, so it can be compared with
    // the name on the HELP line.
    static const QRegularExpression sample(QStringLiteral(R"(^(logimport_[a-z_]+)(\{[a-z_]+="[a-z_]+"\})? -?\d+$)"));
    QStringList samples;
    // The name from the latest HELP line. TYPE lines and samples must carry the same one, so a
    // sample before any HELP line, or under another metric's, fails.
    QString described;
    for (const QString& line : QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts)) {
        if (const QRegularExpressionMatch match = help.match(line); match.hasMatch()) {
            described = match.captured(1);
            continue;
        }
        if (const QRegularExpressionMatch match = type.match(line); match.hasMatch()) {
            EXPECT_EQ(match.captured(1), described) << line.toStdString();
            continue;
        }
        const QRegularExpressionMatch match = sample.match(line);
        EXPECT_TRUE(match.hasMatch()) << "not a sample: " << line.toStdString();
        // After a failed match captured(1) is empty. The line is added to the samples all the
        // same, so it shows up in the text callers print on failure.
        EXPECT_EQ(match.captured(1), described) << line.toStdString();
        samples.append(line);
    }
    return samples;
}

qint64 storedOf(const QJsonObject& report)
{
    // A missing total reads as 0, which cannot be mistaken for the 2 or 3 the callers look for.
    return report.value(QStringLiteral("totals"))[QStringLiteral("stored")].toInteger();
}

// A follower rewrites its report after its commits, with outcome "running",
// so that a monitor sees what it has stored while it runs; the final report
// replaces it when the follower stops.
TEST(Monitoring, FollowerKeepsItsReportCurrent)
{
    TestDatabase db;
    const QString log = db.dir() + QStringLiteral("/att.log");
    const QString report = db.dir() + QStringLiteral("/report.json");
    test::writeLog(log, test::followLine(1) + test::followLine(2), QIODevice::WriteOnly);
    const QString metrics = db.dir() + QStringLiteral("/logimport.prom");
    // With an interval of 0 no period has to pass between a commit and the report that shows it.
    test::Follower<TestDatabase> follower(db, log,
                                          {QStringLiteral("--report"), report, QStringLiteral("--metrics"), metrics,
                                           QStringLiteral("--report-interval"), QStringLiteral("0")});
    ASSERT_TRUE(follower.waitForRows(2));

    // Rows can be seen in the database before the report counting them is written, so having
    // waited for the rows is not enough.
    const QJsonObject first = waitForReport(report, [](const QJsonObject& r) { return storedOf(r) == 2; });
    EXPECT_EQ(storedOf(first), 2);
    EXPECT_EQ(first.value(QStringLiteral("outcome")).toString(), QStringLiteral("running"));
    // isNull() is false for an absent field: "ended" and "exitCode" must be present and null while
    // the program runs.
    EXPECT_TRUE(first.value(QStringLiteral("ended")).isNull());
    EXPECT_TRUE(first.value(QStringLiteral("exitCode")).isNull());
    const QJsonObject firstLog = first.value(QStringLiteral("logs"))[0].toObject();
    EXPECT_EQ(firstLog.value(QStringLiteral("outcome")).toString(), QStringLiteral("running"));
    // Each follow line is kFollowLine bytes long, so after two of them the range ends just past
    // the second, at 2 * kFollowLine.
    EXPECT_EQ(firstLog.value(QStringLiteral("byteRange"))[QStringLiteral("end")].toInteger(), 2 * test::kFollowLine);
    EXPECT_EQ(reportSchema().violations(first), QStringList());

    test::writeLog(log, test::followLine(3));
    ASSERT_TRUE(follower.waitForRows(3));
    const QJsonObject second = waitForReport(report, [](const QJsonObject& r) { return storedOf(r) == 3; });
    EXPECT_EQ(storedOf(second), 3);
    EXPECT_EQ(second.value(QStringLiteral("outcome")).toString(), QStringLiteral("running"));
    // The metrics file follows the report.
    QStringList live;
    test::waitUntil([&] {
        // The expectations in metricSamples run on every poll, so reading a file cut off in the
        // middle of a line can fail the test even when the next poll finds a whole one.
        live = metricSamples(metrics);
        return live.contains(QStringLiteral("logimport_records_total{result=\"stored\"} 3"));
    });
    EXPECT_TRUE(live.contains(QStringLiteral("logimport_running 1"))) << live.join(u'\n').toStdString();
    EXPECT_TRUE(live.contains(QStringLiteral("logimport_records_total{result=\"stored\"} 3")))
        << live.join(u'\n').toStdString();

    // Once stop() has given the exit code the program has ended, so the report and the metrics are
    // read once, without polling.
    EXPECT_EQ(follower.stop(SIGTERM), 0) << follower.err.toStdString();
    const QJsonObject last = readJson(report);
    EXPECT_EQ(last.value(QStringLiteral("outcome")).toString(), QStringLiteral("completed"));
    // The default of -1 matters: a null exitCode, as in a running report, would otherwise read as
    // 0 and pass.
    EXPECT_EQ(last.value(QStringLiteral("exitCode")).toInt(-1), 0);
    EXPECT_EQ(storedOf(last), 3);
    EXPECT_EQ(reportSchema().violations(last), QStringList());
    const QStringList ended = metricSamples(metrics);
    EXPECT_TRUE(ended.contains(QStringLiteral("logimport_running 0"))) << ended.join(u'\n').toStdString();
    EXPECT_TRUE(ended.contains(QStringLiteral("logimport_exit_code 0"))) << ended.join(u'\n').toStdString();
}

// The counters of a run for node exporter's textfile collector: each sample
// under its HELP and TYPE lines, in the text format Prometheus reads.
TEST(Monitoring, MetricsFileHasTheRunsCounters)
{
    TestDatabase db;
    const QString log = db.writeFile(QStringLiteral("log.txt"), packetLine({record("01"), record("01"), record("02", "14")}) +
                                                                     packetLine({record("ZZ")}));
    const QString metrics = db.dir() + QStringLiteral("/logimport.prom");
    const test::ProgramOutput run =
        test::runLogimport({QStringLiteral("--connection"), db.connectionString(), QStringLiteral("--metrics"), metrics, log});
    EXPECT_EQ(run.exitCode, 4) << run.err.toStdString();
    const QStringList samples = metricSamples(metrics);
    // The first line's three records give one stored, one repeat and one refused; the second line
    // is the malformed one, and both count as read. Whole lines are compared, so counters at zero,
    // such as not_committed, must be written out too.
    for (const char* expected : {"logimport_records_total{result=\"stored\"} 1",
                                 "logimport_records_total{result=\"repeat\"} 1",
                                 "logimport_records_total{result=\"refused\"} 1",
                                 "logimport_records_total{result=\"not_committed\"} 0", "logimport_lines_read_total 2",
                                 "logimport_malformed_lines_total 1", "logimport_logs 1", "logimport_logs_failed 0",
                                 "logimport_running 0", "logimport_exit_code 4"})
        EXPECT_TRUE(samples.contains(QLatin1String(expected))) << expected << "\n" << samples.join(u'\n').toStdString();

    // The same file as the report is refused before anything is read.
    const test::ProgramOutput same = test::runLogimport({QStringLiteral("--connection"), db.connectionString(),
                                                         QStringLiteral("--metrics"), metrics, QStringLiteral("--report"),
                                                         metrics, log});
    EXPECT_EQ(same.exitCode, 2);
    EXPECT_TRUE(same.err.startsWith(QStringLiteral("logimport: --metrics names the same file"))) << same.err.toStdString();
}

TEST(Monitoring, ReportIntervalIsForAFollowersReportFile)
{
    TestDatabase db;
    const QString log = db.writeFile(QStringLiteral("log.txt"), packetLine({record("01")}));
    const QString report = db.dir() + QStringLiteral("/report.json");
    const QString connection = db.connectionString();
    // Each case spoils one condition and keeps the rest valid: a follower, a report, a report that
    // is a file, and a number that is not negative. Four of the five pass --follow, and if
    // accepted would go on following the log instead of ending with 2.
    const struct {
        const char* name;
        QStringList arguments;
    } cases[] = {
        {"no --follow", {"--report", report, "--report-interval", "5", log}},
        {"no --report", {"--follow", "--report-interval", "5", log}},
        {"standard output", {"--follow", "--report", "-", "--report-interval", "5", log}},
        {"not a number", {"--follow", "--report", report, "--report-interval", "soon", log}},
        {"negative", {"--follow", "--report", report, "--report-interval", "-1", log}},
    };
    for (const auto& c : cases) {
        const test::ProgramOutput run =
            test::runLogimport(QStringList{QStringLiteral("--connection"), connection} + c.arguments);
        EXPECT_EQ(run.exitCode, 2) << c.name << ": " << run.err.toStdString();
        // Exit code 2 is also given for other refused arguments, so the message must begin with
        // this option to show that it was the cause.
        EXPECT_TRUE(run.err.startsWith(QStringLiteral("logimport: --report-interval"))) << c.name;
    }
}

}  // namespace
}  // namespace att
