#include "import/importrun.h"
#include "store/attendancestore.h"
#include "tests/common/logfixtures.h"
#include "tests/common/testdatabase.h"

#include <gtest/gtest.h>

#include <string>

namespace att {
namespace {

using test::TestDatabase;
using test::packetLine;
using test::record;

// Keeps what a driver needs to report rejected lines.
class LineObserver : public ImportObserver {
public:
    void clearMessages() override { ++clears; }
    void appendMessage(const QString& line) override { messages << line; }
    void setProgress(int) override {}
    void setSummary(const QString& text) override { summary = text; }
    void setBusy(bool value) override { busy << value; }
    bool stopRequested() override { return false; }
    void recordRefused(qint64 lineNumber, std::string_view lineText, const QString& reason) override
    {
        refused << QStringLiteral("%1|%2|%3").arg(lineNumber).arg(QString::fromStdString(std::string(lineText)), reason);
    }
    void lineMalformed(qint64 lineNumber, std::string_view text) override
    {
        malformed << QStringLiteral("%1|%2").arg(lineNumber).arg(QString::fromStdString(std::string(text)));
    }

    int clears = 0;
    QStringList messages;
    QString summary;
    QList<bool> busy;
    QStringList refused;
    QStringList malformed;
};

TEST(ImportLogs, EachLogOverOneConnectionHasItsOwnCounts)
{
    TestDatabase db;
    const QString first = db.writeFile(QStringLiteral("first.txt"), packetLine({record("01"), record("02")}));
    const QString second = db.writeFile(QStringLiteral("second.txt"), packetLine({record("02"), record("03")}));
    AttendanceStore store;
    LineObserver observer;
    ImportRun run(store, observer);

    ASSERT_EQ(run.start(db.connectionString()).outcome, RunOutcome::Completed);
    const RunReport a = run.importLog(first);
    EXPECT_EQ(a.outcome, RunOutcome::Completed);
    EXPECT_EQ(observer.summary, QStringLiteral("Records number:2 ; Success:2"));

    const RunReport missing = run.importLog(db.dir() + QStringLiteral("/absent.txt"));
    EXPECT_EQ(missing.outcome, RunOutcome::Failed);
    EXPECT_TRUE(missing.logFailed) << "a log that cannot be opened leaves the connection usable";

    const RunReport b = run.importLog(second);
    EXPECT_EQ(b.outcome, RunOutcome::Completed);
    EXPECT_EQ(b.recordCount, 2);
    EXPECT_EQ(b.successCount, 1) << "counts start afresh for each log";
    EXPECT_EQ(b.repeatCount, 1) << "the first log's records are repeats in the next";
    EXPECT_EQ(observer.summary, QStringLiteral("Records number:2 ; Success:1"));
    EXPECT_EQ(db.count(QStringLiteral("Checkinout")), 3);
    // The first log follows the connection; each later one clears the list.
    EXPECT_EQ(observer.clears, 3);
    EXPECT_EQ(observer.busy, (QList<bool>{true, false, true, false, true, false}));
}

TEST(ImportLogs, RejectedLinesComeWithTheirText)
{
    TestDatabase db;
    const QByteArray refusedLine = packetLine({record("01", "14"), record("02"), record("03", "15")}).chopped(1);
    const QByteArray malformedLine = packetLine({record("ZZ")}).chopped(1);
    const QString log =
        db.writeFile(QStringLiteral("log.txt"), "noise\n" + refusedLine + "\r\n" + malformedLine + "\n");
    AttendanceStore store;
    LineObserver observer;
    ImportRun run(store, observer);
    const RunReport report = run.run(db.connectionString(), log);
    EXPECT_EQ(report.refusedCount, 2);
    // Each refused record tells its line, whose text comes without the line end.
    const QString refusal = QStringLiteral("2|%1|FOREIGN KEY constraint failed").arg(QString::fromLatin1(refusedLine));
    EXPECT_EQ(observer.refused, (QStringList{refusal, refusal}));
    EXPECT_EQ(observer.malformed, QStringList{QStringLiteral("3|") + QString::fromLatin1(malformedLine)});
}

}  // namespace
}  // namespace att
