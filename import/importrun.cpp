#include "import/importrun.h"

#include "import/logline.h"
#include "import/logreader.h"
#include "store/attendancestore.h"

#include <algorithm>
#include <limits>

namespace att {

namespace {

// How long the import waits for the next lines before it commits a batch that
// is due and asks again whether to stop.
constexpr std::chrono::milliseconds kInputPoll{50};
// The same for a follower with nothing to commit: new lines wake it at once,
// and a stop request is seen within this.
constexpr std::chrono::milliseconds kIdleFollowPoll{500};
// Records queued before they go to the store together: large batches make a
// bulk load cheaper for the server. While more lines are ready at once the
// queue grows up to the store's batch size, in a resumed or followed log
// unless its first record has waited kQueueWait; lines that come slowly (a
// follower) go as soon as they are read.
constexpr std::chrono::milliseconds kQueueWait{40};

// Why a packet line was dropped, for the person fixing it.
QString droppedLineReason(std::string_view text)
{
    const std::string why = malformedLineReason(text);
    // A line that parses well was dropped for its length: only its start was kept.
    if (why.empty())
        return QStringLiteral("the line is longer than %1 bytes").arg(LogReader::kMaxLineLength);
    return QString::fromLatin1(why.data(), static_cast<qsizetype>(why.size()));
}

}  // namespace

QString gapRangeText(const LogGap& gap)
{
    if (gap.to)
        return QStringLiteral("bytes %1 to %2").arg(gap.from).arg(*gap.to);
    return QStringLiteral("bytes from %1 on").arg(gap.from);
}

ImportRun::ImportRun(AttendanceStore& store, ImportObserver& observer)
    : m_store(store), m_observer(observer), m_queue(store, observer)
{
    m_store.setStopCheck([this] { return m_observer.stopRequested(); });
}

ImportRun::~ImportRun()
{
    m_store.setStopCheck({});
}

void ImportRun::fail(RunReport& report, const QString& message)
{
    report.outcome = RunOutcome::Failed;
    report.error = message;
}

void ImportRun::fail(RunReport& report, const StoreError& error, const QString& context)
{
    const bool waitCutShort =
        error.cause() == StoreError::Cause::Locked || error.cause() == StoreError::Cause::Stopped;
    if (waitCutShort && m_observer.stopRequested()) {
        m_stopRequested = true;
        if (report.outcome == RunOutcome::Completed)
            report.outcome = RunOutcome::Stopped;
        return;
    }
    fail(report, context.isEmpty() ? error.message() : context + QStringLiteral(": ") + error.message());
    report.cause = error.cause();
}

RunReport ImportRun::run(const QString& connectionString, const QString& logPath)
{
    RunReport report = start(connectionString);
    if (report.outcome != RunOutcome::Completed)
        return report;
    return importLog(logPath);
}

RunReport ImportRun::start(const QString& connectionString)
{
    RunReport report;
    m_stopRequested = false;
    open(connectionString, report);
    return report;
}

RunReport ImportRun::importLog(const QString& logPath)
{
    RunReport report;
    m_current = &report;
    m_linesWithText = 0;
    m_stopRequested = false;
    m_committedBefore = m_store.committedRecords();
    // Records a failed log left queued belong to it, not to this one.
    m_queue.reset();
    m_observer.logStarted();
    m_feedOptions = FeedOptions();
    m_feedOptions.rotatedDirs = m_rotatedDirs;
    m_logPath = logPath;
    m_done = {};
    m_donePosition = m_settledPosition = m_committedPosition = {};
    m_lastLine = 0;
    m_commitFailed = false;
    m_fileId.clear();
    if (m_readMode != ReadMode::WholeFile && !openCheckpoint(logPath, report))
        return finish(report);
    readLog(logPath, report);
    return finish(report);
}

bool ImportRun::open(const QString& connectionString, RunReport& report)
{
    if (StoreError error = m_store.Connect(connectionString); !error.ok()) {
        if (m_observer.stopRequested()) {
            // A connect that a stop request gave up: the run was stopped.
            m_stopRequested = true;
            report.outcome = RunOutcome::Stopped;
        } else if (error.kind() == StoreError::Kind::ConnectionFailed) {
            report.outcome = RunOutcome::ConnectionFailed;
            report.error = error.message();
        } else {
            fail(report, error);
        }
        return false;
    }
    // Every table and column is checked before anything is written.
    for (auto step : {&AttendanceStore::prepareStatements, &AttendanceStore::SeedStatusTable,
                      &AttendanceStore::OpenDeviceTable}) {
        if (StoreError error = (m_store.*step)(); !error.ok()) {
            fail(report, error);
            return false;
        }
    }
    if (const QString index = m_store.missingRepeatCheckIndex(); !index.isEmpty())
        m_observer.notice(QStringLiteral("no index of Checkinout serves the repeat check, so every record "
                                         "searches the whole table; this adds one: %1")
                              .arg(index));
    return true;
}

bool ImportRun::openCheckpoint(const QString& logPath, RunReport& report)
{
    if (logPath.isEmpty()) {
        fail(report, QStringLiteral("no log file chosen"));
        return false;
    }
    std::optional<LogCheckpoint> stored;
    QStringList otherLogs;
    if (StoreError error = m_store.trackCheckpoint(logCheckpointPath(logPath), &stored, &otherLogs); !error.ok()) {
        fail(report, error);
        return false;
    }
    m_feedOptions.resume = true;
    m_feedOptions.follow = m_readMode == ReadMode::Follow;
    m_feedOptions.from = stored;
    m_feedOptions.otherLogs = otherLogs;
    return true;
}

void ImportRun::readLog(const QString& logPath, RunReport& report)
{
    if (logPath.isEmpty()) {
        fail(report, QStringLiteral("no log file chosen"));
        report.logFailed = true;
        return;
    }
    LogFeed feed(logPath, m_feedOptions);
    std::vector<LogEntry> batch;
    // Batches whose lines have records in the queue: the queue refers to their text.
    std::vector<std::vector<LogEntry>> held;
    for (;;) {
        if (m_observer.stopRequested()) {
            m_stopRequested = true;
            if (report.outcome != RunOutcome::Failed)
                flushQueue(report);
            return;
        }
        const bool idle = m_readMode == ReadMode::Follow && !m_store.hasPendingWrites();
        const LogFeed::Status status = feed.next(batch, idle ? kIdleFollowPoll : kInputPoll);
        // Records gathered from the lines before go to the store before the
        // wait for more, and before the end.
        if (status != LogFeed::Status::Batch && !flushQueue(report))
            return;
        switch (status) {
        case LogFeed::Status::End:
            return;
        case LogFeed::Status::Error:
            fail(report, feed.errorString());
            report.logFailed = true;
            return;
        case LogFeed::Status::Waiting:
            if (!commitWhileWaiting(idle, report))
                return;
            continue;
        case LogFeed::Status::Batch:
            break;
        }
        const bool goOn = importBatch(batch, feed.totalBytes(), report);
        // What was read is imported before the wait for more, and before a stop.
        if (!(goOn && queueGathers(batch, feed, report)) && report.outcome != RunOutcome::Failed) {
            if (!flushQueue(report))
                return;
            // A batch that is due now commits before more lines are read: on a
            // server, other importers wait for its lock.
            if (StoreError error = commit(false); !error.ok()) {
                fail(report, error, QStringLiteral("stopped at log line %1").arg(m_lineNumber));
                return;
            }
        }
        if (!goOn)
            return;
        if (m_queue.empty())
            held.clear();
        else
            held.push_back(std::move(batch));
    }
}

bool ImportRun::importBatch(const std::vector<LogEntry>& batch, std::int64_t totalBytes, RunReport& report)
{
    for (const LogEntry& entry : batch) {
        if (m_observer.stopRequested())
            m_stopRequested = true;
        if (m_stopRequested || !importLine(entry, report))
            return false;
        m_observer.lineRead({entry.endOffset, totalBytes, m_linesWithText});
    }
    return true;
}

bool ImportRun::queueGathers(const std::vector<LogEntry>& batch, const LogFeed& feed, const RunReport& report) const
{
    // A full batch says the reader had more lines ready: the queue gathers
    // on. Reading a whole file, where the flush points must not depend on
    // timing (they order the messages of cut-off records among the others),
    // that is all; a resumed or followed log, whose lines are committed within
    // the batch interval, gathers only while the reader has the next lines
    // ready and the queue is young.
    if (report.outcome == RunOutcome::Failed || m_queue.empty() || batch.size() < kFeedBatchLines)
        return false;
    if (m_readMode == ReadMode::WholeFile)
        return true;
    return m_queuedSince.isValid() && m_queuedSince.elapsed() < kQueueWait.count() && feed.hasLines();
}

bool ImportRun::importLine(const LogEntry& entry, RunReport& report)
{
    switch (entry.kind) {
    case LogEntry::Kind::Start:
    case LogEntry::Kind::Gap:
    case LogEntry::Kind::EndOfText:
        return handleMark(entry, report);
    case LogEntry::Kind::Blank:
    case LogEntry::Kind::Noise:
    case LogEntry::Kind::Malformed:
    case LogEntry::Kind::Packet:
        break;
    }
    ++report.linesRead;
    m_lastLine = entry.lineNumber;
    switch (entry.kind) {
    case LogEntry::Kind::Blank:
        lineDone(entry, report);
        return true;  // skipped; the lines after it are still read
    case LogEntry::Kind::Noise:
        ++report.otherLines;
        lineDone(entry, report);
        break;
    case LogEntry::Kind::Malformed:
        ++report.malformedLines;
        m_observer.lineDropped({entry.lineNumber, entry.text, droppedLineReason(entry.text)});
        lineDone(entry, report);
        if (m_queue.empty())
            m_observer.linesSettled(entry.lineNumber);
        break;
    case LogEntry::Kind::Packet:
        if (!importPacketLine(entry, report))
            return false;
        break;
    default:
        break;
    }
    ++m_linesWithText;
    return true;
}

bool ImportRun::handleMark(const LogEntry& entry, RunReport& report)
{
    switch (entry.kind) {
    case LogEntry::Kind::Start:
        // The lines of the file before are settled before line numbers start again.
        if (!flushQueue(report))
            return false;
        m_observer.linesSettled(std::numeric_limits<qint64>::max());
        report.rangesRead.push_back({entry.endOffset, entry.endOffset});
        m_donePosition = m_settledPosition = {0, entry.endOffset, report.rangesRead.size() - 1};
        m_fileId = QString::fromStdString(entry.fileId);
        if (!entry.text.empty())
            m_observer.logNotice(QString::fromStdString(entry.text));
        return true;
    case LogEntry::Kind::Gap: {
        const LogGap& gap =
            report.gaps.emplace_back(LogGap{entry.gapFrom, entry.endOffset >= 0 ? std::optional(entry.endOffset) : std::nullopt,
                                            QString::fromStdString(entry.text)});
        m_observer.logNotice(QStringLiteral("log %1: %2 never read: %3")
                                 .arg(m_logPath, gapRangeText(gap), gap.reason));
        return true;
    }
    case LogEntry::Kind::EndOfText:
        if (report.endOfTextAt.size() < RunReport::kMaxEndOfTextMarks) {
            report.endOfTextAt.push_back(entry.endOffset);
            m_observer.logNotice(QStringLiteral("log %1: a Ctrl-Z at byte %2 does not end a log that is resumed or "
                                                "followed: read past it")
                                     .arg(m_logPath)
                                     .arg(entry.endOffset));
        }
        ++report.endOfTextCount;
        return true;
    default:
        return true;
    }
}

bool ImportRun::importPacketLine(const LogEntry& entry, RunReport& report)
{
    ++report.packetLines;
    m_lineNumber = entry.lineNumber;
    // A resumed run stops between lines: its checkpoint never splits one.
    const bool whole = m_queue.addPacket(entry.bytes, entry.lineNumber, entry.text,
                                         m_readMode == ReadMode::WholeFile);
    // The line's records are queued: its checkpoint follows them into the
    // batch. A line left in the middle by a stop is not done.
    if (whole)
        lineDone(entry, report);
    else
        m_stopRequested = true;
    if (!m_queuedSince.isValid() && !m_queue.empty())
        m_queuedSince.start();
    const bool queueDue = m_queue.size() >= m_store.batchRecords() ||
                          (m_readMode != ReadMode::WholeFile && m_queuedSince.isValid() &&
                           m_queuedSince.elapsed() >= kQueueWait.count());
    if ((!whole || queueDue) && !flushQueue(report))
        return false;
    if (StoreError error = commit(false); !error.ok()) {
        fail(report, error, QStringLiteral("stopped at log line %1").arg(m_lineNumber));
        return false;
    }
    return !m_stopRequested;
}

void ImportRun::lineDone(const LogEntry& entry, RunReport& report)
{
    m_donePosition = {entry.lineNumber, entry.endOffset, report.rangesRead.empty() ? 0 : report.rangesRead.size() - 1};
    if (m_queue.empty())
        m_settledPosition = m_donePosition;
    if (m_readMode == ReadMode::WholeFile)
        return;
    if (!report.rangesRead.empty())
        report.rangesRead.back().to = entry.endOffset;
    m_done = {entry.fingerprint, entry.tail, entry.endOffset, entry.lineNumber, true};
    if (m_queue.empty())
        passCheckpoint();
}

RunReport ImportRun::progress() const
{
    if (!m_current)
        return {};
    RunReport report = *m_current;
    reportCommitted(report);
    return report;
}

RunReport ImportRun::finish(RunReport report)
{
    m_current = nullptr;
    if (StoreError error = commit(true); !error.ok() && report.outcome != RunOutcome::Failed)
        fail(report, error);
    reportCommitted(report);
    report.notCommitted = std::max<std::int64_t>(
        0, std::int64_t{report.recordCount} - report.successCount - report.repeatCount - report.refusedCount);
    if (m_stopRequested && report.outcome == RunOutcome::Completed)
        report.outcome = RunOutcome::Stopped;
    m_observer.logEnded(report);
    return report;
}

}  // namespace att
