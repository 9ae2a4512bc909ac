/*
 * Checks that a resumed import reads just the part of a log that its stored checkpoint does not
 * cover, and that the checkpoint never disagrees with the stored records. The tests write a log,
 * run an import against a temporary SQLite database, then compare the byte ranges reported as read
 * with the rows of LogCheckpoint and Checkinout. Two tests go deeper: one drives AttendanceStore
 * by hand through a commit, the other watches the database from an observer while a run is going
 * on. The state that carries over from one run to the next lies in the database, so tests that
 * resume twice keep the same TestDatabase.
 */
#include "import/importrun.h"
#include "store/attendancestore.h"
#include "tests/common/logfixtures.h"
#include "tests/common/resumescenarios.h"
#include "tests/common/testdatabase.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace att {

namespace {

using test::LogFolder;
using test::MessageObserver;
using test::ResumedRun;
using test::TestDatabase;

constexpr std::int64_t kLine = test::kResumeLine;
// The test with a relative path spells this name out as att.log, so the two must change together.
const QString kLog = test::kResumedLog;

QByteArray lines(std::initializer_list<int> users)
{
    return test::userLines(users);
}

// The logs lie below the database's own folder, which lets a test reach them by a relative path
// once it has made that folder current.
QString logDir(TestDatabase& db)
{
    return db.dir() + QStringLiteral("/logs");
}

// `connectionOptions` is appended to the connection string as it is, so it has to bring its own
// leading semicolon.
ResumedRun resume(TestDatabase& db, const QString& logPath, const QString& connectionOptions = {})
{
    return test::resumeLog(db.connectionString() + connectionOptions, logPath);
}

TEST(ResumedImport, FileOperationScenarios)
{
    QTemporaryDir logs;
    ASSERT_TRUE(logs.isValid());
    // The scenarios ask this factory for their databases; it ignores the name it is given and
    // makes a new one at each call.
    test::checkFileOperationScenarios<TestDatabase>([](const char*) { return std::make_unique<TestDatabase>(); },
                                                    logs.path());
}

TEST(ResumedImport, WholeFileRunsNeverCreateTheCheckpointTable)
{
    TestDatabase db;
    LogFolder folder(logDir(db));
    folder.write(kLog, lines({1, 2}));
    AttendanceStore store;
    MessageObserver observer;
    ImportRun run(store, observer);
    EXPECT_EQ(run.run(db.connectionString(), folder.path(kLog)).outcome, RunOutcome::Completed);
    // sqlite_master is SQLite's own list of tables, so this can be asked whether or not the table
    // exists; selecting from a missing LogCheckpoint would be an error.
    const QString hasTable = QStringLiteral("select count(*) from sqlite_master where name = 'LogCheckpoint'");
    EXPECT_EQ(db.rows(hasTable), QStringList{QStringLiteral("0")});

    // The first resumed run creates it, and reads the whole log: a checkpoint
    // table without this log's row means nothing has been read yet.
    const ResumedRun resumed = resume(db, folder.path(kLog));
    // Two lines of 72 bytes give the range 0 to 144, the same 144 that the checkpoint row below
    // holds as its offset.
    EXPECT_EQ(resumed.report.rangesRead, (std::vector<ByteRange>{{0, 2 * kLine}}));
    EXPECT_EQ(resumed.messages.size(), 2);  // both records are repeats
    EXPECT_EQ(db.rows(hasTable), QStringList{QStringLiteral("1")});
    EXPECT_EQ(db.rows(QStringLiteral("select LogPath, ByteOffset, LineNumber from LogCheckpoint")),
              QStringList{folder.path(kLog) + QStringLiteral("|144|2")});

    // A whole-file run leaves the checkpoint alone.
    ImportRun again(store, observer);
    EXPECT_EQ(again.run(db.connectionString(), folder.path(kLog)).outcome, RunOutcome::Completed);
    EXPECT_EQ(db.rows(QStringLiteral("select ByteOffset from LogCheckpoint")), QStringList{QStringLiteral("144")});
}

TEST(ResumedImport, RelativeAndAbsolutePathsShareOneCheckpoint)
{
    TestDatabase db;
    LogFolder folder(logDir(db));
    folder.write(kLog, lines({1}));
    EXPECT_EQ(resume(db, folder.path(kLog)).report.rangesRead, (std::vector<ByteRange>{{0, kLine}}));
    folder.append(kLog, lines({2}));
    // The working directory belongs to the whole process, so it is put back before the result is
    // checked and later tests do not inherit it.
    const QString cwd = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(db.dir()));
    const ResumedRun relative = resume(db, QStringLiteral("logs/../logs/att.log"));
    QDir::setCurrent(cwd);
    // Only the appended line is read, bytes 72 to 144. Had the relative path been stored as a log
    // of its own, the range would start at 0.
    EXPECT_EQ(relative.report.rangesRead, (std::vector<ByteRange>{{kLine, 2 * kLine}}));
}

