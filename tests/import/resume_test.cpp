#include "import/importrun.h"
#include "store/attendancestore.h"
#include "tests/common/logfixtures.h"
#include "tests/common/testdatabase.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <ostream>
#include <vector>

namespace att {

bool operator==(const ByteRange& a, const ByteRange& b)
{
    return a.from == b.from && a.to == b.to;
}

void PrintTo(const ByteRange& range, std::ostream* out)
{
    *out << range.from << '-' << range.to;
}

namespace {

using test::TestDatabase;

// Every packet line of these logs holds one record of its own user and is
// kLine bytes long, line end included, so offsets count lines.
constexpr std::int64_t kLine = 72;

QByteArray lines(std::initializer_list<int> users)
{
    QByteArray text;
    for (int user : users)
        text += test::packetLine({test::record(user)});
    return text;
}

class NoticeObserver : public ImportObserver {
public:
    void clearMessages() override { messages.clear(); }
    void appendMessage(const QString& line) override { messages << line; }
    void setProgress(int) override {}
    void setSummary(const QString& text) override { summary = text; }
    void setBusy(bool) override {}
    bool stopRequested() override { return false; }
    void logNotice(const QString& text) override { notices << text; }

    QStringList messages;
    QStringList notices;
    QString summary;
};

// A folder of logs beside a test database, changed the ways a receiving
// program and log rotation change them.
class LogFolder {
public:
    explicit LogFolder(TestDatabase& db) : m_dir(db.dir() + QStringLiteral("/logs")) { QDir().mkpath(m_dir); }

    QString path(const QString& name) const { return m_dir + u'/' + name; }

    void write(const QString& name, const QByteArray& text) { save(name, text, QIODevice::WriteOnly); }
    void append(const QString& name, const QByteArray& text) { save(name, text, QIODevice::Append); }
    void rename(const QString& from, const QString& to) { ASSERT_TRUE(QFile::rename(path(from), path(to))); }
    void copy(const QString& from, const QString& to) { ASSERT_TRUE(QFile::copy(path(from), path(to))); }

private:
    void save(const QString& name, const QByteArray& text, QIODevice::OpenMode mode)
    {
        QFile file(path(name));
        ASSERT_TRUE(file.open(mode)) << name.toStdString();
        ASSERT_EQ(file.write(text), text.size());
    }

