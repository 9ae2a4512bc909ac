/*
 * Takes several logs through one connection, then looks closely at what rejected lines tell their
 * listener. In the first test start() connects and importLog() reads one log per call, returning a
 * RunReport with the counts of that log alone. The second test uses run(), which takes the
 * connection string and the log together. While a log is read the observer hears of its start, its
 * outcomes, its dropped lines and its end, and the tests compare what it kept with the reports.
 */
#include "import/importrun.h"
#include "store/attendancestore.h"
#include "tests/common/logfixtures.h"
#include "tests/common/messageobserver.h"
#include "tests/common/testdatabase.h"

#include <gtest/gtest.h>

#include <string>

namespace att {
namespace {

using test::TestDatabase;
using test::packetLine;
using test::record;

// Keeps what a driver needs to report rejected lines.
class LineObserver : public test::MessageObserver {
public:
    void logStarted() override
    {
        // The messages and summary the tests compare are kept by MessageObserver, so each override
        // passes its call on first.
        MessageObserver::logStarted();
        ++logsStarted;
    }
    void logEnded(const RunReport& report) override
    {
        MessageObserver::logEnded(report);
        ++logsEnded;
    }
    void recordOutcome(const RecordOutcome& outcome) override
    {
        MessageObserver::recordOutcome(outcome);
        if (outcome.kind != RecordOutcome::Kind::Refused)
            return;
        // Text and reason go in by one arg() call, which fills both places in a single pass. A
        // percent sign and digit inside the log text is then not taken for a place to fill.
        refused << QStringLiteral("%1|%2|%3")
                       .arg(outcome.lineNumber)
                       .arg(QString::fromStdString(std::string(outcome.lineText)), outcome.reason);
        refusedMessages << outcomeMessage(outcome);
    }
    void lineDropped(const DroppedLine& line) override
    {
        malformed << QStringLiteral("%1|%2|%3")
                         .arg(line.lineNumber)
                         .arg(QString::fromStdString(std::string(line.text)), line.reason);
    }

    int logsStarted = 0;
    int logsEnded = 0;
    QStringList refused;
    QStringList refusedMessages;  // the message line of each refusal, told with it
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

    // The absent log is tried between two good ones, so the next import shows that the failure
    // ended neither the connection nor the counting.
    const RunReport missing = run.importLog(db.dir() + QStringLiteral("/absent.txt"));
    EXPECT_EQ(missing.outcome, RunOutcome::Failed);
    EXPECT_TRUE(missing.logFailed) << "a log that cannot be opened leaves the connection usable";

    const RunReport b = run.importLog(second);
    EXPECT_EQ(b.outcome, RunOutcome::Completed);
    EXPECT_EQ(b.recordCount, 2);
    EXPECT_EQ(b.successCount, 1) << "counts start afresh for each log";
    EXPECT_EQ(b.repeatCount, 1) << "the first log's records are repeats in the next";
    EXPECT_EQ(observer.summary, QStringLiteral("Records number:2 ; Success:1"));
    // 01 and 02 come from the first log and only 03 is new in the second.
    EXPECT_EQ(db.count(QStringLiteral("Checkinout")), 3);
    // Each log is told from its start to its end, the one that failed too.
    EXPECT_EQ(observer.logsStarted, 3);
    EXPECT_EQ(observer.logsEnded, 3);
}

TEST(ImportLogs, RejectedLinesComeWithTheirText)
{
    TestDatabase db;
    // 0x14 and 0x15 are 20 and 21, which no Status row holds, so records 1 and 3 are refused while
    // record 2 is stored. The line end is chopped off so that the log below can end this line with
    // CR LF.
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
    // Each refusal carries what its message line needs: the record as stored.
    EXPECT_EQ(observer.refusedMessages, observer.messages);
    EXPECT_TRUE(observer.refusedMessages[0].startsWith(QStringLiteral("Error Checktype, Userid:1, ")));
    EXPECT_TRUE(observer.refusedMessages[1].startsWith(QStringLiteral("Error Checktype, Userid:3, ")));
    // A dropped line carries its reason.
    EXPECT_EQ(observer.malformed, QStringList{QStringLiteral("3|%1|token 15 \"ZZ\" is not a hexadecimal byte")
                                                  .arg(QString::fromLatin1(malformedLine))});
}

}  // namespace
}  // namespace att