// The checkpoint is written into the batch that holds the records of its
// lines: another connection sees both or neither.
TEST(ResumedImport, CheckpointIsCommittedWithTheRecordsOfItsLines)
{
    // The order of calls matters: connect, seed the status table, name the log with
    // trackCheckpoint(), then add records and advance the checkpoint. Until CommitPending() both
    // stay in the open batch.
    TestDatabase db;
    AttendanceStore store;
    ASSERT_TRUE(store.Connect(db.connectionString()).ok());
    ASSERT_TRUE(store.SeedStatusTable().ok());
    std::optional<LogCheckpoint> stored;
    QStringList others;
    ASSERT_TRUE(store.trackCheckpoint(QStringLiteral("/logs/a.log"), &stored, &others).ok());
    EXPECT_FALSE(stored.has_value());

    AttendanceRecord record;
    record.userId = 7;
    record.checkTime = 36527;
    record.checkType = 1;
    std::vector<RecordResult> results;
    ASSERT_TRUE(store.importRecords({&record, 1}, &results).ok());
    // The text is 11 bytes long with its line end, which is why the row below shows 11 both as the
    // fingerprint's length and as the offset.
    const LogFingerprint fingerprint = LogFingerprint::of("first line\n");
    store.advanceCheckpoint(fingerprint, 11, 1);
    // db counts through a connection other than the store's, so it sees committed rows only.
    EXPECT_EQ(db.count(QStringLiteral("Checkinout")), 0);
    EXPECT_EQ(db.count(QStringLiteral("LogCheckpoint")), 0);

    ASSERT_TRUE(store.CommitPending().ok());
    EXPECT_EQ(db.count(QStringLiteral("Checkinout")), 1);
    EXPECT_EQ(db.rows(QStringLiteral("select LogPath, Fingerprint, FingerprintBytes, ByteOffset, LineNumber "
                                     "from LogCheckpoint")),
              QStringList{QStringLiteral("/logs/a.log|") + fingerprint.hex() + QStringLiteral("|11|11|1")});

    // Lines without records move it too, in a batch of their own.
    store.advanceCheckpoint(fingerprint, 30, 2);
    ASSERT_TRUE(store.CommitPending().ok());
    EXPECT_EQ(db.rows(QStringLiteral("select ByteOffset, LineNumber from LogCheckpoint")),
              QStringList{QStringLiteral("30|2")});
}

// What another program sees while a resumed run goes on: after every line the
// committed checkpoint covers exactly the committed records, also when a batch
// comes due while records of the lines before are still queued for the store.
TEST(ResumedImport, CommittedCheckpointAlwaysCoversTheCommittedRecords)
{
    // 120 lines of 25 records make 3000 in all. Each line is full, so lines have equal length and
    // a checkpoint offset can be turned into a number of lines by division.
    constexpr int kPerLine = 25;
    constexpr int kLines = 120;
    TestDatabase db;
    LogFolder folder(logDir(db));
    folder.write(kLog, test::manyRecordsLog(kLines * kPerLine, kPerLine));
    const qint64 lineBytes = test::manyRecordsLog(kPerLine).size();

    class CheckingObserver : public MessageObserver {
    public:
        explicit CheckingObserver(TestDatabase& db) : m_db(db) {}
        void lineRead(const ReadPosition&) override
        {
            // Now and then the run waits between two lines, long enough for
            // its batch to come due.
            if (++m_lines % 7 == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(AttendanceStore::kBatchIntervalMs + 20));
            // One transaction around both queries makes them see the same state of the database.
            // Without it, a commit between the two could look like a mismatch.
            m_db.exec(QStringLiteral("BEGIN"));
            const QStringList offset = m_db.rows(QStringLiteral("select ByteOffset from LogCheckpoint"));
            const int stored = m_db.count(QStringLiteral("Checkinout"));
            m_db.exec(QStringLiteral("COMMIT"));
            // No row yet means no line is committed. An offset of three line lengths gives 3, and
            // then exactly 75 records must be stored.
            const qint64 committedLines = offset.isEmpty() ? 0 : offset.first().toLongLong() / m_lineBytes;
            if (stored != committedLines * kPerLine)
                ++mismatches;
            // Adds 1 when the committed line count differs from the one seen at the previous line,
            // so it counts visible advances of the checkpoint.
            commits += committedLines != m_lastCommitted;
            m_lastCommitted = committedLines;
        }
        // Must be set before the run starts, since lineRead() divides by it as soon as a
        // checkpoint row exists.
        qint64 m_lineBytes = 0;
        int mismatches = 0;
        int commits = 0;

    private:
        TestDatabase& m_db;
        int m_lines = 0;
        qint64 m_lastCommitted = 0;
    };

    AttendanceStore store;
    CheckingObserver observer(db);
    observer.m_lineBytes = lineBytes;
    ImportRun run(store, observer);
    run.setReadMode(ReadMode::Resume);
    const RunReport report = run.run(db.connectionString(), folder.path(kLog));
    EXPECT_EQ(report.outcome, RunOutcome::Completed) << report.error.toStdString();
    EXPECT_EQ(report.successCount, kLines * kPerLine);
    EXPECT_EQ(observer.mismatches, 0);
    // 120 lines give 17 pauses. Without this check the test would also pass if everything were
    // committed at the very end, when nothing could disagree.
    EXPECT_GE(observer.commits, 5);  // the pauses made batches come due mid-file
}

