#pragma once

#include "import/importobserver.h"
#include "import/logfeed.h"
#include "import/recordqueue.h"
#include "store/storeerror.h"

#include <QElapsedTimer>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace att {

class AttendanceStore;

enum class RunOutcome {
    Completed,         // the whole file was read
    Stopped,           // the driver asked the run to stop; what was stored stays stored
    ConnectionFailed,  // the database could not be opened; nothing was read
    Failed,            // the run could not go on (tables, log file, a database failure);
                       // what was committed stays committed
};

// How a run reads its log.
enum class ReadMode {
    WholeFile,  // every line from the first, once
    // After the last line an earlier resumed run of the same log consumed,
    // complete lines only. Each batch commits a checkpoint of the lines whose
    // records it holds, so a crash at any point neither loses nor doubles a
    // record. A log rotated or rewritten since is read from its beginning.
    Resume,
    // Resume, then wait for new lines, across rotation and truncation, until
    // the driver asks the run to stop.
    Follow,
};

// Bytes [from, to) of one file that a resumed run read.
struct ByteRange {
    std::int64_t from = 0;
    std::int64_t to = 0;
};

// Bytes [from, to) of a log that a resumed run could never read: the rotated
// file that held them was not found, or could not be read.
struct LogGap {
    std::int64_t from = 0;
    std::optional<std::int64_t> to;  // empty when unknown
    QString reason;                  // names the file or the part that was not found
};

// "bytes FROM to TO", or "bytes from FROM on" when the end is unknown.
QString gapRangeText(const LogGap& gap);

struct RunReport {
    RunOutcome outcome = RunOutcome::Completed;
    // What failed, for ConnectionFailed and Failed; never holds a connection
    // string or a password.
    QString error;
    // Failed because of the database: what a person can do about it, where
    // the engine tells (locked by another program, read-only).
    StoreError::Cause cause = StoreError::Cause::Other;

    int recordCount = 0;   // records decoded and not skipped
    int successCount = 0;  // records stored (committed)
    std::int64_t repeatCount = 0;     // records the database already held
    std::int64_t refusedCount = 0;    // records the database refused
    std::int64_t cutOffRecords = 0;   // records cut off by the end of their line: not read
    std::int64_t linesRead = 0;       // every line of the file, blank ones included
    std::int64_t packetLines = 0;     // packet lines decoded and imported
    std::int64_t malformedLines = 0;  // packet lines dropped for a bad token or their length
    std::int64_t otherLines = 0;      // lines with text that are no packet lines: ignored
    // Records of a batch that was rolled back when the run failed: counted in
    // recordCount but neither stored, repeated nor refused; the next run reads
    // them again. recordCount = successCount + repeatCount + refusedCount + this.
    std::int64_t notCommitted = 0;
    // Resumed runs: what was read and committed, one range for each file or
    // fresh start, in order; the last one ends where the checkpoint does.
    std::vector<ByteRange> rangesRead;
    // The end of the last line whose records are all committed (its byte
    // offset in the file; whole-file runs too).
    std::int64_t committedBytes = 0;
    // Resumed runs: the parts of the log never read. The run goes on past
    // them, but is not complete: the driver reports them as a failure.
    std::vector<LogGap> gaps;
    // Resumed runs: the offsets of Ctrl-Z bytes read past (a whole-file run
    // ends at the first one), up to kMaxEndOfTextMarks of them.
    std::vector<std::int64_t> endOfTextAt;
    std::int64_t endOfTextCount = 0;  // all of them
    static constexpr std::size_t kMaxEndOfTextMarks = 100;

    // Failed because the log could not be opened or read, not because of the
    // database: the connection is still good for another log.
    bool logFailed = false;
};

// One import of a log file into the attendance database. The store and the
// observer must outlive the run; the store's connection stays open afterwards,
// as the window keeps it until it closes. All calls, and every call to the
// observer, happen on the thread that calls run().
//
// A stop request is also honoured while the store waits for a lock another
// program holds: the wait ends within a second and the run ends as Stopped.
class ImportRun {
public:
    ImportRun(AttendanceStore& store, ImportObserver& observer);
    ~ImportRun();
    ImportRun(const ImportRun&) = delete;
    ImportRun& operator=(const ImportRun&) = delete;

    // How the next run() reads its log; WholeFile unless set.
    void setReadMode(ReadMode mode) { m_readMode = mode; }
    // Resumed runs: folders besides the log's own where its rotated files may be.
    void setRotatedDirs(const QStringList& dirs) { m_rotatedDirs = dirs; }

    // Connects with `connectionString`, prepares the tables, and imports every
    // packet line of the log at `logPath`. What happens is told to the
    // observer; the report tells how it ended. A run that cannot start
    // (connection failed, tables unusable, database locked) tells no log.
    RunReport run(const QString& connectionString, const QString& logPath);