    QString m_dir;
};

struct ResumedRun {
    RunReport report;
    QStringList notices;
    QStringList messages;
};

ResumedRun resume(TestDatabase& db, const QString& logPath, const QString& connectionOptions = {})
{
    AttendanceStore store;
    NoticeObserver observer;
    ImportRun run(store, observer);
    run.setReadMode(ReadMode::Resume);
    ResumedRun result;
    result.report = run.run(db.connectionString() + connectionOptions, logPath);
    result.notices = observer.notices;
    result.messages = observer.messages;
    return result;
}

QList<int> storedUsers(TestDatabase& db)
{
    QList<int> users;
    for (const QString& row : db.rows(QStringLiteral("select Userid from Checkinout order by Userid")))
        users << row.toInt();
    return users;
}

// One resumed run of a scenario: the file operations before it, then what it
// must read, count and store, and a word its notice must hold (none when empty).
struct Step {
    std::function<void(LogFolder&)> change;
    QString log;
    std::vector<ByteRange> read;
    int records;  // records of the lines read, repeats included
    int stored;
    QString notice;
};

struct Scenario {
    const char* name;
    std::vector<Step> steps;
    QList<int> rows;  // the users stored at the end, each once
};

const QString kLog = QStringLiteral("att.log");

TEST(ResumedImport, FileOperationScenarios)
{
    const QString other = QStringLiteral("other.log");
    const QString rotated = QStringLiteral("att.log.1");
    const QByteArray lineTwo = lines({2});
    const Scenario scenarios[] = {
        {"append",
         {{[&](LogFolder& f) { f.write(kLog, lines({1, 2})); }, kLog, {{0, 2 * kLine}}, 2, 2, {}},
          {[&](LogFolder& f) { f.append(kLog, lines({3})); }, kLog, {{2 * kLine, 3 * kLine}}, 1, 1, {}},
          {[](LogFolder&) {}, kLog, {{3 * kLine, 3 * kLine}}, 0, 0, {}}},
         {1, 2, 3}},
        {"partial last line completed later",
         {{[&](LogFolder& f) { f.write(kLog, lines({1}) + lineTwo.left(30)); }, kLog, {{0, kLine}}, 1, 1, {}},
          {[&](LogFolder& f) { f.append(kLog, lineTwo.mid(30) + lines({3})); }, kLog, {{kLine, 3 * kLine}}, 2, 2, {}}},
         {1, 2, 3}},
        {"partial last line with CR LF completed later",
         {{[&](LogFolder& f) { f.write(kLog, lines({1}) + lineTwo.chopped(1) + '\r'); }, kLog, {{0, kLine}}, 1, 1, {}},
          {[&](LogFolder& f) { f.append(kLog, "\n"); }, kLog, {{kLine, 2 * kLine + 1}}, 1, 1, {}}},
         {1, 2}},
        {"truncate and rewrite shorter",
         {{[&](LogFolder& f) { f.write(kLog, lines({1, 2, 3})); }, kLog, {{0, 3 * kLine}}, 3, 3, {}},
          {[&](LogFolder& f) { f.write(kLog, lines({4})); }, kLog, {{0, kLine}}, 1, 1, "shorter"}},
         {1, 2, 3, 4}},
        {"truncate and rewrite longer",
         {{[&](LogFolder& f) { f.write(kLog, lines({1, 2})); }, kLog, {{0, 2 * kLine}}, 2, 2, {}},
          {[&](LogFolder& f) { f.write(kLog, lines({3, 4, 5})); }, kLog, {{0, 3 * kLine}}, 3, 3, "starts differently"}},
         {1, 2, 3, 4, 5}},
        {"rewritten with the old lines first",
         {{[&](LogFolder& f) { f.write(kLog, lines({1, 2})); }, kLog, {{0, 2 * kLine}}, 2, 2, {}},
          {[&](LogFolder& f) { f.write(kLog, lines({1, 2, 3})); }, kLog, {{2 * kLine, 3 * kLine}}, 1, 1, {}}},
         {1, 2, 3}},
        {"rename then create",
         {{[&](LogFolder& f) { f.write(kLog, lines({1, 2})); }, kLog, {{0, 2 * kLine}}, 2, 2, {}},
          {[&](LogFolder& f) {
               f.append(kLog, lines({3}));
               f.rename(kLog, rotated);
               f.write(kLog, lines({4}));
           },
           kLog, {{2 * kLine, 3 * kLine}, {0, kLine}}, 2, 2, "att.log.1"},
          {[&](LogFolder& f) { f.append(kLog, lines({5})); }, kLog, {{kLine, 2 * kLine}}, 1, 1, {}}},
         {1, 2, 3, 4, 5}},
        {"renamed while its last line is written, new log still empty",
         {{[&](LogFolder& f) { f.write(kLog, lines({1})); }, kLog, {{0, kLine}}, 1, 1, {}},
          {[&](LogFolder& f) {
               f.append(kLog, lineTwo.left(20));
               f.rename(kLog, rotated);
               f.write(kLog, {});
           },
           kLog, {{kLine, kLine}}, 0, 0, "att.log.1"},
          {[&](LogFolder& f) {
               f.append(rotated, lineTwo.mid(20));
               f.write(kLog, lines({3}));
           },
           kLog, {{kLine, 2 * kLine}, {0, kLine}}, 2, 2, "att.log.1"}},
         {1, 2, 3}},
        {"rotated log's last line never ended",
         {{[&](LogFolder& f) { f.write(kLog, lines({1}) + lineTwo.chopped(1)); }, kLog, {{0, kLine}}, 1, 1, {}},
          {[&](LogFolder& f) {
               f.rename(kLog, rotated);
               f.write(kLog, lines({3}));
           },
           kLog, {{kLine, 2 * kLine - 1}, {0, kLine}}, 2, 2, "att.log.1"}},
         {1, 2, 3}},
        {"copied then truncated",
         {{[&](LogFolder& f) { f.write(kLog, lines({1, 2})); }, kLog, {{0, 2 * kLine}}, 2, 2, {}},
          {[&](LogFolder& f) {
               f.append(kLog, lines({3}));
               f.copy(kLog, rotated);
               f.write(kLog, lines({4}));
           },
           kLog, {{2 * kLine, 3 * kLine}, {0, kLine}}, 2, 2, "att.log.1"}},
         {1, 2, 3, 4}},
        {"replaced by a different file of the same size",
         {{[&](LogFolder& f) { f.write(kLog, lines({1, 2})); }, kLog, {{0, 2 * kLine}}, 2, 2, {}},
          {[&](LogFolder& f) { f.write(kLog, lines({3, 4})); }, kLog, {{0, 2 * kLine}}, 2, 2, "starts differently"}},
         {1, 2, 3, 4}},
        {"two logs with the same first line at different paths",
         {{[&](LogFolder& f) {
               f.write(kLog, lines({1, 2}));
               f.write(other, lines({1, 3}));
           },
           kLog, {{0, 2 * kLine}}, 2, 2, {}},
          {[](LogFolder&) {}, other, {{0, 2 * kLine}}, 2, 1, {}},
          {[&](LogFolder& f) {
               f.append(kLog, lines({4}));
               f.append(other, lines({5}));
           },
           kLog, {{2 * kLine, 3 * kLine}}, 1, 1, {}},
          {[](LogFolder&) {}, other, {{2 * kLine, 3 * kLine}}, 1, 1, {}}},
         {1, 2, 3, 4, 5}},
        {"another log's copy is not taken for the rotated part",
         {{[&](LogFolder& f) {
               f.write(kLog, lines({1}));
               f.write(other, lines({1, 2}));
           },
           kLog, {{0, kLine}}, 1, 1, {}},
          {[](LogFolder&) {}, other, {{0, 2 * kLine}}, 2, 1, {}},
          {[&](LogFolder& f) { f.write(kLog, lines({3})); }, kLog, {{0, kLine}}, 1, 1, "starts differently"}},
         {1, 2, 3}},
        {"Ctrl-Z ends the text",
         {{[&](LogFolder& f) { f.write(kLog, lines({1}) + "\x1a" + lines({2})); }, kLog, {{0, kLine}}, 1, 1, {}},
          {[&](LogFolder& f) { f.append(kLog, lines({3})); }, kLog, {{kLine, kLine}}, 0, 0, {}}},
         {1}},
    };

    for (const Scenario& scenario : scenarios) {
        SCOPED_TRACE(scenario.name);
        TestDatabase db;
        LogFolder folder(db);
        int index = 0;
        for (const Step& step : scenario.steps) {
            SCOPED_TRACE(testing::Message() << "run " << ++index);
            step.change(folder);
            const ResumedRun run = resume(db, folder.path(step.log));
            EXPECT_EQ(run.report.outcome, RunOutcome::Completed) << run.report.error.toStdString();
            EXPECT_EQ(run.report.rangesRead, step.read);
            EXPECT_EQ(run.report.recordCount, step.records);
            EXPECT_EQ(run.report.successCount, step.stored);
            if (step.notice.isEmpty())
                EXPECT_TRUE(run.notices.isEmpty()) << run.notices.join(u'\n').toStdString();
            else
                EXPECT_TRUE(run.notices.join(u'\n').contains(step.notice)) << run.notices.join(u'\n').toStdString();
        }
        EXPECT_EQ(storedUsers(db), scenario.rows);
    }
}

TEST(ResumedImport, WholeFileRunsNeverCreateTheCheckpointTable)
{
    TestDatabase db;
    LogFolder folder(db);
    folder.write(kLog, lines({1, 2}));
    AttendanceStore store;
    NoticeObserver observer;
    ImportRun run(store, observer);
    EXPECT_EQ(run.run(db.connectionString(), folder.path(kLog)).outcome, RunOutcome::Completed);
    const QString hasTable = QStringLiteral("select count(*) from sqlite_master where name = 'LogCheckpoint'");
    EXPECT_EQ(db.rows(hasTable), QStringList{QStringLiteral("0")});

    // The first resumed run creates it, and reads the whole log: a checkpoint
    // table without this log's row means nothing has been read yet.
    const ResumedRun resumed = resume(db, folder.path(kLog));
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
    LogFolder folder(db);
    folder.write(kLog, lines({1}));
    EXPECT_EQ(resume(db, folder.path(kLog)).report.rangesRead, (std::vector<ByteRange>{{0, kLine}}));
    folder.append(kLog, lines({2}));
    const QString cwd = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(db.dir()));
    const ResumedRun relative = resume(db, QStringLiteral("logs/../logs/att.log"));
    QDir::setCurrent(cwd);
    EXPECT_EQ(relative.report.rangesRead, (std::vector<ByteRange>{{kLine, 2 * kLine}}));
}

// The checkpoint is written into the batch that holds the records of its
// lines: another connection sees both or neither.
TEST(ResumedImport, CheckpointIsCommittedWithTheRecordsOfItsLines)
{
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
    ASSERT_TRUE(store.InsertRecord(record).ok());
    const LogFingerprint fingerprint = LogFingerprint::of("first line\n");
    store.advanceCheckpoint(fingerprint, 11, 1);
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
    constexpr int kPerLine = 25;
    constexpr int kLines = 120;
    TestDatabase db;
    LogFolder folder(db);
    folder.write(kLog, test::manyRecordsLog(kLines * kPerLine, kPerLine));
    const qint64 lineBytes = test::manyRecordsLog(kPerLine).size();

    class CheckingObserver : public NoticeObserver {
    public:
        explicit CheckingObserver(TestDatabase& db) : m_db(db) {}
        void reportPosition(qint64, qint64) override
        {
            // Now and then the run waits between two lines, long enough for
            // its batch to come due.
            if (++m_lines % 7 == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(AttendanceStore::kBatchIntervalMs + 20));
            m_db.exec(QStringLiteral("BEGIN"));
            const QStringList offset = m_db.rows(QStringLiteral("select ByteOffset from LogCheckpoint"));
            const int stored = m_db.count(QStringLiteral("Checkinout"));
            m_db.exec(QStringLiteral("COMMIT"));
            const qint64 committedLines = offset.isEmpty() ? 0 : offset.first().toLongLong() / m_lineBytes;
            if (stored != committedLines * kPerLine)
                ++mismatches;
            commits += committedLines != m_lastCommitted;
            m_lastCommitted = committedLines;
        }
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
    EXPECT_GE(observer.commits, 5);  // the pauses made batches come due mid-file
}

TEST(ResumedImport, ACheckpointThatMakesNoSenseIsNotTrusted)
{
    TestDatabase db;
    LogFolder folder(db);
    folder.write(kLog, lines({1, 2}));
    ASSERT_EQ(resume(db, folder.path(kLog)).report.rangesRead, (std::vector<ByteRange>{{0, 2 * kLine}}));
    db.exec(QStringLiteral("update LogCheckpoint set Fingerprint = 'not hex'"));
    const ResumedRun run = resume(db, folder.path(kLog));
    EXPECT_EQ(run.report.rangesRead, (std::vector<ByteRange>{{0, 2 * kLine}}));
    EXPECT_EQ(run.report.successCount, 0);
}

TEST(ResumedImport, FailuresNameWhatFailed)
{
    TestDatabase db;
    LogFolder folder(db);
    const ResumedRun missing = resume(db, folder.path(QStringLiteral("absent.log")));
    EXPECT_EQ(missing.report.outcome, RunOutcome::Failed);
    EXPECT_TRUE(missing.report.error.contains(QStringLiteral("absent.log"))) << missing.report.error.toStdString();

    const ResumedRun folderAsLog = resume(db, db.dir());
    EXPECT_EQ(folderAsLog.report.outcome, RunOutcome::Failed);
    EXPECT_TRUE(folderAsLog.report.error.contains(QStringLiteral("not a regular file")))
        << folderAsLog.report.error.toStdString();

    // A database another program keeps locked past the timeout: nothing is read.
    TestDatabase fresh;
    LogFolder freshFolder(fresh);
    freshFolder.write(kLog, lines({1}));
    {
        AttendanceStore seeding;  // so that the run itself only reads before the checkpoint table
        ASSERT_TRUE(seeding.Connect(fresh.connectionString()).ok());
        ASSERT_TRUE(seeding.SeedStatusTable().ok());
    }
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
