/*
 * Holds a table of log file changes and plays it against a database, to check that a resumed
 * import goes on where the last one stopped. fileOperationScenarios() builds the table. For each
 * step, checkFileOperationScenarios() changes the files through LogFolder, imports through
 * resumeLog(), and compares byte ranges, counts and notices with what the step expects. The steps
 * of a scenario share one folder and one database, so their order matters. The stored users are
 * compared once, after the last step.
 */
#pragma once

#include "import/importrun.h"
#include "store/attendancestore.h"
#include "tests/common/logfixtures.h"
#include "tests/common/messageobserver.h"

#include <QDir>
#include <QFile>
#include <QStringList>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <ostream>
#include <vector>

namespace att {

// Found through ByteRange's namespace when vectors of ranges are compared, so it has to stay in
// att. Ranges are half-open: the first line is {0, 72}, the next starts at 72.
inline bool operator==(const ByteRange& a, const ByteRange& b)
{
    return a.from == b.from && a.to == b.to;
}

inline void PrintTo(const ByteRange& range, std::ostream* out)
{
    *out << range.from << '-' << range.to;
}

}  // namespace att

// Resumed imports run in-process on any engine: the file operations a log goes
// through between runs, and what each run must read and store. A database type
// for these helpers has connectionString() and rows(sql), as
// tests/common/testdatabase.h and tests/common/postgresqldatabase.h have.
namespace att::test {

// Every packet line of these logs holds one record of its own user and is
// kResumeLine bytes long, line end included, so offsets count lines.
inline constexpr std::int64_t kResumeLine = 72;

inline QByteArray userLines(std::initializer_list<int> users)
{
    QByteArray text;
    for (int user : users)
        text += packetLine({record(user)});
    return text;
}

// A folder of logs, changed the ways a receiving program and log rotation
// change them. Created when missing.
class LogFolder {
public:
    explicit LogFolder(const QString& dir) : m_dir(dir) { QDir().mkpath(m_dir); }

    QString path(const QString& name) const { return m_dir + u'/' + name; }

