// One contract over every statement path: SQLite, PostgreSQL, ODBC and the dry
// run. The same demanding batch goes through the real logimport on each, and
// each must give the same message lines in log order, the same report counts,
// the same exit code and the same rows (a dry run: the same messages, and no
// row written).

#include "tests/common/odbcdatabase.h"
#include "tests/common/postgresqldatabase.h"
#include "tests/common/resumedprogram.h"
#include "tests/common/testdatabase.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <type_traits>
#include <utility>

namespace att::test {
namespace {

enum class StatementPath { Sqlite, PostgreSql, Odbc, DryRun };

QString fixture(const char* name)
{
    return QStringLiteral(ATT_SOURCE_DIR "/tests/contract/fixtures/") + QLatin1String(name);
}

bool underCi()
{
    const QString ci = qEnvironmentVariable("CI").toLower();
    return ci == u"true" || ci == u"1";
}

// What the contract needs of a database, whatever the engine behind it.
class ContractDatabase {
public:
    virtual ~ContractDatabase() = default;
    virtual QString connectionString() const = 0;
    virtual void exec(const QString& sql) = 0;
    virtual QStringList rows(const QString& sql) = 0;
    // Checktime as the text 'YYYY-MM-DD HH:MM:SS', in the engine's own SQL.
    virtual QString checkTimeText() const = 0;
    // The database file, where there is one.
    virtual QString file() const { return {}; }
};

template <typename Database>
class ContractDatabaseOf final : public ContractDatabase {
public:
    template <typename... Arguments>
    ContractDatabaseOf(QString checkTimeText, Arguments&&... arguments)
        : m_db(std::forward<Arguments>(arguments)...), m_checkTimeText(std::move(checkTimeText))
    {
    }

