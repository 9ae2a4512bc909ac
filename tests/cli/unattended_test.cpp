// The importer as schedulers and scripts use it: the report, the rejects file,
// exit codes, several logs, the dry run, quiet and progress output. Through the
// real program wherever the behaviour is the program's.
#include "cli/logimportcommand.h"
#include "tests/common/fifolog.h"
#include "tests/common/logfixtures.h"
#include "tests/common/logimportprocess.h"
#include "tests/common/testdatabase.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>
#include <unistd.h>

namespace att {
namespace {

using test::LogimportProcess;
using test::ProgramOutput;
using test::TestDatabase;
using test::makeFifo;
using test::openFifoForWriting;
using test::packetLine;
using test::record;
using test::runLogimport;

// A file that cannot be opened fails the test without stopping it, and the caller goes on with
// empty bytes. A helper that returns a value cannot use the ASSERT macros, so the check here has
// to be an EXPECT.
QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    return file.readAll();
}

// Text that is not valid JSON is recorded as a failure and gives an empty object. Each later
// lookup then finds nothing and yields its default, which is why callers pass defaults that differ
// from the value they expect.
QJsonObject readReport(const QString& path)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(fileBytes(path), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString();
    return document.object();
}

// Output that ends in a newline splits into one empty piece too many: "a\nb\n" gives "a", "b" and
// "". Only that last piece is dropped, so a blank line anywhere else still shows up in a
// comparison. Empty output gives an empty list.
QStringList outLines(const ProgramOutput& result)
{
    QStringList lines = result.out.split(u'\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// Text lists print readably in failure messages.
std::string text(const QStringList& lines)
{
    return lines.join(u'\n').toStdString();
}

// A count that is absent or not a whole number comes back as -1, so it cannot pass for a real
// count of zero.
qint64 count(const QJsonObject& counts, const char* name)
{
    return counts.value(QLatin1String(name)).toInteger(-1);
}

// Every field of the report against the run's standard output, the rows the
// database holds, and the log file itself.
TEST(Unattended, ReportAgreesWithOutputAndRows)
{
    TestDatabase db;
    // This row has the user and time of the record for user 5 in the log below, so that record
    // must come out as a repeat.
    db.exec(QStringLiteral("insert into Checkinout (Userid, Checktime, Checktype) values (5, '2006-07-04 08:13:20', 1)"));
    // One line with all three results: user 1 is stored, user 5 repeats the row above, and user 7
    // is refused because hexadecimal 14 is check type 20, which breaks the foreign key.
    const QByteArray refusedLine = packetLine({record("01"), record("05"), record("07", "14")});
    QByteArray longMalformed = "A5 00 00 30 39 C0 00 ZZ";
    // Grows the line from 23 bytes in steps of 3 to 701, well past the 512 bytes of text that the
    // report keeps of a rejected line.
    while (longMalformed.size() < 700)
        longMalformed += " 00";
    // Dropping the last 10 bytes, the newline among them, leaves the record for user 10 incomplete
    // while user 9 stays whole. The newline is put back so that the line still ends normally.
    const QByteArray cutOff = packetLine({record("09"), record("0A")}).chopped(10) + '\n';
    // Six lines in all: noise, the line with the refused record, the malformed line, a blank one,
    // user 8, and the cut-off line. The line numbers and counts checked below depend on this
    // order.
    const QByteArray log =
        "receiver started\n" + refusedLine + longMalformed + "\n\n" + packetLine({record("08")}) + cutOff;
    const QString logPath = db.writeFile(QStringLiteral("day.txt"), log);
    // The old content is longer than the new report, so writing over it without truncating would
    // leave a tail that is not JSON and readReport would fail.
    const QString reportPath = db.dir() + QStringLiteral("/report.json");
    // A report left by an earlier run is replaced whole.
    db.writeFile(QStringLiteral("report.json"), QByteArray(100000, 'x'));

    // The made-up password is there to be searched for: the report names the database by engine
    // and file, and must carry no piece of the connection string.
    const QString connection = db.connectionString() + QStringLiteral(";Password=s3cret");
    const ProgramOutput run = runLogimport({"--connection", connection, "--report", reportPath, logPath});
    ASSERT_EQ(run.exitCode, 4) << run.err.toStdString();
    const QByteArray reportText = fileBytes(reportPath);
    EXPECT_FALSE(reportText.contains("s3cret") || reportText.contains("Data Source"));
    // The filter keeps any file with "report" in its name, so a leftover temporary file named
    // after the report would appear as a second entry.
    EXPECT_EQ(text(QDir(db.dir()).entryList(QDir::Files).filter(QStringLiteral("report"))), "report.json")
        << "no temporary file is left";
    const QJsonObject report = readReport(reportPath);

    const ProgramOutput version = runLogimport({"--version"});
    EXPECT_EQ(QStringLiteral("logimport ") + report.value(u"version").toString() + u'\n', version.out);
    const QDateTime started = QDateTime::fromString(report.value(u"started").toString(), Qt::ISODateWithMs);
    const QDateTime ended = QDateTime::fromString(report.value(u"ended").toString(), Qt::ISODateWithMs);
    ASSERT_TRUE(started.isValid() && ended.isValid());
    EXPECT_LE(started, ended);
    // Two minutes either way leaves room for a slow machine, yet still catches a time written in
    // one zone and read back in another.
    EXPECT_LE(qAbs(started.secsTo(QDateTime::currentDateTime())), 120);
    // The default is true so that a report without this field fails here. The -1 for the start of
    // the byte range below serves the same purpose, as 0 is the value expected.
    EXPECT_FALSE(report.value(u"dryRun").toBool(true));
    EXPECT_EQ(report.value(u"outcome").toString(), QStringLiteral("completed"));
    EXPECT_EQ(report.value(u"exitCode").toInt(), 4);
    const QJsonObject database = report.value(u"database").toObject();
    EXPECT_EQ(database.value(u"engine").toString(), QStringLiteral("SQLite"));
    EXPECT_EQ(database.value(u"file").toString(), db.path());

    const QJsonArray logs = report.value(u"logs").toArray();
    ASSERT_EQ(logs.size(), 1);
    const QJsonObject entry = logs[0].toObject();
    EXPECT_EQ(entry.value(u"path").toString(), logPath);
    EXPECT_EQ(entry.value(u"size").toInteger(), log.size());
    EXPECT_EQ(entry.value(u"byteRange").toObject().value(u"start").toInteger(-1), 0);
    EXPECT_EQ(entry.value(u"byteRange").toObject().value(u"end").toInteger(), log.size());
    EXPECT_EQ(entry.value(u"outcome").toString(), QStringLiteral("completed"));

    // The counts against what the program printed and what the database holds.
    const QJsonObject counts = entry.value(u"counts").toObject();
    const QStringList lines = outLines(run);
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_EQ(lines.last(), QStringLiteral("Records number:%1 ; Success:%2")
                                .arg(count(counts, "records"))
                                .arg(count(counts, "stored")));
    EXPECT_EQ(entry.value(u"summary").toString(), lines.last());
    // All lines before the summary are messages, one for each repeat or refused record. Malformed
    // and cut-off lines print nothing here, so whatever is not a repeat line must be a refusal.
    const QStringList messages = lines.mid(0, lines.size() - 1);
    const qint64 repeatLines = messages.filter(QRegularExpression(QStringLiteral("^Repeat Record, "))).size();
    EXPECT_EQ(count(counts, "repeats"), repeatLines);
    EXPECT_EQ(count(counts, "refused"), messages.size() - repeatLines);
    // One is taken off for the row inserted before the run.
    EXPECT_EQ(count(counts, "stored"), db.count(QStringLiteral("Checkinout")) - 1);
    EXPECT_EQ(text(db.rows(QStringLiteral("select Userid from Checkinout order by Userid"))),
              text(QStringList{"1", "5", "8", "9"}));
    // Each record read ends in exactly one of three ways, here 3 stored + 1 repeat + 1 refused =
    // 5. The cut-off record is outside this sum and has a count of its own.
    EXPECT_EQ(count(counts, "records"),
              count(counts, "stored") + count(counts, "repeats") + count(counts, "refused"));
    // Noise and blank lines count as read. Packet lines are the ones for users 1/5/7, user 8 and
    // user 9; the malformed line is counted apart from them.
    EXPECT_EQ(count(counts, "linesRead"), 6);
    EXPECT_EQ(count(counts, "packetLines"), 3);
    EXPECT_EQ(count(counts, "malformedLines"), 1);
    EXPECT_EQ(count(counts, "cutOffRecords"), 1);
    EXPECT_EQ(report.value(u"totals").toObject().value(u"stored"), counts.value(u"stored"));

    // Every refused record and malformed line, with its line, text and reason.
    const QJsonArray rejected = entry.value(u"rejected").toArray();
    // Neither the repeat nor the cut-off record belongs in this list.
    ASSERT_EQ(rejected.size(), 2);
    const QJsonObject refused = rejected[0].toObject();
    EXPECT_EQ(refused.value(u"kind").toString(), QStringLiteral("refused"));
    EXPECT_EQ(refused.value(u"line").toInteger(), 2);
    // The text is the whole log line without its newline, with the stored and repeated records in
    // it too, not just the refused record.
    EXPECT_EQ(refused.value(u"text").toString(), QString::fromLatin1(refusedLine.chopped(1)));
    EXPECT_FALSE(refused.value(u"textCut").toBool(true));
    EXPECT_EQ(refused.value(u"reason").toString(), QStringLiteral("FOREIGN KEY constraint failed"));
    EXPECT_TRUE(messages.contains(refused.value(u"message").toString())) << "the refused record's message line";
    EXPECT_TRUE(refused.value(u"message").toString().startsWith(QStringLiteral("Error Checktype, Userid:7,")));
    const QJsonObject malformed = rejected[1].toObject();
    EXPECT_EQ(malformed.value(u"kind").toString(), QStringLiteral("malformed"));
    EXPECT_EQ(malformed.value(u"line").toInteger(), 3);
    EXPECT_EQ(malformed.value(u"text").toString(), QString::fromLatin1(longMalformed.left(512)));
    // The length is that of the full line, 701 bytes, so a reader can tell how much was left out
    // of the 512 kept.
    EXPECT_EQ(malformed.value(u"textBytes").toInteger(), longMalformed.size());
    EXPECT_TRUE(malformed.value(u"textCut").toBool());
    // Tokens are counted from 1: seven good bytes stand before "ZZ".
    EXPECT_EQ(malformed.value(u"reason").toString(), QStringLiteral("token 8 \"ZZ\" is not a hexadecimal byte"));
}

// One row of the table below. Each content becomes a log file of its own, the options go before
// the logs, and the exit code has to match both in the process and in its report.
struct ExitCase {
    const char* name;
    QList<QByteArray> logs;  // contents; "missing" names a file that is not there
    QStringList options;
    int exitCode;
    const char* outcome;  // of the report
};

// The codes are not ranked by size: a log that cannot be read (3) wins over refused records (4).
// The outcome is separate from the code, so a run that reached its end is "completed" even when it
// exits with 4.
TEST(Unattended, ExitCodeTellsTheWorstOutcome)
{
    const QByteArray good = packetLine({record("01"), record("02")});
    const QByteArray twice = packetLine({record("01"), record("01")});
    const QByteArray refused = packetLine({record("03", "14")});
    // One malformed line and one good line. A limit of 1 therefore still passes and a limit of 0
    // does not. Two such logs hold two malformed lines, which exceed a limit of 1 only when the
    // logs are added up.
    const QByteArray malformed = packetLine({record("ZZ")}) + packetLine({record("04")});
    const ExitCase cases[] = {
        {"all stored", {good}, {}, 0, "completed"},
        {"a repeat is no failure", {twice}, {}, 0, "completed"},
        {"a refused record", {good + refused}, {}, 4, "completed"},
        {"a refused record in a dry run", {refused}, {"--dry-run"}, 4, "completed"},
        {"malformed lines alone", {malformed}, {}, 0, "completed"},
        {"malformed lines within the limit", {malformed}, {"--max-malformed", "1"}, 0, "completed"},
        {"malformed lines over the limit", {malformed}, {"--max-malformed", "0"}, 4, "completed"},
        {"limit over all logs together", {malformed, malformed}, {"--max-malformed", "1"}, 4, "completed"},
        {"a missing log outweighs refusals", {refused, "missing", good}, {}, 3, "failed"},
        {"the database is missing", {good}, {"--connection", "Provider=SQLite;Data Source=/nonexistent/att.db"}, 1,
         "failed"},
    };
    for (const ExitCase& c : cases) {
        // Each case starts with a fresh database, since a record stored by one case would be a
        // repeat in the next.
        TestDatabase db;
        QStringList arguments = c.options;
        // A case that brings its own connection keeps it; that is how the missing database is
        // reached. The report still goes to the test folder, and is expected even when the
        // database cannot be opened.
        if (!arguments.contains(QStringLiteral("--connection")))
            arguments << "--connection" << db.connectionString();
        arguments << "--report" << db.dir() + QStringLiteral("/report.json");
        int n = 0;
        for (const QByteArray& content : c.logs) {
            // The number goes up only for files really written, so the missing path is named but
            // never created.
            arguments << (content == "missing" ? db.dir() + QStringLiteral("/missing.txt")
                                               : db.writeFile(QStringLiteral("log%1.txt").arg(++n), content));
        }
        const ProgramOutput run = runLogimport(arguments);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.name << ": " << run.err.toStdString();
        const QJsonObject report = readReport(db.dir() + QStringLiteral("/report.json"));
        EXPECT_EQ(report.value(u"exitCode").toInt(-1), c.exitCode) << c.name;
        EXPECT_EQ(report.value(u"outcome").toString(), QLatin1String(c.outcome)) << c.name;
    }
}

// A command line that cannot work stops before anything is imported.
TEST(Unattended, UsageErrorsImportNothing)
{
    // All cases share one database and one log, so the checks after the loop cover every run at
    // once.
    TestDatabase db;
    const QString log = db.writeFile(QStringLiteral("log.txt"), test::kWorkedLog);
    const QString report = db.dir() + QStringLiteral("/report.json");
    const struct {
        const char* name;
        QStringList arguments;
        // All these errors exit with 2, so a piece of the message is needed to show that the run
        // stopped for the intended reason.
        const char* errPart;
    } cases[] = {
        {"negative limit", {"--max-malformed", "-1", log}, "--max-malformed"},
        {"limit not a number", {"--max-malformed", "many", log}, "--max-malformed"},
        {"report in a missing folder", {"--report", db.dir() + "/no/such/report.json", log}, "report file"},
        {"rejects in a missing folder", {"--rejects", db.dir() + "/no/rejects.txt", log}, "rejects file"},
        {"report would replace the log", {"--report", log, log}, "would replace a log"},
        {"report and rejects one file", {"--report", report, "--rejects", report, log}, "same file"},
        {"report given twice", {"--report", report, "--report", report + "2", log}, "once"},
        {"dry run creating tables", {"--dry-run", "--create-schema", log}, "--dry-run"},
    };
    for (const auto& c : cases) {
        QStringList arguments{"--connection", db.connectionString()};
        arguments << c.arguments;
        const ProgramOutput run = runLogimport(arguments);
        EXPECT_EQ(run.exitCode, 2) << c.name;
        EXPECT_TRUE(run.err.contains(QLatin1String(c.errPart))) << c.name << ": " << run.err.toStdString();
        EXPECT_TRUE(run.out.isEmpty()) << c.name;
    }
    EXPECT_EQ(db.count(QStringLiteral("Checkinout")), 0);
    // One case names the log itself as the report, so the log must come through byte for byte.
    EXPECT_EQ(fileBytes(log), test::kWorkedLog);
    // Two of the cases name this path, and a rejected command line must not leave even an empty
    // report there.
    EXPECT_FALSE(QFileInfo::exists(report));
}

// A log that cannot be opened does not stop the run: the logs after it are still imported, and the
// failure shows in the final exit code. User 1 is in both the first and the third log, so the
// third also shows that rows from an earlier log count as repeats.
TEST(Unattended, SeveralLogsWithOneUnreadable)
{
    TestDatabase db;
    const QString first = db.writeFile(QStringLiteral("first.txt"), packetLine({record("01"), record("02", "14")}));
    const QString missing = db.dir() + QStringLiteral("/missing.txt");
    const QString third = db.writeFile(QStringLiteral("third.txt"), packetLine({record("01"), record("03")}));
    const QByteArray standardInput = packetLine({record("04")});
    const QString reportPath = db.dir() + QStringLiteral("/report.json");

    // Two of the five logs cannot be read: the missing file and the folder, which exists but is no
    // file. The "-" stands for standard input, which is fed from the bytes above.
    const ProgramOutput run = runLogimport(
        {"--connection", db.connectionString(), "--report", reportPath, first, missing, db.dir(), third, "-"},
        test::ProgramOptions().withInput(standardInput));
    EXPECT_EQ(run.exitCode, 3) << run.err.toStdString();
    // One block for each log, in order: its messages, then its summary.
    EXPECT_EQ(text(outLines(run)), text(QStringList{
                                 "Error Checktype, Userid:2, Checktime:06-07-04 08:13:20, Checktype:20, "
                                 "Sensorid:12345, WorkType:0, AttFlag:0",
                                 "Records number:2 ; Success:1",
                                 "Records number:0 ; Success:0",
                                 "Records number:0 ; Success:0",
                                 "Repeat Record, Userid:1, Checktime:06-07-04 08:13:20, Checktype:1, "
                                 "Sensorid:12345, WorkType:0, AttFlag:0",
                                 "Records number:2 ; Success:1",
                                 "Records number:1 ; Success:1",
                             }));
    // The reasons go to standard error, while standard output still gets a summary of zeros for
    // each failed log, so blocks and logs stay in step.
    EXPECT_TRUE(run.err.contains(QStringLiteral("cannot open log file ") + missing)) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains(QStringLiteral("cannot open log file ") + db.dir())) << run.err.toStdString();
    EXPECT_EQ(text(db.rows(QStringLiteral("select Userid from Checkinout order by Userid"))),
              text(QStringList{"1", "3", "4"}));

    const QJsonObject report = readReport(reportPath);
    const QJsonArray logs = report.value(u"logs").toArray();
    ASSERT_EQ(logs.size(), 5);
    const char* outcomes[] = {"completed", "failed", "failed", "completed", "completed"};
    // Each log has its own code: 4 for the refused record, 3 for the two unreadable ones, and 0
    // for the third, whose repeat is no failure. The run as a whole takes 3.
    const int exitCodes[] = {4, 3, 3, 0, 0};
    qint64 stored = 0;
    for (qsizetype i = 0; i < logs.size(); ++i) {
        const QJsonObject entry = logs[i].toObject();
        EXPECT_EQ(entry.value(u"outcome").toString(), QLatin1String(outcomes[i])) << i;
        EXPECT_EQ(entry.value(u"exitCode").toInt(), exitCodes[i]) << i;
        stored += count(entry.value(u"counts").toObject(), "stored");
    }
    EXPECT_EQ(logs[4].toObject().value(u"path").toString(), QStringLiteral("-"));
    // The field must be present and null: a missing field is undefined, for which isNull() is
    // false.
    EXPECT_TRUE(logs[4].toObject().value(u"size").isNull());
    EXPECT_TRUE(logs[1].toObject().value(u"error").toString().contains(QStringLiteral("missing.txt")));
    const QJsonObject totals = report.value(u"totals").toObject();
    // The totals are the sums over the logs: stored 1 + 0 + 0 + 1 + 1 = 3, and records 2 + 0 + 0 +
    // 2 + 1 = 5.
    EXPECT_EQ(count(totals, "stored"), stored);
    EXPECT_EQ(count(totals, "stored"), 3);
    EXPECT_EQ(count(totals, "records"), 5);
    EXPECT_EQ(count(totals, "logs"), 5);
    EXPECT_EQ(count(totals, "logsFailed"), 2);
    EXPECT_EQ(report.value(u"exitCode").toInt(), 3);
}

// The dry run changes no byte of the database, and says what the real run then does.
TEST(Unattended, DryRunChangesNothingAndForetellsTheRun)
{
    TestDatabase db;
    // Type 40 is added so that the last record (hexadecimal 28) is accepted, which a dry run can
    // foretell only by looking at this database's own Status rows.
    db.exec(QStringLiteral("insert into Status values (3, 3, 'three'), (40, 40, 'Break')"));
    // The record for user 5 in the log has type 1 and this row has type 3. It is a repeat all the
    // same, because user and time decide that, and the row keeps its 3.
    db.exec(QStringLiteral("insert into Checkinout (Userid, Checktime, Checktype) values (5, '2006-07-04 08:13:20', 3)"));
    const QString log = db.writeFile(
        QStringLiteral("log.txt"),
        packetLine({record("01", "07"), record("05"), record("01", "07"), record("06", "14"), record("07", "28")}) +
            packetLine({record("ZZ")}));
    // Comparing the raw file also finds changes that no query on the rows would show.
    const QByteArray before = fileBytes(db.path());
    const QStringList files = QDir(db.dir()).entryList(QDir::Files);  // attendance.db, log.txt
    const QString dryReport = db.dir() + QStringLiteral("/dry.json");

    // The dry run has to come first: after the real one the same log would give only repeats and
    // refusals, and the two outputs could not agree.
    const ProgramOutput dry =
        runLogimport({"--dry-run", "--connection", db.connectionString(), "--report", dryReport, log});
    EXPECT_EQ(fileBytes(db.path()), before) << "the dry run changed the database file";
    EXPECT_EQ(text(QDir(db.dir()).entryList(QDir::Files)),
              text([&] {
                  QStringList expected = files;
                  expected << QStringLiteral("dry.json");
                  // entryList sorts by name, so the added file must be sorted into its place
                  // before the comparison.
                  expected.sort();
                  return expected;
              }()))
        << "no file but the report is made";
    EXPECT_TRUE(dry.err.contains(QStringLiteral("Dry run: nothing was written"))) << dry.err.toStdString();
    EXPECT_TRUE(readReport(dryReport).value(u"dryRun").toBool());

    const QString realReport = db.dir() + QStringLiteral("/real.json");
    const ProgramOutput real = runLogimport({"--connection", db.connectionString(), "--report", realReport, log});
    EXPECT_EQ(dry.exitCode, 4);
    EXPECT_EQ(dry.exitCode, real.exitCode);
    EXPECT_EQ(dry.out, real.out);
    EXPECT_EQ(readReport(dryReport).value(u"logs").toArray()[0].toObject().value(u"counts"),
              readReport(realReport).value(u"logs").toArray()[0].toObject().value(u"counts"));
    EXPECT_EQ(text(db.rows(QStringLiteral("select Userid, Checktype from Checkinout order by Userid"))),
              text(QStringList{"1|7", "5|3", "7|40"}));
}

// A dry run reading a slow log does not hold up another program's writes: its
// reads end with each batch, as a run's writes do.
TEST(Unattended, DryRunLetsOtherWritersIn)
{
    TestDatabase db;
    // A named pipe has no end of file while its writer is open, which keeps the dry run in the
    // middle of its log while the other program writes.
    const QString fifo = db.dir() + QStringLiteral("/live.txt");
    ASSERT_TRUE(makeFifo(fifo));
    LogimportProcess process({"--dry-run", "--connection", db.connectionString(), fifo});
    ASSERT_TRUE(process.started());
    const int writer = openFifoForWriting(fifo);
    ASSERT_GE(writer, 0) << "logimport never opened the log";
    // A refused record shows on standard error once the dry run has read the database.
    const QByteArray line = packetLine({record("01"), record("02", "14")});
    ASSERT_EQ(::write(writer, line.constData(), static_cast<size_t>(line.size())), line.size());
    // This wait is what sets the order: without it the insert below could run before the dry run
    // had touched the database, and the test would prove nothing.
    const QByteArray err = process.readErrorUntil("record refused");
    ASSERT_TRUE(err.contains("record refused")) << err.toStdString();

    // The side connection waits up to 5 seconds for a lock.
    QElapsedTimer timer;
    timer.start();
    db.exec(QStringLiteral("insert into Checkinout (Userid, Checktime, Checktype) values (9, '2020-01-01 00:00:00', 1)"));
    // The limit lies below the 5 seconds of the lock wait, so an insert that was held up for the
    // full wait cannot pass.
    EXPECT_LT(timer.elapsed(), 4000) << "the write waited for the dry run";
    ::close(writer);
    // Closing the pipe gives the program its end of file. With the writer still open it would go
    // on waiting for input and this would time out.
    ASSERT_TRUE(process.waitForEnd(std::chrono::seconds(60)));
    EXPECT_EQ(process.finish().exitCode, 4);
    // The one row is the insert above; user 1 from the dry run must not be there.
    EXPECT_EQ(db.count(QStringLiteral("Checkinout")), 1);
}

// The rejects file holds the original lines; fixed, it imports like any log.
TEST(Unattended, RejectsFileFixedAndImportedAgain)
{
    TestDatabase db;
    const QByteArray refusedLine = packetLine({record("01"), record("02", "14")});
    const QByteArray malformedLine = packetLine({record("03"), record("ZZ")});
    // The two rejected lines stand between good ones with noise in the middle, so the rejects file
    // has to pick them out in order and leave the noise behind.
    const QString log = db.writeFile(QStringLiteral("log.txt"), packetLine({record("04")}) + refusedLine +
                                                                    "noise\n" + malformedLine +
                                                                    packetLine({record("05")}));
    const QString rejects = db.dir() + QStringLiteral("/rejects.txt");
    const ProgramOutput first = runLogimport({"--connection", db.connectionString(), "--rejects", rejects, log});
    EXPECT_EQ(first.exitCode, 4) << first.err.toStdString();
    const QByteArray rejected = fileBytes(rejects);
    // User 1 was stored but is written again, as its line is kept whole. User 3 was not stored,
    // because one bad token rejects the entire malformed line.
    ASSERT_EQ(rejected, refusedLine + malformedLine) << "a line with a refused record is written once, in log order";

    QByteArray fixed = rejected;
    // The zeros on both sides tie the match to the check type byte, so that no other 14 in the
    // line is changed. The second replacement turns the bad token into user 6.
    fixed.replace(" 00 14 00 ", " 00 01 00 ");
    fixed.replace("ZZ", "06");
    const QString fixedPath = db.writeFile(QStringLiteral("fixed.txt"), fixed);
    // The same rejects path is used again, so the first run's lines had to be read before this
    // point. Of the four records, user 1 repeats and users 2, 3 and 6 are stored.
    const ProgramOutput again = runLogimport({"--connection", db.connectionString(), "--rejects", rejects, fixedPath});
    EXPECT_EQ(again.exitCode, 0) << again.err.toStdString();
    EXPECT_EQ(outLines(again).last(), QStringLiteral("Records number:4 ; Success:3"));
    EXPECT_TRUE(outLines(again).first().startsWith(QStringLiteral("Repeat Record, Userid:1,")))
        << "the record stored the first time is a repeat";
    // The file must exist and be empty: fileBytes fails if it cannot be opened, and lines left
    // from the first run would show here.
    EXPECT_EQ(fileBytes(rejects), QByteArray()) << "nothing rejected this time";
    EXPECT_EQ(text(db.rows(QStringLiteral("select Userid from Checkinout order by Userid"))),
              text(QStringList{"1", "2", "3", "4", "5", "6"}));
}

// Quiet drops the messages for repeats and refused records from both streams. The refusal is then
// visible only in the gap between the two numbers and in the exit code.
TEST(Unattended, QuietPrintsTheSummariesOnly)
{
    TestDatabase db;
    const QString log = db.writeFile(QStringLiteral("log.txt"),
                                     packetLine({record("01"), record("01"), record("02", "14")}));
    // The log is given twice: the first pass stores user 1 once out of three records, and the
    // second stores nothing, as both copies of user 1 are now repeats.
    const ProgramOutput quiet = runLogimport({"--quiet", "--connection", db.connectionString(), log, log});
    EXPECT_EQ(quiet.exitCode, 4);
    EXPECT_EQ(quiet.out, QStringLiteral("Records number:3 ; Success:1\nRecords number:3 ; Success:0\n"));
    EXPECT_EQ(quiet.err, QString()) << "nothing but failures on standard error";

    // Off a terminal and without --progress, no progress either.
    const ProgramOutput plain = runLogimport({"--connection", db.connectionString(), log});
    EXPECT_FALSE(plain.err.contains(QStringLiteral("progress"))) << plain.err.toStdString();
}

// Off a terminal, --progress writes plain lines; the interval is made short here.
TEST(Unattended, ProgressLinesOffATerminal)
{
    TestDatabase db;
    const QString log = db.writeFile(QStringLiteral("log.txt"), test::manyRecordsLog(100, 10));
    // Temporary files are not terminals, which selects the plain lines rather than the bar, and
    // they vanish when closed.
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    ASSERT_TRUE(out && err);
    CommandStreams streams;
    streams.out = out;
    streams.err = err;
    // With no interval a line is due at once, so the first one can be expected after a single log
    // line.
    streams.progressInterval = std::chrono::milliseconds(0);
    const std::atomic<bool> stop{false};
    // Called within the test process, because the interval is set through the streams. The program
    // name has to be passed as the first argument here.
    const int exitCode = runLogImport({"logimport", "--progress", "--quiet", "--connection", db.connectionString(), log},
                                      db.dir(), streams, stop);
    EXPECT_EQ(exitCode, 0);
    // The stream was just written to, and C requires a reposition before the same stream is read.
    std::rewind(err);
    QByteArray text(4096, '\0');
    // The buffer is cut to the bytes really read. Output of more than 4096 bytes would lose its
    // end, and with it the last line looked for below.
    text.resize(static_cast<qsizetype>(std::fread(text.data(), 1, static_cast<size_t>(text.size()), err)));
    std::fclose(out);
    std::fclose(err);
    const qint64 size = QFileInfo(log).size();
    EXPECT_TRUE(text.startsWith("logimport: progress: 1 lines, ")) << text.toStdString();
    // Then the rate and the times, as the terminal's bar shows them.
    const QRegularExpression last(QStringLiteral(R"(logimport: progress: 10 lines, %1 of %1 bytes \(100%\), )"
                                                 R"((\d+k?|\d+\.\dM|-) rec/s, \d\d:\d\d elapsed(, 00:00 left)?\n)")
                                      .arg(size));
    EXPECT_TRUE(last.match(QString::fromLatin1(text)).hasMatch()) << text.toStdString();
}

// The pipe holds the run inside its first log, so the signal arrives in the middle of work with a
// second log still waiting. The exit code 130 takes the place of the 4 that the refused record
// would give.
TEST(Unattended, InterruptedRunStillWritesItsReport)
{
    TestDatabase db;
    const QString fifo = db.dir() + QStringLiteral("/live.txt");
    ASSERT_TRUE(makeFifo(fifo));
    const QString later = db.writeFile(QStringLiteral("later.txt"), packetLine({record("09")}));
    const QString reportPath = db.dir() + QStringLiteral("/report.json");

    LogimportProcess process({"--connection", db.connectionString(), "--report", reportPath, fifo, later});
    ASSERT_TRUE(process.started());
    const int writer = openFifoForWriting(fifo);
    ASSERT_GE(writer, 0) << "logimport never opened the log";
    // A refused record, then the stop: the stop is what the exit code tells.
    const QByteArray first = packetLine({record("01"), record("02", "14")});
    ASSERT_EQ(::write(writer, first.constData(), static_cast<size_t>(first.size())), first.size());
    const QByteArray err = process.readErrorUntil("record refused");
    ASSERT_TRUE(err.contains("record refused")) << err.toStdString();
    // Sent only after the refusal has been seen, so the run is stopped while importing and not
    // while starting up. The writer stays open until the process ends, which proves that the
    // signal ended it and not the end of the log.
    process.signal(SIGTERM);
    ASSERT_TRUE(process.waitForEnd(std::chrono::seconds(60)));
    ::close(writer);
    EXPECT_EQ(process.finish().exitCode, 130);

    const QJsonObject report = readReport(reportPath);
    EXPECT_EQ(report.value(u"outcome").toString(), QStringLiteral("interrupted"));
    EXPECT_EQ(report.value(u"exitCode").toInt(), 130);
    const QJsonArray logs = report.value(u"logs").toArray();
    ASSERT_EQ(logs.size(), 2);
    EXPECT_EQ(logs[0].toObject().value(u"outcome").toString(), QStringLiteral("interrupted"));
    EXPECT_EQ(count(logs[0].toObject().value(u"counts").toObject(), "refused"), 1);
    // No fixed number is expected; what matters is that the report claims exactly the rows the
    // database kept after the stop.
    EXPECT_EQ(count(logs[0].toObject().value(u"counts").toObject(), "stored"), db.count(QStringLiteral("Checkinout")));
    // The second log was never reached but still has its entry, so a script can see which logs are
    // left to import.
    EXPECT_EQ(logs[1].toObject().value(u"outcome").toString(), QStringLiteral("not started"));
}

// --help is made from the options, and the README names every one of them and
// every exit code.
TEST(Unattended, HelpAndReadmeDescribeEveryOption)
{
    const ProgramOutput help = runLogimport({"--help"});
    ASSERT_EQ(help.exitCode, 0);
    EXPECT_TRUE(help.out.startsWith(QStringLiteral("Usage: logimport [options] LOG...\n"))) << help.out.toStdString();
    // ATT_SOURCE_DIR must be a string literal, as it is joined to the file name at compile time.
    QFile readmeFile(QStringLiteral(ATT_SOURCE_DIR "/README.md"));
    ASSERT_TRUE(readmeFile.open(QIODevice::ReadOnly));
    const QString readme = QString::fromUtf8(readmeFile.readAll());

    // "  --name <VALUE>   Description": every option has a description.
    const QRegularExpression optionLine(QStringLiteral("^  (?:-\\w, )?(--[a-z-]+)(?: <[A-Z]+>)? +(\\S.*)$"),
                                        QRegularExpression::MultilineOption);
    int options = 0;
    for (auto it = optionLine.globalMatch(help.out); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        ++options;
        // Only the opening backtick is matched, so the README may write the option with its value
        // inside the same quotes.
        EXPECT_TRUE(readme.contains(QStringLiteral("`") + match.captured(1)))
            << match.captured(1).toStdString() << " is not in the README";
    }
    // Guards the loop: if the layout of the help changed and nothing matched, the loop would check
    // nothing and still pass.
    EXPECT_GE(options, 12);
    for (const char* code : {"0", "1", "2", "3", "4", "130"}) {
        // The space after the code, like the bar in the README's table row, keeps "1" from being
        // found in "130".
        EXPECT_TRUE(help.out.contains(QStringLiteral("\n  %1 ").arg(QLatin1String(code)))) << code;
        EXPECT_TRUE(readme.contains(QStringLiteral("\n| %1 |").arg(QLatin1String(code)))) << code;
    }
}

}  // namespace
}  // namespace att