    // WriteOnly truncates, so writing to an existing name drops its old contents; Append keeps
    // them.
    void write(const QString& name, const QByteArray& text) { save(name, text, QIODevice::WriteOnly); }
    void append(const QString& name, const QByteArray& text) { save(name, text, QIODevice::Append); }
    // QFile::rename and QFile::copy refuse an existing target, so the new name must still be free
    // in the folder.
    void rename(const QString& from, const QString& to) { ASSERT_TRUE(QFile::rename(path(from), path(to))); }
    void copy(const QString& from, const QString& to) { ASSERT_TRUE(QFile::copy(path(from), path(to))); }

private:
    // Returns void because ASSERT_TRUE needs that. A failure ends only this function; the step
    // that called it goes on.
    void save(const QString& name, const QByteArray& text, QIODevice::OpenMode mode)
    {
        // Closed, and so flushed, on return: the import that follows finds the whole text. Without
        // the Text flag line ends are written as given, which keeps the offsets exact.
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

inline ResumedRun resumeLog(const QString& connectionString, const QString& logPath)
{
    // The store, observer and run are new on each call, so they carry nothing over: what a later
    // run knows of earlier ones must come from the database or the files.
    AttendanceStore store;
    MessageObserver observer;
    ImportRun run(store, observer);
    run.setReadMode(ReadMode::Resume);
    ResumedRun result;
    result.report = run.run(connectionString, logPath);
    result.notices = observer.notices;
    result.messages = observer.messages;
    return result;
}

// One resumed run of a scenario: the file operations before it, then what it
// must read, count and store, and a word its notice must hold (none when empty).
struct ResumeStep {
    // Called just before the run. A step that changes nothing still needs an empty lambda, since
    // calling an unset std::function throws.
    std::function<void(LogFolder&)> change;
    QString log;
    // In reading order, the rest of a rotated log before the new log. A run that finds nothing new
    // still reports one empty range, such as {216, 216}.
    std::vector<ByteRange> read;
    int records;  // records of the lines read, repeats included
    // Lower than `records` by the repeats: with user 1 already stored, a log of users 1 and 3
    // gives 2 records and 1 stored.
    int stored;
    QString notice;
};

struct ResumeScenario {
    const char* name;
    std::vector<ResumeStep> steps;
    QList<int> rows;  // the users stored at the end, each once
};

inline const QString kResumedLog = QStringLiteral("att.log");

// Appends, partial lines, truncations, rewrites, rotations, and logs that look
// alike, each as a series of resumed runs.
inline std::vector<ResumeScenario> fileOperationScenarios()
{
    // The lambdas below capture by value because they are called after this function has returned
    // and its locals are gone.
    constexpr std::int64_t kLine = kResumeLine;
    const QString log = kResumedLog;
    const QString other = QStringLiteral("other.log");
    const QString rotated = QStringLiteral("att.log.1");
    // Cut in two by the partial-line steps: after left(30) the file has 102 bytes, of which the
    // run may take only 0-72, and mid(30) brings the other 42.
    const QByteArray lineTwo = userLines({2});
    // A first line longer than the digest of the first bytes covers, the same
    // in every log of the terminal.
    const QByteArray banner = "# terminal gate 1 " + QByteArray(1100, '=') + '\n';
    // 18 + 1100 + 1 = 1119 bytes, so a log of the banner and two packet lines ends at 1263.
    const std::int64_t kBanner = banner.size();
    // In the CR LF scenario the first write ends on the CR, at byte 144. That line must wait, as
    // its LF may still come; with it the second range is 72-145.
    return {
        {"append",
         {{[=](LogFolder& f) { f.write(log, userLines({1, 2})); }, log, {{0, 2 * kLine}}, 2, 2, {}},
          {[=](LogFolder& f) { f.append(log, userLines({3})); }, log, {{2 * kLine, 3 * kLine}}, 1, 1, {}},
          {[](LogFolder&) {}, log, {{3 * kLine, 3 * kLine}}, 0, 0, {}}},
         {1, 2, 3}},
        {"partial last line completed later",
         {{[=](LogFolder& f) { f.write(log, userLines({1}) + lineTwo.left(30)); }, log, {{0, kLine}}, 1, 1, {}},
          {[=](LogFolder& f) { f.append(log, lineTwo.mid(30) + userLines({3})); }, log, {{kLine, 3 * kLine}}, 2, 2, {}}},
         {1, 2, 3}},
        {"partial last line with CR LF completed later",
         {{[=](LogFolder& f) { f.write(log, userLines({1}) + lineTwo.chopped(1) + '\r'); }, log, {{0, kLine}}, 1, 1, {}},
          {[=](LogFolder& f) { f.append(log, "\n"); }, log, {{kLine, 2 * kLine + 1}}, 1, 1, {}}},
         {1, 2}},
        {"truncate and rewrite shorter",
         {{[=](LogFolder& f) { f.write(log, userLines({1, 2, 3})); }, log, {{0, 3 * kLine}}, 3, 3, {}},
          {[=](LogFolder& f) { f.write(log, userLines({4})); }, log, {{0, kLine}}, 1, 1, "shorter"}},
         {1, 2, 3, 4}},
        {"truncate and rewrite longer",
         {{[=](LogFolder& f) { f.write(log, userLines({1, 2})); }, log, {{0, 2 * kLine}}, 2, 2, {}},
          {[=](LogFolder& f) { f.write(log, userLines({3, 4, 5})); }, log, {{0, 3 * kLine}}, 3, 3, "starts differently"}},
         {1, 2, 3, 4, 5}},
        {"rewritten with the old lines first",
         {{[=](LogFolder& f) { f.write(log, userLines({1, 2})); }, log, {{0, 2 * kLine}}, 2, 2, {}},
          {[=](LogFolder& f) { f.write(log, userLines({1, 2, 3})); }, log, {{2 * kLine, 3 * kLine}}, 1, 1, {}}},
         {1, 2, 3}},
        {"rename then create",
         {{[=](LogFolder& f) { f.write(log, userLines({1, 2})); }, log, {{0, 2 * kLine}}, 2, 2, {}},
          {[=](LogFolder& f) {
               // User 3 arrives after the last run but before the rename, so the next run must
               // finish the renamed file, 144-216, before it reads the new log from 0.
               f.append(log, userLines({3}));
               f.rename(log, rotated);
               f.write(log, userLines({4}));
           },
           log, {{2 * kLine, 3 * kLine}, {0, kLine}}, 2, 2, "att.log.1"},
          {[=](LogFolder& f) { f.append(log, userLines({5})); }, log, {{kLine, 2 * kLine}}, 1, 1, {}}},
         {1, 2, 3, 4, 5}},
        {"renamed while its last line is written, new log still empty",
         {{[=](LogFolder& f) { f.write(log, userLines({1})); }, log, {{0, kLine}}, 1, 1, {}},
          {[=](LogFolder& f) {
               // Only 20 of the line's 72 bytes are there and the new log is empty, so the old
               // file may still be growing: the run stays at 72 and stores nothing.
               f.append(log, lineTwo.left(20));
               f.rename(log, rotated);
               f.write(log, {});
           },
           log, {{kLine, kLine}}, 0, 0, "att.log.1"},
          {[=](LogFolder& f) {
               // The other 52 bytes go to the renamed file, so the run must return to it for
               // 72-144 although a new log exists.
               f.append(rotated, lineTwo.mid(20));
               f.write(log, userLines({3}));
           },
           log, {{kLine, 2 * kLine}, {0, kLine}}, 2, 2, "att.log.1"}},
         {1, 2, 3}},
        {"rotated log's last line never ended",
         {{[=](LogFolder& f) { f.write(log, userLines({1}) + lineTwo.chopped(1)); }, log, {{0, kLine}}, 1, 1, {}},
          {[=](LogFolder& f) {
               // Only the line end is missing, and the new log already has a line, so the old one
               // is taken as it stands: 72-143.
               f.rename(log, rotated);
               f.write(log, userLines({3}));
           },
           log, {{kLine, 2 * kLine - 1}, {0, kLine}}, 2, 2, "att.log.1"}},
         {1, 2, 3}},
        {"copied then truncated",
         {{[=](LogFolder& f) { f.write(log, userLines({1, 2})); }, log, {{0, 2 * kLine}}, 2, 2, {}},
          {[=](LogFolder& f) {
               // The old lines now sit in a copy while the original file is cut and reused, yet
               // the ranges must be the same as after a rename.
               f.append(log, userLines({3}));
               f.copy(log, rotated);
               f.write(log, userLines({4}));
           },
           log, {{2 * kLine, 3 * kLine}, {0, kLine}}, 2, 2, "att.log.1"}},
         {1, 2, 3, 4}},
        {"replaced by a different file of the same size",
         {{[=](LogFolder& f) { f.write(log, userLines({1, 2})); }, log, {{0, 2 * kLine}}, 2, 2, {}},
          {[=](LogFolder& f) { f.write(log, userLines({3, 4})); }, log, {{0, 2 * kLine}}, 2, 2, "starts differently"}},
         {1, 2, 3, 4}},
        {"two logs with the same first line at different paths",
         {{[=](LogFolder& f) {
               // Each path needs its own position: other.log is read from 0 although att.log, with
               // the same first line, was read to 144.
               f.write(log, userLines({1, 2}));
               f.write(other, userLines({1, 3}));
           },
           log, {{0, 2 * kLine}}, 2, 2, {}},
          {[](LogFolder&) {}, other, {{0, 2 * kLine}}, 2, 1, {}},
          {[=](LogFolder& f) {
               f.append(log, userLines({4}));
               f.append(other, userLines({5}));
           },
           log, {{2 * kLine, 3 * kLine}}, 1, 1, {}},
          {[](LogFolder&) {}, other, {{2 * kLine, 3 * kLine}}, 1, 1, {}}},
         {1, 2, 3, 4, 5}},
        {"another log's copy is not taken for the rotated part",
         {{[=](LogFolder& f) {
               // other.log begins with all that att.log held, so by content it could pass for its
               // continuation. The last run must read only the rewritten att.log.
               f.write(log, userLines({1}));
               f.write(other, userLines({1, 2}));
           },
           log, {{0, kLine}}, 1, 1, {}},
          {[](LogFolder&) {}, other, {{0, 2 * kLine}}, 2, 1, {}},
          {[=](LogFolder& f) { f.write(log, userLines({3})); }, log, {{0, kLine}}, 1, 1, "starts differently"}},
         {1, 2, 3}},
        {"a fixed first line, rotated by renaming",
         {{[=](LogFolder& f) { f.write(log, banner + userLines({1, 2})); }, log, {{0, kBanner + 2 * kLine}}, 2, 2, {}},
          {[=](LogFolder& f) {
               // Old and new log share the banner and both end at 1335 bytes, so neither their
               // start nor their size tells them apart.
               f.append(log, userLines({3}));
               f.rename(log, rotated);
               f.write(log, banner + userLines({4, 5, 6}));
           },
           log, {{kBanner + 2 * kLine, kBanner + 3 * kLine}, {0, kBanner + 3 * kLine}}, 4, 4, "att.log.1"}},
         {1, 2, 3, 4, 5, 6}},
        {"a log that starts alike is not taken for the rotated part",
         {{[=](LogFolder& f) {
               // gate2.log is longer than the 1263 bytes read of att.log; going on in it from
               // there would store user 9, whom the expected rows lack.
               f.write(log, banner + userLines({1, 2}));
               f.write(QStringLiteral("gate2.log"), banner + userLines({7, 8, 9}));
           },
           log, {{0, kBanner + 2 * kLine}}, 2, 2, {}},
          {[=](LogFolder& f) {
               // QFile::rename makes no folders, so the target's folder must exist first.
               QDir().mkpath(f.path(QStringLiteral("archive")));
               f.rename(log, QStringLiteral("archive/att.log"));
               f.write(log, banner + userLines({3}));
           },
           log, {{0, kBanner + kLine}}, 1, 1, "never read"}},
         {1, 2, 3}},
        {"two dated rotations between runs",
         {{[=](LogFolder& f) { f.write(log, userLines({1, 2})); }, log, {{0, 2 * kLine}}, 2, 2, {}},
          {[=](LogFolder& f) {
               f.append(log, userLines({3}));
               f.rename(log, QStringLiteral("att.log-20261215"));
               f.write(log, userLines({4}));
               f.rename(log, QStringLiteral("att.log-20261216"));
               f.write(log, userLines({5}));
           },
           log, {{2 * kLine, 3 * kLine}, {0, kLine}, {0, kLine}}, 3, 3, "att.log-20261216"}},
         {1, 2, 3, 4, 5}},
        {"two numbered rotations between runs, the middle one gone",
         {{[=](LogFolder& f) { f.write(log, userLines({1, 2})); }, log, {{0, 2 * kLine}}, 2, 2, {}},
          {[=](LogFolder& f) {
               // No file holds user 4: a numbered log between att.log.2 and the new one is gone.
               // The run must still complete, read both remaining files and tell of the gap.
               f.append(log, userLines({3}));
               f.rename(log, QStringLiteral("att.log.2"));
               f.write(log, userLines({5}));
           },
           log, {{2 * kLine, 3 * kLine}, {0, kLine}}, 2, 2, "att.log.1, rotated after att.log.2, was not found"}},
         {1, 2, 3, 5}},
        // A whole-file run ends at a Ctrl-Z; a log that is still written to
        // is not at its end there: the byte is read past, and told.
        {"Ctrl-Z is read past",
         {{[=](LogFolder& f) { f.write(log, userLines({1}) + "\x1a" + userLines({2})); }, log, {{0, 2 * kLine + 1}}, 2, 2,
           "Ctrl-Z at byte 72"},
          {[=](LogFolder& f) { f.append(log, userLines({3})); }, log, {{2 * kLine + 1, 3 * kLine + 1}}, 1, 1, {}}},
         {1, 2, 3}},
    };
}

// Plays every scenario of fileOperationScenarios() on a database of its own,
// which `newDatabase` makes (with the attendance tables), its logs in a folder
// of its own below `logRoot`.
template <typename Database>
void checkFileOperationScenarios(const std::function<std::unique_ptr<Database>(const char* name)>& newDatabase,
                                 const QString& logRoot)
{
    int number = 0;
    for (const ResumeScenario& scenario : fileOperationScenarios()) {
        SCOPED_TRACE(scenario.name);
        const std::unique_ptr<Database> db = newDatabase(scenario.name);
        // Ends the whole function, so later scenarios are not played; a failed EXPECT below lets
        // them go on.
        ASSERT_TRUE(db);
        LogFolder folder(logRoot + QStringLiteral("/scenario%1").arg(++number));
        int index = 0;
        for (const ResumeStep& step : scenario.steps) {
            SCOPED_TRACE(testing::Message() << "run " << ++index);
            step.change(folder);
            const ResumedRun run = resumeLog(db->connectionString(), folder.path(step.log));
            EXPECT_EQ(run.report.outcome, RunOutcome::Completed) << run.report.error.toStdString();
            // Order and number of ranges count too, so a missing empty range fails as well.
            EXPECT_EQ(run.report.rangesRead, step.read);
            EXPECT_EQ(run.report.recordCount, step.records);
            EXPECT_EQ(run.report.successCount, step.stored);
            // Without an expected notice there must be none at all; with one, its text may stand
            // anywhere among the notices, and others are allowed.
            if (step.notice.isEmpty())
                EXPECT_TRUE(run.notices.isEmpty()) << run.notices.join(u'\n').toStdString();
            else
                EXPECT_TRUE(run.notices.join(u'\n').contains(step.notice)) << run.notices.join(u'\n').toStdString();
        }
        QList<int> users;
        // The query keeps duplicates, so a user stored twice adds an entry and fails the
        // comparison. Its order matches scenario.rows, which are listed ascending.
        for (const QString& row : db->rows(QStringLiteral("select Userid from Checkinout order by Userid")))
            users << row.toInt();
        EXPECT_EQ(users, scenario.rows);
    }
}

}  // namespace att::test