    Database& db() { return m_db; }
    QString connectionString() const override { return m_db.connectionString(); }
    void exec(const QString& sql) override { m_db.exec(sql); }
    QStringList rows(const QString& sql) override { return m_db.rows(sql); }
    QString checkTimeText() const override { return m_checkTimeText; }
    QString file() const override
    {
        if constexpr (std::is_same_v<Database, PostgreSqlDatabase>)
            return {};
        else
            return m_db.path();
    }

private:
    Database m_db;
    QString m_checkTimeText;
};

// Skips (fails, under CI) when the path cannot be run here: `reason` says why.
bool available(const QString& reason)
{
    if (reason.isEmpty())
        return true;
    if (underCi())
        ADD_FAILURE() << reason.toStdString() << "; under CI every statement path must run, none be skipped";
    return false;
}

// The database a path writes to, with the attendance tables; null when the
// path cannot be run here (see available()).
std::unique_ptr<ContractDatabase> openDatabase(StatementPath path, QString* unavailable)
{
    switch (path) {
    case StatementPath::Sqlite:
    case StatementPath::DryRun:
        return std::make_unique<ContractDatabaseOf<TestDatabase>>(QStringLiteral("Checktime"));
    case StatementPath::Odbc:
        *unavailable = OdbcDatabase::unavailableReason();
        if (!unavailable->isEmpty())
            return nullptr;
        return std::make_unique<ContractDatabaseOf<OdbcDatabase>>(QStringLiteral("Checktime"));
    case StatementPath::PostgreSql: {
        *unavailable = PostgreSqlDatabase::unavailableReason();
        if (!unavailable->isEmpty())
            return nullptr;
        auto db = std::make_unique<ContractDatabaseOf<PostgreSqlDatabase>>(
            QStringLiteral("to_char(Checktime, 'YYYY-MM-DD HH24:MI:SS')"), QStringLiteral("contract"));
        if (!db->db().error().isEmpty()) {
            ADD_FAILURE() << db->db().error().toStdString();
            return nullptr;
        }
        db->db().createSchema();
        return db;
    }
    }
    return nullptr;
}

// Device 12345 has a Clientnumber; device 7 has none (NULL), nor a RecStatus:
// its records are stored with the empty Sensorid and their own check type.
// Device 99 has no row: its records carry the device id as their Sensorid.
const QString kDevices = QStringLiteral(
    "insert into FingerClient (Clientid, ClientName, RecStatus, Clientnumber) "
    "values (12345, 'Main', 0, 'M-1'), (7, 'Gate', NULL, NULL)");

// Every column but Logid, in Logid's order (the log's), with NULL told apart
// from the empty text and the door flag as 0 or 1.
QString rowsQuery(const ContractDatabase& db)
{
    return QStringLiteral("select Userid, %1, Checktype, coalesce(Sensorid, '(null)'), WorkType, AttFlag, "
                          "case when OpenDoorFlag then 1 else 0 end from Checkinout order by Logid")
        .arg(db.checkTimeText());
}

// stored.log: users 1 and 2 at 08:13:20 from device 12345.
const QStringList kStoredRows = {
    QStringLiteral("1|2006-07-04 08:13:20|0|M-1|1|0|0"),
    QStringLiteral("2|2006-07-04 08:13:20|1|M-1|2|0|0"),
};

// What a run of batch.log gives, on every path alike.
struct Outcome {
    QString messages;        // standard output
    QStringList errorLines;  // standard error, as errorLinesWithoutReasons() reads it
    QJsonObject counts;      // the report's counts for the log
    QStringList rejected;    // the report's rejected entries, as rejectedWithoutReasons() reads them
    QStringList rows;        // Checkinout afterwards, as rowsQuery() reads it
};

// batch.log, line by line: a line that is no packet; from device 12345 a
// repeat of a stored row, a new record of a 40-bit user id and one with check
// type 16, outside Status; from device 7 a new record, the 40-bit user's
// record again (the log holds it twice) and one with check type 127 and the
// door bit; a packet line that is not hexadecimal; from device 99 a repeat of
// a stored row and one new record twice in the same packet.
//
// `sensorIdRequired`: in a database whose own rule refuses a row without a
// Sensorid, device 7's new record is refused too, with its plain message line
// (its check type is one that Status holds).
Outcome batchOutcome(bool sensorIdRequired)
{
    const QString userEleven = QStringLiteral(
        "Error Checktype, Userid:11, Checktime:06-07-04 08:14:20, Checktype:16, Sensorid:M-1, WorkType:4, AttFlag:0");
    const QString userTwelve =
        QStringLiteral("Userid:12, Checktime:06-07-04 08:13:20, Checktype:0, Sensorid:, WorkType:5, AttFlag:3");
    const QString userThirteen = QStringLiteral(
        "Error Checktype, Userid:13, Checktime:06-07-04 08:13:20, Checktype:127, Sensorid:, WorkType:6, AttFlag:0");
    const int refused = sensorIdRequired ? 3 : 2;

    QStringList messages{
        QStringLiteral("Repeat Record, Userid:1, Checktime:06-07-04 08:13:20, Checktype:0, Sensorid:M-1, "
                       "WorkType:1, AttFlag:0"),
        userEleven,
    };
    QStringList rejected{QStringLiteral("2|refused|") + userEleven};
    QStringList errorLines{QStringLiteral("logimport: log line 2: record refused")};
    QStringList rows = kStoredRows + QStringList{QStringLiteral("78187493530|2006-07-04 08:13:20|1|M-1|3|0|0")};
    if (sensorIdRequired) {
        messages << userTwelve;
        rejected << QStringLiteral("3|refused|") + userTwelve;
        errorLines << QStringLiteral("logimport: log line 3: record refused");
    } else {
        rows << QStringLiteral("12|2006-07-04 08:13:20|0||5|3|0");
    }
    messages << QStringLiteral("Repeat Record, Userid:78187493530, Checktime:06-07-04 08:13:20, Checktype:1, "
                               "Sensorid:, WorkType:3, AttFlag:0")
             << userThirteen
             << QStringLiteral("Repeat Record, Userid:2, Checktime:06-07-04 08:13:20, Checktype:1, Sensorid:99, "
                               "WorkType:2, AttFlag:0")
             << QStringLiteral("Repeat Record, Userid:14, Checktime:06-07-04 08:14:20, Checktype:1, Sensorid:99, "
                               "WorkType:8, AttFlag:2")
             << QStringLiteral("Records number:9 ; Success:%1").arg(5 - refused);
    rejected << QStringLiteral("3|refused|") + userThirteen << QStringLiteral("4|malformed|");
    errorLines << QStringLiteral("logimport: log line 3: record refused") << QStringLiteral("Lines read: 5")
               << QStringLiteral("Packet lines: 3") << QStringLiteral("Malformed packet lines dropped: 1")
               << QStringLiteral("Records repeated: 4") << QStringLiteral("Records refused: %1").arg(refused);
    rows << QStringLiteral("14|2006-07-04 08:14:20|1|99|8|2|1");

    const QJsonObject counts{
        {QStringLiteral("linesRead"), 5}, {QStringLiteral("packetLines"), 3},
        {QStringLiteral("malformedLines"), 1}, {QStringLiteral("cutOffRecords"), 0},
        {QStringLiteral("records"), 9}, {QStringLiteral("stored"), 5 - refused},
        {QStringLiteral("repeats"), 4}, {QStringLiteral("refused"), refused},
        {QStringLiteral("notCommitted"), 0},
    };
    return {messages.join(u'\n') + u'\n', errorLines, counts, rejected, rows};
}

// The database's own rule that every row has a Sensorid, as a site may add it.
QString requireSensorIdStatement(StatementPath path)
{
    if (path == StatementPath::PostgreSql)
        return QStringLiteral("ALTER TABLE Checkinout ADD CONSTRAINT Checkinout_Sensorid CHECK (Sensorid <> '')");
    return QStringLiteral("CREATE TRIGGER Checkinout_Sensorid BEFORE INSERT ON Checkinout WHEN NEW.Sensorid = '' "
                          "BEGIN SELECT RAISE(ABORT, 'a Sensorid is required'); END");
}

// Standard error but for what each path words its own way (the database's
// reason for a refusal) and the time the run took.
QStringList errorLinesWithoutReasons(const QString& err)
{
    static const QRegularExpression reason(QStringLiteral("(: record refused): .*"));
    QStringList lines;
    for (QString line : err.split(u'\n', Qt::SkipEmptyParts)) {
        if (!line.startsWith(u"Elapsed: "))
            lines << line.replace(reason, QStringLiteral("\\1"));
    }
    return lines;
}

// Rows 0 to 15, as every import seeds them.
QStringList seededStatusRows()
{
    QStringList rows;
    for (int n = 0; n <= 15; ++n)
        rows << QStringLiteral("%1|%1|%2").arg(n).arg(n == 0 ? QStringLiteral("In")
                                                      : n == 1 ? QStringLiteral("Out")
                                                               : QString::number(n));
    return rows;
}

QJsonObject readReport(const QString& path)
{
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    return QJsonDocument::fromJson(file.readAll()).object();
}

QStringList rejectedWithoutReasons(const QJsonArray& rejected)
{
    QStringList entries;
    for (const QJsonValue& entry : rejected) {
        const QJsonObject e = entry.toObject();
        entries << QStringLiteral("%1|%2|%3").arg(e.value(QStringLiteral("line")).toInt())
                       .arg(e.value(QStringLiteral("kind")).toString(), e.value(QStringLiteral("message")).toString());
    }
    return entries;
}

// Lists and objects as text, so that a failure shows what differs.
std::string text(const QStringList& lines)
{
    return lines.join(u'\n').toStdString();
}

std::string text(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}

QByteArray contentsOf(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

struct PathCase {
    StatementPath path;
    const char* name;
    const char* engine;  // the report's database.engine
};

void PrintTo(const PathCase& path, std::ostream* out)
{
    *out << path.name;
}

// Runs stored.log, then batch.log, through `path` into `db` (with kDevices),
// and checks that the batch gives `expected`; a dry run gives its messages
// and report and leaves the database as it was.
void checkBatch(const PathCase& path, ContractDatabase& db, const Outcome& expected)
{
    const ProgramOutput stored =
        runLogimport({QStringLiteral("--connection"), db.connectionString(), fixture("stored.log")});
    ASSERT_EQ(stored.exitCode, 0) << stored.err.toStdString();
    ASSERT_EQ(stored.out.toStdString(), "Records number:2 ; Success:2\n");
    ASSERT_EQ(text(db.rows(rowsQuery(db))), text(kStoredRows));

    const bool dryRun = path.path == StatementPath::DryRun;
    const QByteArray fileBefore = dryRun ? contentsOf(db.file()) : QByteArray();
    QTemporaryDir dir;
    const QString report = dir.filePath(QStringLiteral("report.json"));
    QStringList arguments{QStringLiteral("--report"), report, QStringLiteral("--connection"), db.connectionString(),
                          fixture("batch.log")};
    if (dryRun)
        arguments.prepend(QStringLiteral("--dry-run"));
    const ProgramOutput batch = runLogimport(arguments);

    EXPECT_EQ(batch.out.toStdString(), expected.messages.toStdString());
    EXPECT_EQ(batch.exitCode, 4) << batch.err.toStdString();
    const QStringList errorLines =
        dryRun ? expected.errorLines + QStringList{QStringLiteral("Dry run: nothing was written to the database.")}
               : expected.errorLines;
    EXPECT_EQ(text(errorLinesWithoutReasons(batch.err)), text(errorLines));
    const QJsonObject json = readReport(report);
    EXPECT_EQ(json.value(QStringLiteral("database")).toObject().value(QStringLiteral("engine")).toString().toStdString(),
              path.engine);
    EXPECT_EQ(json.value(QStringLiteral("dryRun")).toBool(), dryRun);
    EXPECT_EQ(json.value(QStringLiteral("exitCode")).toInt(), 4);
    const QJsonObject log = json.value(QStringLiteral("logs")).toArray().at(0).toObject();
    EXPECT_EQ(text(log.value(QStringLiteral("counts")).toObject()), text(expected.counts));
    EXPECT_EQ(text(rejectedWithoutReasons(log.value(QStringLiteral("rejected")).toArray())), text(expected.rejected));

    EXPECT_EQ(text(db.rows(rowsQuery(db))), text(dryRun ? kStoredRows : expected.rows));
    EXPECT_EQ(text(db.rows(QStringLiteral("select Statusid, StatusChar, StatusText from Status order by Statusid"))),
              text(seededStatusRows()));
    if (dryRun) {
        EXPECT_EQ(contentsOf(db.file()), fileBefore) << "a dry run changed the database file";
    }
}

class StatementPathContract : public ::testing::TestWithParam<PathCase> {
protected:
    // The path's database with kDevices; null when the test is skipped or failed.
    std::unique_ptr<ContractDatabase> open()
    {
        QString unavailable;
        std::unique_ptr<ContractDatabase> db = openDatabase(GetParam().path, &unavailable);
        if (!available(unavailable)) {
            m_unavailable = unavailable;
            return nullptr;
        }
        if (db && !HasFailure())
            db->exec(kDevices);
        return HasFailure() ? nullptr : std::move(db);
    }

    QString m_unavailable;
};

TEST_P(StatementPathContract, TheBatchGivesTheSameOutcomesMessagesAndRows)
{
    const std::unique_ptr<ContractDatabase> db = open();
    if (!m_unavailable.isEmpty())
        GTEST_SKIP() << m_unavailable.toStdString();
    ASSERT_TRUE(db);
    checkBatch(GetParam(), *db, batchOutcome(false));
}

// A record that the database's own rule refuses, where Status holds its check
// type, gets its plain message line, and the run goes on. A dry run knows only
// Status's key, so it is left out.
using DatabaseRuleContract = StatementPathContract;

TEST_P(DatabaseRuleContract, ARecordTheDatabaseRefusesGetsItsMessageAndTheRunGoesOn)
{
    const std::unique_ptr<ContractDatabase> db = open();
    if (!m_unavailable.isEmpty())
        GTEST_SKIP() << m_unavailable.toStdString();
    ASSERT_TRUE(db);
    db->exec(requireSensorIdStatement(GetParam().path));
    checkBatch(GetParam(), *db, batchOutcome(true));
}

// A site may reach one SQLite file both ways, through ODBC and as SQLite (a
// machine with the ODBC driver and one without): what one path stored is a
// repeat on the other, never a second row.
TEST(StatementPathsOnOneDatabase, RecordsStoredOnOnePathAreRepeatsOnTheOther)
{
    const QString unavailable = OdbcDatabase::unavailableReason();
    if (!available(unavailable))
        GTEST_SKIP() << unavailable.toStdString();
    OdbcDatabase db;
    const QString asSqlite = QStringLiteral("Provider=SQLite;Data Source=") + db.path();
    const QString repeats = QStringLiteral(
        "Repeat Record, Userid:1, Checktime:06-07-04 08:13:20, Checktype:0, Sensorid:12345, WorkType:1, AttFlag:0\n"
        "Repeat Record, Userid:2, Checktime:06-07-04 08:13:20, Checktype:1, Sensorid:12345, WorkType:2, AttFlag:0\n"
        "Records number:2 ; Success:0\n");
    for (const QStringList& order : {QStringList{asSqlite, db.connectionString()},
                                     QStringList{db.connectionString(), asSqlite}}) {
        db.exec(QStringLiteral("delete from Checkinout"));
        const ProgramOutput first = runLogimport({QStringLiteral("--connection"), order[0], fixture("stored.log")});
        ASSERT_EQ(first.exitCode, 0) << first.err.toStdString();
        const ProgramOutput second = runLogimport({QStringLiteral("--connection"), order[1], fixture("stored.log")});
        const std::string firstPath = order[0] == asSqlite ? "SQLite" : "ODBC";
        EXPECT_EQ(second.exitCode, 0) << second.err.toStdString();
        EXPECT_EQ(second.out.toStdString(), repeats.toStdString()) << "stored first through " << firstPath;
        EXPECT_EQ(db.count(QStringLiteral("Checkinout")), 2);
    }
}

const PathCase kSqlite{StatementPath::Sqlite, "SQLite", "SQLite"};
const PathCase kPostgreSql{StatementPath::PostgreSql, "PostgreSQL", "PostgreSQL"};
const PathCase kOdbc{StatementPath::Odbc, "ODBC", "ODBC"};
const PathCase kDryRun{StatementPath::DryRun, "DryRun", "SQLite"};

std::string pathName(const ::testing::TestParamInfo<PathCase>& info)
{
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(EveryPath, StatementPathContract, ::testing::Values(kSqlite, kPostgreSql, kOdbc, kDryRun),
                         pathName);
INSTANTIATE_TEST_SUITE_P(EveryEngine, DatabaseRuleContract, ::testing::Values(kSqlite, kPostgreSql, kOdbc),
                         pathName);

}  // namespace
}  // namespace att::test
