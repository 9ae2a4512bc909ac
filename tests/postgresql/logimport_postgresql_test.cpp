// logimport against a real PostgreSQL server: the same output as on SQLite,
// several importers at once, and the failures a shared server brings.

#include "tests/common/fifolog.h"
#include "tests/common/logfixtures.h"
#include "tests/common/logimportprocess.h"
#include "tests/common/postgresqldatabase.h"
#include "tests/common/testdatabase.h"
#include "tests/common/throwawayserver.h"
#include "tests/common/waituntil.h"

#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace att {
namespace {

using test::LogimportProcess;
using test::PostgreSqlDatabase;
using test::PostgreSqlTest;
using test::ProgramOutput;

// Runs on a server take longer than the other tests' runs.
test::ProgramOptions serverRun(const test::ProgramOptions& options = {})
{
    // Works on a copy: the caller's other options, such as the output files, are kept and only the
    // timeout is replaced.
    test::ProgramOptions longer = options;
    longer.timeout = std::chrono::minutes(3);
    return longer;
}

QStringList importArguments(const QString& connectionString, const QStringList& arguments)
{
    return QStringList{QStringLiteral("--connection"), connectionString} + arguments;
}

ProgramOutput runImport(const QString& connectionString, const QStringList& arguments)
{
    // Returns once the program has ended. Tests that act while an importer runs use
    // LogimportProcess and call finish() themselves.
    return test::runLogimport(importArguments(connectionString, arguments), serverRun());
}

QList<QByteArray> linesOf(const QByteArray& text)
{
    // A closing newline leaves an empty last piece, which is dropped: "a\nb\n" gives two lines.
    // Blank lines further up are kept, unlike in the overload for QString.
    QList<QByteArray> lines = text.split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

QStringList linesOf(const QString& text)
{
    // Drops every empty line, so the counts taken from program output are of lines that hold text.
    return text.split(u'\n', Qt::SkipEmptyParts);
}

// SplitMix64: the same numbers on every platform.
class Random {
public:
    // The seed settles the whole sequence, so a seed named in a test case always yields the same
    // log.
    explicit Random(std::uint64_t seed) : m_state(seed) {}
    std::uint64_t next()
    {
        // Unsigned arithmetic wraps at 64 bits, which the algorithm relies on. Only the addition
        // changes the state; the mixing below works on a copy.
        std::uint64_t z = (m_state += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    // Gives 0 to n - 1; n must be above zero, as it is the divisor.
    int below(int n) { return static_cast<int>(next() % static_cast<std::uint64_t>(n)); }
    bool chance(int percent) { return below(100) < percent; }

private:
    std::uint64_t m_state;
};

// Writes the lowest `count` bytes of the value as two-digit hexadecimal, the highest byte first,
// with a space before each unless the line is empty. 2101 in four bytes becomes "00 00 08 35".
// Bytes above `count` are dropped without notice.
void appendBytes(QByteArray& line, std::uint64_t value, int count)
{
    for (int i = count - 1; i >= 0; --i) {
        if (!line.isEmpty())
            line += ' ';
        line += QByteArray::number(static_cast<unsigned>((value >> (8 * i)) & 0xFF), 16).rightJustified(2, '0').toUpper();
    }
}

// A log as a receiving program writes one, with everything the import has to
// sort out: noise, blank and malformed lines, packets resent, the same user
// at the same time again, check types no Status row holds, door-open records,
// short and 40-bit user ids, users 0 and 4294967295 (skipped), a packet
// claiming more records than a packet holds, records cut off by the line's
// end, and devices 2101 to 2106.
QByteArray mixedLog(std::uint64_t seed, int packets)
{
    // All choices are drawn from this one generator, so adding, removing or moving a draw changes
    // everything that follows it in the log.
    Random random(seed);
    static constexpr std::array<std::uint64_t, 12> kUsers{
        10001, 10002, 10003, 10004, 10005, 77, 4242, 1000000000000, 0xFFFFFFFF, 0, 0xFF00000005, 987654321};
    QByteArray log = "Receiver started, listening on UDP port 5010\n\n";
    QByteArray previous;
    for (int p = 0; p < packets; ++p) {
        // Four of the twenty values lead to the special lines, the other sixteen to an ordinary
        // packet. Each round counts towards `packets`, whichever it writes.
        switch (random.below(20)) {
        case 0:
            log += "Heartbeat from 192.168.10.21\n";
            continue;
        case 1:
            log += "A5 00 00 08 35 C0 00 00 00 01 00 00 00 27 ZZ 0C 3B 8E 20 00 01 00 00 00\n";  // not hexadecimal
            continue;
        case 2:
            // Nothing can be resent before the first ordinary packet, so such a round leaves the
            // switch and builds a packet instead. `previous` holds ordinary packets only, cut-off
            // ones included.
            if (!previous.isEmpty()) {
                log += previous;  // resent
                continue;
            }
            break;
        case 3:
            log += "A5 00 00 08 35 C0 00 00 00 1A 00 00 00 27 11 0C 3B 8E 20 00 01 00 00 00\n";  // 26 records
            continue;
        default:
            break;
        }
        const int device = 2101 + random.below(6);
        // 1 to 25 records, so a count of 26 comes only from the fixed line above.
        const int count = 1 + random.below(25);
        QByteArray line;
        // The header takes 1 + 4 + 1 + 3 + 1 = 10 bytes, and each record after it 5 + 4 + 1 + 1 +
        // 3 = 14. The fixed lines above have the same layout: 24 bytes with room for one record.
        appendBytes(line, 0xA5, 1);
        appendBytes(line, static_cast<std::uint64_t>(device), 4);
        appendBytes(line, 0xC0, 1);
        appendBytes(line, 0, 3);
        appendBytes(line, static_cast<std::uint64_t>(count), 1);
        for (int r = 0; r < count; ++r) {
            const std::uint64_t user = kUsers[static_cast<std::size_t>(random.below(static_cast<int>(kUsers.size())))];
            // One of 40 times, a minute apart. With twelve users that makes at most 480 pairs of
            // user and time, far fewer than the records 400 rounds bring, so repeats are
            // plentiful.
            const std::uint64_t seconds = 0x0C3B8E20 + static_cast<std::uint64_t>(60 * random.below(40));
            int check = random.below(4);
            if (random.chance(10))
                check = 16 + random.below(40);  // refused: no Status row
            // The refused types end at 55, below 0x80, so the flag never runs into the type's own
            // bits.
            if (random.chance(10))
                check |= 0x80;  // door open
            appendBytes(line, user, 5);
            appendBytes(line, seconds, 4);
            appendBytes(line, static_cast<std::uint64_t>(random.below(2)), 1);
            appendBytes(line, static_cast<std::uint64_t>(check), 1);
            appendBytes(line, static_cast<std::uint64_t>(random.chance(80) ? 0 : random.below(0x1000000)), 3);
        }
        // A byte takes three characters with its space, so 1 to 12 whole bytes go. A record has
        // 14, so at least two bytes of the last one remain and the records before it stay whole.
        // The header still claims the full count.
        if (random.chance(5))
            line.chop(3 * (1 + random.below(12)));  // the last record cut off
        line += '\n';
        log += line;
        previous = line;
    }
    return log + "Receiver stopped\n";
}

// Devices 2104 and 2106 have no row, 2105 has two, and there are NULLs and a text with quotes, a
// backslash and braces. The comparison thus covers lookups that miss, duplicates and awkward text.
const QString kDevicesWithNumbers = QStringLiteral(
    "insert into FingerClient (Clientid, ClientName, RecStatus, Clientnumber) values "
    "(2101, 'Main entrance', 0, '1'), (2102, 'Turnstile', 1, '2'), (2103, 'Exit', 2, NULL), "
    "(2105, 'Gate', NULL, 'Gate \"A\", \\door {1}'), (2105, 'Gate again', 1, 'second row')");
// Text device ids compare character for character: '02104' is not device 2104.
const QString kDevicesWithText = QStringLiteral(
    "insert into FingerClient (Clientid, ClientName, RecStatus, Clientnumber) values "
    "('2101', 'Main entrance', 0, '1'), ('02104', 'Old gate', 2, 'old'), ('2103', 'Exit', 2, NULL), "
    "('2106', 'Yard', 1, '')");
const QString kTextDeviceTable = QStringLiteral(
    "create table FingerClient (Clientid TEXT, ClientName TEXT, RecStatus INTEGER, Clientnumber TEXT)");

// Records and Status as text, each engine's check time and flag written alike,
// in the order they were stored.
const QString kSelectRows = QStringLiteral(
    "select Userid, %1, Checktype, Sensorid, WorkType, AttFlag, %2 from Checkinout order by Logid");
const QString kSelectStatus = QStringLiteral("select Statusid, StatusChar, StatusText from Status order by Statusid");

// Standard error without the database's words for a refusal, which are each
// engine's own, and without the figures of the time each log took.
QString withoutReasons(QString err)
{
    // The dot stops at the end of the line, so only the reason goes. The refusal itself stays, and
    // both engines must still report the same ones in the same order.
    static const QRegularExpression reason(QStringLiteral("(record refused):.*"));
    // The multiline option lets ^ and $ match at every line; without it they would match only at
    // the ends of the whole text.
    static const QRegularExpression elapsed(QStringLiteral("^(Elapsed: ).*$"), QRegularExpression::MultilineOption);
    return err.replace(reason, QStringLiteral("\\1")).replace(elapsed, QStringLiteral("\\1"));
}

// Adds nothing to the fixture; its name gives these tests a suite of their own.
class LogimportPostgreSql : public PostgreSqlTest {};

// Puts the same devices and the same log into both engines and takes SQLite's output, exit code
// and rows as the measure for PostgreSQL. The log is imported twice: first into empty tables, then
// over its own rows.
TEST_F(LogimportPostgreSql, SameOutputAndRowsAsSqlite)
{
    const struct {
        const char* name;
        bool textDeviceIds;
        std::uint64_t seed;
    } cases[] = {
        {"numeric Clientid", false, 1},
        {"text Clientid", true, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PostgreSqlDatabase postgres(QStringLiteral("same_") + QString::number(c.seed));
        ASSERT_TRUE(postgres.error().isEmpty()) << postgres.error().toStdString();
        test::TestDatabase sqlite;
        // Only the server's database needs its tables made; the SQLite one already has them, as
        // the drop below relies on.
        const ProgramOutput created = runImport(postgres.connectionString(), {QStringLiteral("--create-schema")});
        ASSERT_EQ(created.exitCode, 0) << created.err.toStdString();
        if (c.textDeviceIds) {
            postgres.exec(QStringLiteral("drop table FingerClient"));
            postgres.exec(kTextDeviceTable);
            sqlite.exec(QStringLiteral("drop table FingerClient"));
            sqlite.exec(kTextDeviceTable);
        }
        postgres.exec(c.textDeviceIds ? kDevicesWithText : kDevicesWithNumbers);
        sqlite.exec(c.textDeviceIds ? kDevicesWithText : kDevicesWithNumbers);

        const QString log = sqlite.writeFile(QStringLiteral("mixed.txt"), mixedLog(c.seed, 400));
        for (const bool rerun : {false, true}) {
            SCOPED_TRACE(rerun ? "re-run" : "first run");
            const ProgramOutput onSqlite = runImport(sqlite.connectionString(), {log});
            const ProgramOutput onPostgres = runImport(postgres.connectionString(), {log});
            // 4: the run completed, and the database refused records.
            ASSERT_EQ(onSqlite.exitCode, rerun ? 0 : 4) << onSqlite.err.toStdString();
            // Measured against SQLite's exit code, which the line above has pinned to 4 for the
            // first run and 0 for the second.
            ASSERT_EQ(onPostgres.exitCode, onSqlite.exitCode) << onPostgres.err.toStdString();
            // The log holds all that it claims to; on the re-run every pair is stored.
            EXPECT_TRUE(onSqlite.out.contains("Repeat Record, "));
            // In the second run a record with an unknown check type is expected to count as a
            // repeat, since the first run stored another record of the same user and time.
            EXPECT_EQ(onSqlite.out.contains("Error Checktype, "), !rerun);
            EXPECT_TRUE(onSqlite.err.contains("cut off"));
            EXPECT_EQ(onPostgres.out.toStdString(), onSqlite.out.toStdString());
            EXPECT_EQ(withoutReasons(onPostgres.err).toStdString(), withoutReasons(onSqlite.err).toStdString());
        }
        const QStringList rows = sqlite.rows(kSelectRows.arg(QStringLiteral("Checktime"), QStringLiteral("OpenDoorFlag")));
        // Two empty results would also be equal, so the comparison below needs a fair number of
        // rows to mean anything.
        EXPECT_GT(rows.size(), 100);
        // The server's timestamp and flag are turned into the text and number that SQLite gives
        // when the columns are selected as they are.
        EXPECT_EQ(postgres.rows(kSelectRows.arg(QStringLiteral("to_char(Checktime, 'YYYY-MM-DD HH24:MI:SS')"),
                                                QStringLiteral("OpenDoorFlag::int"))),
                  rows);
        EXPECT_EQ(postgres.rows(kSelectStatus), sqlite.rows(kSelectStatus));
    }
}

// linesOf() drops the empty piece after the last newline; otherwise the reversed log would start
// with a blank line. The closing newline is put back at the end.
QByteArray reversedLines(const QByteArray& log)
{
    QList<QByteArray> lines = linesOf(log);
    std::reverse(lines.begin(), lines.end());
    return lines.join('\n') + '\n';
}

// Starts several importers on one new database, for each mix of logs and each set of indexes.
// Whoever comes first stores a pair; the others must report it as a repeat, with no record refused
// and no run failing.
TEST_F(LogimportPostgreSql, ConcurrentImportersStoreEachPairOnceAndReportTheRestAsRepeats)
{
    constexpr int kRecords = 12000;
    const QByteArray whole = test::manyRecordsLog(kRecords, 10);
    const QByteArray firstPart = test::manyRecordsLog(8000, 10);
    // 8000 records starting at 4001 reach 12000, so the two parts share 4001 to 8000 and together
    // make up the whole log.
    const QByteArray lastPart = test::manyRecordsLog(8000, 10, 4001);
    // Importers that go through the same pairs in opposite order can each wait for a row the other
    // has just inserted, a deadlock that same-order logs hardly bring about.
    const QByteArray reversed = reversedLines(whole);
    const struct {
        const char* name;
        std::vector<const QByteArray*> logs;
    } logCases[] = {
        {"two importers on one log", {&whole, &whole}},
        {"four importers on one log", {&whole, &whole, &whole, &whole}},
        {"overlapping logs", {&firstPart, &lastPart, &whole}},
        {"reversed logs", {&whole, &reversed, &whole, &reversed}},
    };
    // Without the unique index the server itself would accept a pair twice, so here it is up to
    // the importers to keep pairs single. A null change leaves the schema as created.
    const struct {
        const char* name;
        const char* change;
    } schemaCases[] = {
        {"with the unique index", nullptr},
        {"without a unique index", "drop index Checkinout_Checktime_Userid"},
        {"with a plain index led by Userid in place of the unique one", test::kPlainIndexInstead},
    };
    // Counts on across both loops, so each of the 3 x 4 = 12 combinations has its own database and
    // its own log files.
    int label = 0;
    for (const auto& schema : schemaCases) {
        for (const auto& c : logCases) {
            SCOPED_TRACE(std::string(c.name) + ", " + schema.name);
            PostgreSqlDatabase db(QStringLiteral("together_") + QString::number(++label));
            ASSERT_TRUE(db.error().isEmpty()) << db.error().toStdString();
            // New tables, Status empty: every importer seeds it at once.
            db.createSchema();
            if (schema.change)
                db.exec(QLatin1String(schema.change));

            // Their output goes to files: an importer blocked on a full pipe
            // would hold its batch open, and the others would wait for it.
            std::vector<std::unique_ptr<LogimportProcess>> importers;
            // Each importer gets its own copy of the log and its own output files, even where the
            // content is the same. All are started before the first is waited for, so they run
            // side by side.
            for (std::size_t i = 0; i < c.logs.size(); ++i) {
                const QString path = writeFile(QStringLiteral("log%1_%2.txt").arg(label).arg(i), *c.logs[i]);
                test::ProgramOptions toFiles;
                toFiles.outputFile = path + QStringLiteral(".out");
                toFiles.errorFile = path + QStringLiteral(".err");
                importers.push_back(std::make_unique<LogimportProcess>(importArguments(db.connectionString(), {path}),
                                                                       serverRun(toFiles)));
            }
            qint64 successes = 0;
            for (std::size_t i = 0; i < importers.size(); ++i) {
                const ProgramOutput run = importers[i]->finish();
                EXPECT_EQ(run.exitCode, 0) << "importer " << i << ": " << run.err.toStdString();
                EXPECT_FALSE(run.err.contains("record refused")) << run.err.toStdString();
                EXPECT_TRUE(run.err.contains("Records refused: 0\n")) << run.err.toStdString();
                const QStringList lines = linesOf(run.out);
                ASSERT_FALSE(lines.isEmpty());
                static const QRegularExpression summary(QStringLiteral("^Records number:(\\d+) ; Success:(\\d+)$"));
                const QRegularExpressionMatch match = summary.match(lines.last());
                ASSERT_TRUE(match.hasMatch()) << lines.last().toStdString();
                const qint64 records = match.captured(1).toLongLong();
                const qint64 stored = match.captured(2).toLongLong();
                // Each line of these logs holds ten records, so the summary must count ten for
                // each line, stored or not.
                EXPECT_EQ(records, linesOf(*c.logs[i]).size() * 10);
                // Every record this importer did not store is a repeat, said so.
                EXPECT_EQ(lines.size() - 1, records - stored);
                // An assertion, so the test stops at the first wrong line and does not report
                // thousands.
                for (qsizetype l = 0; l + 1 < lines.size(); ++l)
                    ASSERT_TRUE(lines[l].startsWith("Repeat Record, ")) << lines[l].toStdString();
                successes += stored;
            }
            EXPECT_EQ(db.count(QStringLiteral("Checkinout")), kRecords);
            // Two importers on one log read 24000 records between them: 12000 must count as
            // successes, in whatever shares, and the other 12000 as repeats.
            EXPECT_EQ(successes, kRecords) << "the summaries add up to the rows stored";
            // Counts the pairs stored more than once. The row count alone would not show a
            // duplicate that makes up for a missing row.
            EXPECT_EQ(db.rows(QStringLiteral("select count(*) from (select 1 from Checkinout "
                                             "group by Userid, Checktime having count(*) > 1) twice")),
                      QStringList{QStringLiteral("0")});
            // The importers all found Status empty; together they must leave one set of 16 rows.
            EXPECT_EQ(db.count(QStringLiteral("Status")), 16);
        }
    }
}

// A loopback port that nothing listens on: one the system just handed out
// and took back.
int closedPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    // The port stays zero, which asks the system to pick a free one. The socket is bound but never
    // listens.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = -1;
    // getsockname() tells which port was picked and is asked only after a successful bind. If
    // either call fails, the result stays -1.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

// Each case spoils one key of a working connection string. The run must end with exactly two
// lines, both giving the server's reason, and with no password in either.
TEST_F(LogimportPostgreSql, ConnectionFailuresExitOneWithTheDetailAndNoPassword)
{
    const int port = closedPort();
    ASSERT_GT(port, 0);

    const QString password = QStringLiteral("Wr0ng-S3cret");
    QMap<QString, QString> server;
    ASSERT_TRUE(parseConnectionString(db().connectionString(), &server));
    const QString serverPassword = server.value(QStringLiteral("password"));
    // Any text contains the empty string, so an empty password would make the search for it below
    // meaningless.
    ASSERT_FALSE(serverPassword.isEmpty());
    const struct {
        const char* name;
        QMap<QString, QString> changes;
        const char* detailPart;
    } cases[] = {
        {"wrong password", {{"password", password}}, "password authentication failed"},
        {"server down", {{"port", QString::number(port)}}, "Connection refused"},
        {"unknown database", {{"database", "att_no_such_database"}}, "does not exist"},
    };
    const QString log = writeFile(QStringLiteral("worked.txt"), test::kWorkedLog);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ProgramOutput run = runImport(db().connectionString(c.changes), {log});
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_TRUE(run.out.isEmpty()) << run.out.toStdString();
        const QStringList lines = linesOf(run.err);
        ASSERT_EQ(lines.size(), 2) << run.err.toStdString();
        // The server's reason, never the advice about a database file.
        EXPECT_TRUE(lines[0].startsWith(QStringLiteral("Cannot connect to the PostgreSQL server 127.0.0.1:")))
            << lines[0].toStdString();
        EXPECT_TRUE(lines[0].contains(c.detailPart)) << lines[0].toStdString();
        EXPECT_TRUE(lines[1].startsWith("Detail: PostgreSQL database ")) << lines[1].toStdString();
        EXPECT_TRUE(lines[1].contains(c.detailPart)) << lines[1].toStdString();
        EXPECT_FALSE(run.err.contains(password)) << run.err.toStdString();
        // The server's real password is looked for as well, since the cases that change the port
        // or the database still carry it.
        EXPECT_FALSE(run.err.contains(serverPassword)) << run.err.toStdString();
    }
}

// What libpq accepts is accepted: the database from a service file or the
// environment, and a list of hosts tried in turn.
TEST_F(LogimportPostgreSql, TheDatabaseAndHostsAreTakenAsLibpqTakesThem)
{
    const int port = closedPort();
    ASSERT_GT(port, 0);
    db().createSchema();
    QMap<QString, QString> server;
    ASSERT_TRUE(parseConnectionString(db().connectionString(), &server));
    // The service file gives the database name alone; host, port and user still come from the
    // connection string.
    const QString serviceFile = writeFile(QStringLiteral("pg_service.conf"),
                                          "[attendance]\ndbname=" + db().name().toUtf8() + "\n");
    const QString log = writeFile(QStringLiteral("worked.txt"), test::kWorkedLog);
    const QString none;  // a key removed
    // In the last case hosts and ports are lists paired by position: the first pair leads to the
    // closed port, the second to the real server, which must be tried after the first refuses.
    const struct {
        const char* name;
        QMap<QString, QString> changes;
        QMap<QString, QString> environment;
    } cases[] = {
        {"service file", {{"database", none}, {"service", "attendance"}}, {{"PGSERVICEFILE", serviceFile}}},
        {"PGDATABASE", {{"database", none}}, {{"PGDATABASE", db().name()}}},
        {"the second of two hosts",
         {{"host", server.value("host") + "," + server.value("host")},
          {"port", QString::number(port) + "," + server.value("port")}},
         {}},
    };
    // Counts the runs. The first stores the record, and the later ones must find it and report a
    // repeat, which shows that all three reached the same database.
    int stored = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case, so the environment of one does not carry over to the next.
        test::ProgramOptions options = serverRun();
        options.environment = c.environment;
        const ProgramOutput run = test::runLogimport(importArguments(db().connectionString(c.changes), {log}), options);
        EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
        EXPECT_EQ(run.out, stored++ == 0 ? QStringLiteral("Records number:1 ; Success:1\n")
                                         : QStringLiteral("Repeat Record, %1\nRecords number:1 ; Success:0\n")
                                               .arg(test::kWorkedRecord));
    }
    EXPECT_EQ(db().count(QStringLiteral("Checkinout")), 1);
}

// Each case damages one table of a fresh schema and expects the run to end with code 3 and a
// single line naming that table.
TEST_F(LogimportPostgreSql, MissingTableOrColumnEndsTheRunBeforeTheFirstLine)
{
    // PostgreSQL folds unquoted names to lower case, so its messages say "worktype" where the
    // statement says WorkType. `cascade` also drops what depends on Status, such as a foreign key,
    // which would stop a plain drop.
    const struct {
        const char* name;
        const char* change;
        const char* expected;
    } cases[] = {
        {"Checkinout column", "alter table Checkinout drop column WorkType",
         "logimport: table Checkinout: column \"worktype\" of relation \"checkinout\" does not exist"},
        {"Checkinout", "drop table Checkinout", "logimport: table Checkinout: relation \"checkinout\" does not exist"},
        {"Status", "drop table Status cascade", "logimport: table Status: relation \"status\" does not exist"},
        {"FingerClient column", "alter table FingerClient drop column RecStatus",
         "logimport: table FingerClient: column \"recstatus\" does not exist"},
    };
    const QString log = writeFile(QStringLiteral("worked.txt"), test::kWorkedLog);
    int label = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A database for each case, because the change damages the tables for good.
        PostgreSqlDatabase db(QStringLiteral("missing_") + QString::number(++label));
        ASSERT_TRUE(db.error().isEmpty()) << db.error().toStdString();
        db.createSchema();
        db.exec(QLatin1String(c.change));
        const ProgramOutput run = runImport(db.connectionString(), {log});
        EXPECT_EQ(run.exitCode, 3);
        EXPECT_TRUE(run.out.isEmpty()) << "nothing was read: " << run.out.toStdString();
        EXPECT_EQ(run.err.toStdString(), std::string(c.expected) + '\n');
    }
}

TEST_F(LogimportPostgreSql, CreateSchemaThenImport)
{
    const QString log = writeFile(QStringLiteral("worked.txt"), test::kWorkedLog);
    ProgramOutput run = runImport(db().connectionString(), {QStringLiteral("--create-schema"), log});
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_EQ(run.out, "Records number:1 ; Success:1\n");
    EXPECT_TRUE(run.err.startsWith("Created the attendance tables.\n")) << run.err.toStdString();

    // The same switch on a database that already has the tables is refused with one line, and the
    // record stored before stays.
    run = runImport(db().connectionString(), {QStringLiteral("--create-schema")});
    EXPECT_EQ(run.exitCode, 3);
    EXPECT_EQ(linesOf(run.err).size(), 1) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains("is not empty")) << run.err.toStdString();
    EXPECT_EQ(db().count(QStringLiteral("Checkinout")), 1);
}

using test::ThrowawayServer;

TEST_F(LogimportPostgreSql, ServerLostMidRunStopsAtOnceWithOneLine)
{
    // This test stops the server, so it needs one of its own; the server the other tests share
    // must keep running.
    ThrowawayServer server;
    ASSERT_TRUE(server.error().isEmpty()) << server.error().toStdString();
    PostgreSqlDatabase db(QStringLiteral("lost"), server.connectionString());
    ASSERT_TRUE(db.error().isEmpty()) << db.error().toStdString();
    db.createSchema();
    // Long enough that the stop falls well inside the run; the summary below confirms that fewer
    // records were read than the log holds.
    const QString log = writeFile(QStringLiteral("big.txt"), test::manyRecordsLog(300000, 25));

    LogimportProcess importer(importArguments(db.connectionString(), {log}), serverRun());
    // Stop the server once the first batches are committed.
    test::waitUntil([&] { return db.count(QStringLiteral("Checkinout")) > 0; });
    ASSERT_TRUE(server.control(QStringLiteral("stop")));
    // Waits for the importer while the server is still down, so it cannot finish by connecting
    // again. The restart afterwards is for counting the rows.
    const ProgramOutput run = importer.finish();
    ASSERT_TRUE(server.control(QStringLiteral("start")));

    EXPECT_EQ(run.exitCode, 3);
    const QStringList err = linesOf(run.err);
    ASSERT_EQ(err.size(), 1) << "one line, no driver noise: " << run.err.toStdString();
    EXPECT_TRUE(err[0].startsWith("logimport: stopped at log line ")) << err[0].toStdString();
    EXPECT_TRUE(err[0].contains("the connection to the PostgreSQL server was lost")) << err[0].toStdString();
    const QStringList out = linesOf(run.out);
    ASSERT_EQ(out.size(), 1) << "no line per packet: " << run.out.left(2000).toStdString();
    static const QRegularExpression summary(QStringLiteral("^Records number:(\\d+) ; Success:(\\d+)$"));
    const QRegularExpressionMatch match = summary.match(out[0]);
    ASSERT_TRUE(match.hasMatch()) << out[0].toStdString();
    EXPECT_LT(match.captured(1).toInt(), 300000) << "the run ended before the log did";

    // The side connection ended with the server; a new one counts the rows.
    db.reconnect();
    EXPECT_GT(match.captured(2).toInt(), 0);
    // A batch the stop cut short is rolled back, so its records must not be in Success. The
    // summary may count only what was committed.
    EXPECT_EQ(db.count(QStringLiteral("Checkinout")), match.captured(2).toInt()) << "rows stored equal Success";
    EXPECT_FALSE(run.err.contains("Password")) << run.err.toStdString();
}

// A dry run holds a read transaction instead of a write one; losing the
// session under it ends the run just as cleanly.
TEST_F(LogimportPostgreSql, ServerLostUnderADryRunStopsWithOneLine)
{
    ThrowawayServer server;
    ASSERT_TRUE(server.error().isEmpty()) << server.error().toStdString();
    PostgreSqlDatabase db(QStringLiteral("lostdry"), server.connectionString());
    ASSERT_TRUE(db.error().isEmpty()) << db.error().toStdString();
    db.createSchema();

    // The log comes through a pipe: the first half, then the server stops,
    // then the rest, so the loss falls in the middle of the run.
    const QByteArray log = test::manyRecordsLog(20000, 25);
    // Finds the first newline at or after the middle and steps past it, so the first half ends
    // with a whole line.
    const qsizetype half = log.indexOf('\n', log.size() / 2) + 1;
    QTemporaryDir pipeDir;
    const QString pipe = pipeDir.filePath(QStringLiteral("log.fifo"));
    ASSERT_TRUE(test::makeFifo(pipe));
    // The importer starts before the pipe is opened for writing, as it is the reader the writing
    // end needs.
    LogimportProcess importer(importArguments(db.connectionString(), {QStringLiteral("--dry-run"), pipe}), serverRun());
    const int writer = test::openFifoForWriting(pipe);
    ASSERT_GE(writer, 0) << "logimport never opened the log";
    // Clears O_NONBLOCK. The half may be larger than the pipe holds, and a blocking write waits
    // for the importer to make room where a non-blocking one would return short.
    ASSERT_EQ(::fcntl(writer, F_SETFL, 0), 0) << "blocking writes";
    ASSERT_EQ(::write(writer, log.constData(), static_cast<size_t>(half)), half);
    // The first half read, and the batches that read the database ended: its
    // session left idle.
    const QString busySessions = QStringLiteral(
        "select count(*) from pg_stat_activity where datname = current_database() and pid <> pg_backend_pid() "
        "and state <> 'idle'");
    EXPECT_TRUE(test::waitUntil([&] {
        // Both are needed: an empty pipe shows only that the bytes were taken, not that the
        // queries for them have ended. A session "idle in transaction" still counts as busy, as
        // its state is not plain 'idle'.
        return test::fifoDrained(writer) && db.rows(busySessions) == QStringList{QStringLiteral("0")};
    }));
    ASSERT_TRUE(server.control(QStringLiteral("stop")));
    // The run may end before it has read the rest: the write then fails.
    std::signal(SIGPIPE, SIG_IGN);
    // Written from a thread, because a blocking write may wait for the importer while the test
    // waits for its end. Closing the pipe then gives the importer the end of the log.
    std::thread restWriter([&] {
        const QByteArray rest = log.mid(half);
        // The result is not checked, as the write may fail once the importer has gone.
        [[maybe_unused]] const ssize_t written = ::write(writer, rest.constData(), static_cast<size_t>(rest.size()));
        ::close(writer);
    });
    const ProgramOutput run = importer.finish();
    // The thread uses the log and the descriptor by reference, so it must end before they go out
    // of scope.
    restWriter.join();
    ASSERT_TRUE(server.control(QStringLiteral("start")));

    EXPECT_EQ(run.exitCode, 3);
    const QStringList err = linesOf(run.err);
    // One line more than in a real run: the dry run's notice still comes after the failure.
    ASSERT_EQ(err.size(), 2) << "the failure and the dry run's notice, no driver noise: " << run.err.toStdString();
    EXPECT_TRUE(err[0].startsWith("logimport: stopped at log line ")) << err[0].toStdString();
    EXPECT_TRUE(err[0].contains("the connection to the PostgreSQL server was lost")) << err[0].toStdString();
    EXPECT_EQ(err[1], "Dry run: nothing was written to the database.");
    db.reconnect();
    EXPECT_EQ(db.count(QStringLiteral("Checkinout")), 0);
}

}  // namespace
}  // namespace att