TEST(ResumedImport, ACheckpointThatMakesNoSenseIsNotTrusted)
{
    TestDatabase db;
    LogFolder folder(logDir(db));
    folder.write(kLog, lines({1, 2}));
    ASSERT_EQ(resume(db, folder.path(kLog)).report.rangesRead, (std::vector<ByteRange>{{0, 2 * kLine}}));
    // Offset and line number stay valid and point at the log's end, so a run that believed them
    // would read nothing. Reading both lines again stores nothing new, hence the success count of
    // 0.
    db.exec(QStringLiteral("update LogCheckpoint set Fingerprint = 'not hex'"));
    const ResumedRun run = resume(db, folder.path(kLog));
    EXPECT_EQ(run.report.rangesRead, (std::vector<ByteRange>{{0, 2 * kLine}}));
    EXPECT_EQ(run.report.successCount, 0);
}

TEST(ResumedImport, FailuresNameWhatFailed)
{
    TestDatabase db;
    LogFolder folder(logDir(db));
    const ResumedRun missing = resume(db, folder.path(QStringLiteral("absent.log")));
    EXPECT_EQ(missing.report.outcome, RunOutcome::Failed);
    EXPECT_TRUE(missing.report.error.contains(QStringLiteral("absent.log"))) << missing.report.error.toStdString();

    const ResumedRun folderAsLog = resume(db, db.dir());
    EXPECT_EQ(folderAsLog.report.outcome, RunOutcome::Failed);
    EXPECT_TRUE(folderAsLog.report.error.contains(QStringLiteral("not a regular file")))
        << folderAsLog.report.error.toStdString();

    // A database another program keeps locked past the timeout: nothing is read.
    TestDatabase fresh;
    LogFolder freshFolder(logDir(fresh));
    freshFolder.write(kLog, lines({1}));
    {
        AttendanceStore seeding;  // so that the run itself only reads before the checkpoint table
        ASSERT_TRUE(seeding.Connect(fresh.connectionString()).ok());
        ASSERT_TRUE(seeding.SeedStatusTable().ok());
    }
    // BEGIN IMMEDIATE takes SQLite's write lock at once but still lets others read. The run
    // therefore gets as far as its first write, which concerns LogCheckpoint, and the short
    // timeout makes it give up after about 200 ms.
    fresh.exec(QStringLiteral("BEGIN IMMEDIATE"));
    const ResumedRun locked = resume(fresh, freshFolder.path(kLog), QStringLiteral(";Busy Timeout=200"));
    fresh.exec(QStringLiteral("ROLLBACK"));
    EXPECT_EQ(locked.report.outcome, RunOutcome::Failed);
    EXPECT_TRUE(locked.report.error.contains(QStringLiteral("LogCheckpoint"))) << locked.report.error.toStdString();
    EXPECT_TRUE(locked.report.rangesRead.empty());
    EXPECT_EQ(fresh.count(QStringLiteral("Checkinout")), 0);
}

}  // namespace
}  // namespace att
