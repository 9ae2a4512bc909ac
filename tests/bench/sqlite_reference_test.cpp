// The benchmark compares logimport with sqlite_reference; the comparison only
// means something while both do the same work with the same result.

#include "tests/common/testdatabase.h"

#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

namespace att {
namespace {

using test::TestDatabase;

const QString kSampleLog = QStringLiteral(ATT_SOURCE_DIR "/samples/attendance-log.txt");
const QString kSampleDevices = QStringLiteral(ATT_SOURCE_DIR "/samples/demo-devices.sql");

struct Result {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

Result runProgram(const QString& name, const QStringList& arguments)
{
    QProcess process;
    process.start(QStringLiteral(ATT_BIN_DIR "/") + name, arguments);
    EXPECT_TRUE(process.waitForFinished(60000)) << name.toStdString() << " did not finish";
    Result result;
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

Result runLogimport(TestDatabase& db, const QString& log)
{
    return runProgram(QStringLiteral("logimport"), {QStringLiteral("--connection"), db.connectionString(), log});
}

Result runReference(TestDatabase& db, const QString& log)
{
    return runProgram(QStringLiteral("sqlite_reference"), {db.path(), log});
}

// The lines of standard error, sorted; logimport's line of the time a log
// took, which the reference does not print, left out.
QStringList sortedLines(const QByteArray& text)
{
    QStringList lines = QString::fromUtf8(text).split(u'\n');
    lines.removeIf([](const QString& line) { return line.startsWith(QLatin1String("Elapsed: ")); });
    lines.sort();
    return lines;
}

void addSampleDevices(TestDatabase& db)
{
    QFile file(kSampleDevices);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString script = QString::fromUtf8(file.readAll());
    for (const QString& line : script.split(u'\n')) {
        if (line.startsWith(QStringLiteral("INSERT")))
            db.exec(line);
    }
}

QStringList storedRows(TestDatabase& db)
{
    return db.rows(QStringLiteral("select Logid, quote(Userid), quote(Checktime), quote(Checktype), quote(Sensorid), "
                                  "quote(WorkType), quote(AttFlag), quote(OpenDoorFlag) from Checkinout order by Logid"));
}

TEST(SqliteReference, PrintsAndStoresWhatLogimportDoes)
{
    TestDatabase ours;
    TestDatabase reference(false);
    const Result created =
        runProgram(QStringLiteral("sqlite_reference"), {QStringLiteral("--create-schema"), reference.path()});
    ASSERT_EQ(created.exitCode, 0) << created.err.toStdString();
    const QString schema = QStringLiteral("select type, name, sql from sqlite_master order by name");
    EXPECT_EQ(reference.rows(schema), ours.rows(schema));
    addSampleDevices(ours);
    addSampleDevices(reference);
    // Beside the sample: a packet sent twice, whose second record the database
    // refuses (check type 20), noise, a blank line, and a record cut off.
    const QByteArray twice = "A5 00 00 08 35 C0 00 00 00 02 00 00 00 30 39 0C 3B 8E 20 00 81 00 00 02 "
                             "FF 00 00 30 3A 0C 3B 8E 21 05 14 00 00 00\n";
    const QByteArray cutOff = "A5 00 00 08 35 C0 00 00 00 02 00 00 00 30 40 0C 3B 8E 20 00 01 00 00 02 00 00\n";
    const QString twiceLog =
        ours.writeFile(QStringLiteral("twice.txt"), twice + "noise\r\n\n" + twice + cutOff);

    for (const QString& log : {kSampleLog, kSampleLog, twiceLog}) {
        SCOPED_TRACE(log.toStdString());
        const Result expected = runLogimport(ours, log);
        const Result actual = runReference(reference, log);
        // Every log here holds a record the database refuses.
        ASSERT_EQ(expected.exitCode, 4) << expected.err.toStdString();
        EXPECT_EQ(actual.exitCode, expected.exitCode) << actual.err.toStdString();
        EXPECT_EQ(actual.out.toStdString(), expected.out.toStdString());
        // Each program names itself on standard error. logimport tells of a
        // cut-off record when it reads it and of a refusal when a group of
        // records has been written, so only the set of lines is compared.
        EXPECT_EQ(sortedLines(QByteArray(actual.err).replace("sqlite_reference: ", "logimport: ")),
                  sortedLines(expected.err));
        EXPECT_EQ(storedRows(reference), storedRows(ours));
        EXPECT_EQ(reference.rows(QStringLiteral("select * from Status order by Statusid")),
                  ours.rows(QStringLiteral("select * from Status order by Statusid")));
    }
    // A figure of its own, so that a change that broke both programs alike shows too.
    EXPECT_TRUE(runReference(reference, twiceLog).out.endsWith("Records number:5 ; Success:0\n"));
}

TEST(SqliteReference, IndexOptionLeavesOnlyTheChosenIndex)
{
    const struct {
        const char* name;
        QStringList options;
        const char* index;
    } cases[] = {
        {"time first", {QStringLiteral("--create-schema"), QStringLiteral("--index"), QStringLiteral("checktime-userid")},
         "CREATE INDEX Checkinout_Checktime_Userid ON Checkinout (Checktime, Userid)"},
        {"unique", {QStringLiteral("--create-schema"), QStringLiteral("--index"), QStringLiteral("userid-checktime"),
                    QStringLiteral("--unique")},
         "CREATE UNIQUE INDEX Checkinout_Userid_Checktime ON Checkinout (Userid, Checktime)"},
    };
    for (const auto& c : cases) {
        TestDatabase db(false);
        const Result result = runProgram(QStringLiteral("sqlite_reference"), QStringList(c.options) << db.path());
        EXPECT_EQ(result.exitCode, 0) << c.name << ": " << result.err.toStdString();
        EXPECT_EQ(db.rows(QStringLiteral("select sql from sqlite_master where type = 'index' and sql is not null")),
                  QStringList{QString::fromLatin1(c.index)})
            << c.name;
    }

    // On a database holding rows, the index is rebuilt over them.
    TestDatabase filled;
    const QString log = filled.writeFile(QStringLiteral("one.txt"),
                                         "A5 00 00 30 39 C0 00 00 00 01 00 00 00 30 39 0C 3B 8E 20 00 01 00 00 02\n");
    ASSERT_EQ(runReference(filled, log).exitCode, 0);
    const Result changed = runProgram(QStringLiteral("sqlite_reference"),
                                      {QStringLiteral("--index"), QStringLiteral("checktime-userid"), filled.path()});
    EXPECT_EQ(changed.exitCode, 0) << changed.err.toStdString();
    EXPECT_EQ(runReference(filled, log).out, QByteArray("Repeat Record, Userid:12345, Checktime:06-07-04 08:13:20, "
                                                        "Checktype:1, Sensorid:12345, WorkType:2, AttFlag:0\n"
                                                        "Records number:1 ; Success:0\n"));
    EXPECT_EQ(filled.rows(QStringLiteral("select name from sqlite_master where type = 'index'")),
              QStringList{QStringLiteral("Checkinout_Checktime_Userid")});
}

TEST(SqliteReference, RefusesBadUse)
{
    TestDatabase db;
    const struct {
        const char* name;
        QStringList arguments;
        int exitCode;
        const char* errPart;
    } cases[] = {
        {"no database", {}, 2, "give DATABASE"},
        {"unknown index", {"--index", "checktime", db.path()}, 2, "--index takes"},
        {"unique without index", {"--unique", db.path(), kSampleLog}, 2, "--unique needs --index"},
        {"missing database", {db.dir() + "/none.db", kSampleLog}, 1, "none.db"},
        {"schema over tables", {"--create-schema", db.path()}, 3, "not an empty database"},
        {"missing log", {db.path(), db.dir() + "/absent.txt"}, 3, "absent.txt"},
    };
    for (const auto& c : cases) {
        const Result result = runProgram(QStringLiteral("sqlite_reference"), c.arguments);
        EXPECT_EQ(result.exitCode, c.exitCode) << c.name << ": " << result.err.toStdString();
        EXPECT_TRUE(result.err.contains(c.errPart)) << c.name << ": " << result.err.toStdString();
    }
}

}  // namespace
}  // namespace att