    // The two halves of run(), for several logs over one connection. start()
    // connects and prepares the tables; logs may follow when its outcome is
    // Completed. importLog() then imports one log ("-": standard input); each
    // log has counts of its own, between logStarted() and logEnded().
    RunReport start(const QString& connectionString);
    RunReport importLog(const QString& logPath);

    // The log being imported as far as it is committed: its counts (stored
    // is what was committed) and byte ranges, for a report kept current
    // while a follower runs. For a call from the observer, on the run's
    // thread; an empty report when no log is being imported.
    RunReport progress() const;

private:
    // Puts the log's counts into `report`, stored as committed, and ends its
    // byte ranges where the committed lines end: the next run reads the rest.
    void reportCommitted(RunReport& report) const;

    // Connects and prepares the tables; false when the run cannot start.
    bool open(const QString& connectionString, RunReport& report);
    // A resumed run: opens the log's checkpoint; false when the run cannot start.
    bool openCheckpoint(const QString& logPath, RunReport& report);
    // Imports the lines of the log until its end, a stop request or a failure.
    void readLog(const QString& logPath, RunReport& report);
    // Imports the lines of `batch`; false when the run must end.
    bool importBatch(const std::vector<LogEntry>& batch, std::int64_t totalBytes, RunReport& report);
    // After `batch`: whether the queue waits for more lines before it goes to
    // the store.
    bool queueGathers(const std::vector<LogEntry>& batch, const LogFeed& feed, const RunReport& report) const;
    // The log is slow to come: commits a batch that is due, and looks whether
    // an idle follower's session is still there; false when the run failed.
    bool commitWhileWaiting(bool idle, RunReport& report);
    // A follower with nothing to commit: whether the database still holds
    // its session, looked at once every kIdleSessionCheck.
    StoreError checkIdleSession(bool idle);
    // Handles one line; false when the run must end.
    bool importLine(const LogEntry& entry, RunReport& report);
    // An entry that is no line of the log (resumed runs): where a file starts,
    // bytes never read, a Ctrl-Z read past.
    bool handleMark(const LogEntry& entry, RunReport& report);
    // Queues the records of a packet line; false when the run must end.
    bool importPacketLine(const LogEntry& entry, RunReport& report);
    // A resumed run: the line is handled; its records, if any, are queued.
    void lineDone(const LogEntry& entry, RunReport& report);
    // Hands the store the checkpoint of the last line done, once the queue
    // holds none of its records: the next commit stores it with them.
    void passCheckpoint();
    RunReport finish(RunReport report);
    void fail(RunReport& report, const QString& message);
    // Fails the run with a store's error, `context` before its message; a wait
    // for a lock, or a statement, that a stop request cut short stops the run
    // instead.
    void fail(RunReport& report, const StoreError& error, const QString& context = QString());
    // Hands the queued records to the store; once they are there, every line
    // done so far is settled.
    StoreError flushQueue();
    // Flushes the queue, failing the run where the store fails; false then.
    bool flushQueue(RunReport& report);
    // The store's commitIfDue() or, with `force`, CommitPending(); keeps
    // track of what a commit made durable and tells the observer.
    StoreError commit(bool force);

    // Where a line ends: its number, its byte offset, and the file (the index
    // in rangesRead) of a resumed run.
    struct LinePosition {
        std::int64_t line = 0;
        std::int64_t offset = 0;
        std::size_t range = 0;
    };

    AttendanceStore& m_store;
    ImportObserver& m_observer;
    RecordQueue m_queue;
    std::int64_t m_lineNumber = 0;       // the log line being imported, for reports
    std::int64_t m_linesWithText = 0;    // for ReadPosition
    std::int64_t m_committedBefore = 0;  // the store's committed records when the log began
    bool m_stopRequested = false;
    ReadMode m_readMode = ReadMode::WholeFile;
    QStringList m_rotatedDirs;
    FeedOptions m_feedOptions;
    LinePosition m_donePosition;       // the last line handled
    LinePosition m_settledPosition;    // the last line whose records all reached the store
    LinePosition m_committedPosition;  // the last line whose records are all committed
    const RunReport* m_current = nullptr;  // the report importLog() fills, for progress()
    std::int64_t m_lastLine = 0;       // the line being handled, or the last one
    bool m_commitFailed = false;       // a commit of this log failed
    struct {
        LogFingerprint fingerprint;
        QByteArray tail;
        std::int64_t offset = 0;
        std::int64_t lineNumber = 0;
        bool pending = false;  // not yet handed to the store
    } m_done;
    QElapsedTimer m_sinceSessionCheck;  // while a follower is idle
    QElapsedTimer m_queuedSince;        // since the first record of the queue was queued
    QString m_fileId;  // the identity of the file being read, from its Start entry
    QString m_logPath;  // the log being imported, for notices
};

}  // namespace att
