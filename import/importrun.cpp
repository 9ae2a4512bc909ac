#include "import/importrun.h"

#include "import/packetdecoder.h"
#include "store/attendancestore.h"
#include "store/daytime.h"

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
// Records queued before they go to the store together.
constexpr std::size_t kQueueRecords = 500;

}  // namespace

QString summaryText(int recordCount, int successCount)
{
    return QStringLiteral("Records number:%1 ; Success:%2").arg(recordCount).arg(successCount);
}

QString gapRangeText(const LogGap& gap)
{
    if (gap.to)
        return QStringLiteral("bytes %1 to %2").arg(gap.from).arg(*gap.to);
    return QStringLiteral("bytes from %1 on").arg(gap.from);
}

QString describeRecord(const AttendanceRecord& record)
{
    return QStringLiteral("Userid:%1, Checktime:%2, Checktype:%3, Sensorid:%4, WorkType:%5, AttFlag:%6")
        .arg(QString::number(record.userId), formatShortTime(record.checkTime), QString::number(record.checkType),
             record.sensorId, QString::number(record.workType), QString::number(record.attFlag));
}

ImportRun::ImportRun(AttendanceStore& store, ImportObserver& observer) : m_store(store), m_observer(observer)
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
    if (error.cause() == StoreError::Cause::Locked && m_observer.stopRequested()) {
        m_stopRequested = true;
        if (report.outcome == RunOutcome::Completed)
            report.outcome = RunOutcome::Stopped;
        return;
    }
    fail(report, context.isEmpty() ? error.message() : context + QStringLiteral(": ") + error.message());
    report.cause = error.cause();
}

void ImportRun::setBusy(bool busy)
{
    m_busy = busy;
    m_observer.setBusy(busy);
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
    if (open(connectionString, report))
        m_observer.clearMessages();
    return report;
}

RunReport ImportRun::importLog(const QString& logPath)
{
    RunReport report;
    m_current = &report;
    m_recordCount = 0;
    m_successCount = 0;
    m_repeatCount = 0;
    m_refusedCount = 0;
    m_cutOffRecords = 0;
    m_progressLines = 0;
    m_stopRequested = false;
    m_committedBefore = m_store.committedRecords();
    // Records a failed log left queued belong to it, not to this one.
    m_queue.clear();
    m_queueLines.clear();
    m_queueTexts.clear();
    if (!m_busy) {
        // A log after the first: start() has not just cleared the messages.
        m_observer.clearMessages();
        setBusy(true);
    }
    m_observer.setSummary(QString());
    m_observer.setProgress(0);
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
    setBusy(true);
    if (StoreError error = m_store.Connect(connectionString); !error.ok()) {
        if (error.kind() == StoreError::Kind::ConnectionFailed) {
            report.outcome = RunOutcome::ConnectionFailed;
            report.error = error.message();
        } else {
            fail(report, error);
        }
        setBusy(false);
        return false;
    }
    // Every table and column is checked before anything is written.
    for (auto step : {&AttendanceStore::prepareStatements, &AttendanceStore::SeedStatusTable,
                      &AttendanceStore::OpenDeviceTable}) {
        if (StoreError error = (m_store.*step)(); !error.ok()) {
            fail(report, error);
            setBusy(false);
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
    for (;;) {
        if (m_observer.stopRequested()) {
            m_stopRequested = true;
            return;
        }
        const bool idle = m_readMode == ReadMode::Follow && !m_store.hasPendingWrites();
        switch (feed.next(batch, idle ? kIdleFollowPoll : kInputPoll)) {
        case LogFeed::Status::End:
            return;
        case LogFeed::Status::Error:
            fail(report, feed.errorString());
            report.logFailed = true;
            return;
        case LogFeed::Status::Waiting:
            // A batch must not hold the database while the log is slow to come.
            if (StoreError error = commit(false); !error.ok()) {
                fail(report, error);
                return;
            }
            continue;
        case LogFeed::Status::Batch:
            break;
        }
        const std::int64_t totalBytes = feed.totalBytes();
        bool goOn = true;
        for (const LogEntry& entry : batch) {
            if (m_observer.stopRequested())
                m_stopRequested = true;
            goOn = !m_stopRequested && importLine(entry, report);
            if (!goOn)
                break;
            m_observer.reportPosition(entry.endOffset, totalBytes);
        }
        // What was read is imported before the wait for more, and before a stop.
        if (report.outcome != RunOutcome::Failed) {
            if (StoreError error = flushQueue(); !error.ok()) {
                fail(report, error, QStringLiteral("stopped at log line %1").arg(m_lineNumber));
                return;
            }
        }
        if (!goOn)
            return;
    }
}

bool ImportRun::importLine(const LogEntry& entry, RunReport& report)
{
    switch (entry.kind) {
    case LogEntry::Kind::Start:
        // The lines of the file before are settled before line numbers start again.
        if (StoreError error = flushQueue(); !error.ok()) {
            fail(report, error, QStringLiteral("stopped at log line %1").arg(m_lineNumber));
            return false;
        }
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
        break;
    }
    ++report.linesRead;
    m_lastLine = entry.lineNumber;
    switch (entry.kind) {
    case LogEntry::Kind::Start:
    case LogEntry::Kind::Gap:
    case LogEntry::Kind::EndOfText:
        break;
    case LogEntry::Kind::Blank:
        lineDone(entry, report);
        return true;  // skipped; the lines after it are still read
    case LogEntry::Kind::Noise:
        ++report.otherLines;
        lineDone(entry, report);
        break;
    case LogEntry::Kind::Malformed:
        ++report.malformedLines;
        m_observer.lineMalformed(entry.lineNumber, entry.text);
        lineDone(entry, report);
        if (m_queue.empty())
            m_observer.linesSettled(entry.lineNumber);
        break;
    case LogEntry::Kind::Packet: {
        ++report.packetLines;
        m_lineNumber = entry.lineNumber;
        m_lineText = entry.text;
        std::fill(std::copy(entry.bytes.begin(), entry.bytes.end(), m_packet.begin()), m_packet.end(), 0);
        const bool whole = queuePacket(m_packet, entry.bytes.size());
        m_lineText = {};
        // The line's records are queued: its checkpoint follows them into the
        // batch. A line left in the middle by a stop is not done.
        if (whole)
            lineDone(entry, report);
        StoreError error;
        if (!whole || m_queue.size() >= kQueueRecords)
            error = flushQueue();
        if (error.ok())
            error = commit(false);
        if (!error.ok()) {
            fail(report, error, QStringLiteral("stopped at log line %1").arg(m_lineNumber));
            return false;
        }
        if (m_stopRequested)
            return false;
        break;
    }
    }
    ++m_progressLines;
    m_observer.setProgress(static_cast<int>(m_progressLines % 100));
    return true;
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

void ImportRun::passCheckpoint()
{
    if (!m_done.pending)
        return;
    m_store.advanceCheckpoint(m_done.fingerprint, m_done.offset, m_done.lineNumber, m_done.tail, m_fileId);
    m_done.pending = false;
}

void ImportRun::clampToCommitted(std::vector<ByteRange>& ranges) const
{
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        ByteRange& range = ranges[i];
        if (i == m_committedPosition.range)
            range.to = std::max(range.from, m_committedPosition.offset);
        else if (i > m_committedPosition.range)
            range.to = range.from;
    }
}

RunReport ImportRun::progress() const
{
    if (!m_current)
        return {};
    RunReport report = *m_current;
    report.recordCount = m_recordCount;
    report.successCount = static_cast<int>(m_store.committedRecords() - m_committedBefore);
    report.repeatCount = m_repeatCount;
    report.refusedCount = m_refusedCount;
    report.cutOffRecords = m_cutOffRecords;
    report.committedBytes = m_committedPosition.offset;
    clampToCommitted(report.rangesRead);
    return report;
}

RunReport ImportRun::finish(RunReport report)
{
    m_current = nullptr;
    if (StoreError error = commit(true); !error.ok() && report.outcome != RunOutcome::Failed)
        fail(report, error);
    // Only what was committed counts as stored.
    m_successCount = static_cast<int>(m_store.committedRecords() - m_committedBefore);
    report.recordCount = m_recordCount;
    report.successCount = m_successCount;
    report.repeatCount = m_repeatCount;
    report.refusedCount = m_refusedCount;
    report.cutOffRecords = m_cutOffRecords;
    report.notCommitted = std::max<std::int64_t>(0, std::int64_t{m_recordCount} - m_successCount - m_repeatCount -
                                                        m_refusedCount);
    // What was read past the last commit is read again by the next run.
    report.committedBytes = m_committedPosition.offset;
    clampToCommitted(report.rangesRead);
    if (m_stopRequested && report.outcome == RunOutcome::Completed)
        report.outcome = RunOutcome::Stopped;
    if (report.outcome == RunOutcome::Completed)
        m_observer.setProgress(100);
    m_observer.setSummary(summaryText(m_recordCount, m_successCount));
    setBusy(false);
    return report;
}

StoreError ImportRun::commit(bool force)
{
    const bool pending = m_store.hasPendingWrites();
    if (pending)
        m_observer.aboutToCommit();
    const StoreError error = force ? m_store.CommitPending() : m_store.commitIfDue();
    // After a failed commit nothing more is: the rolled-back lines are not.
    m_commitFailed = m_commitFailed || !error.ok();
    if (m_commitFailed || m_store.hasPendingWrites())
        return error;
    // Nothing waits for a commit: every settled line is as durable as it gets.
    m_committedPosition = m_settledPosition;
    if (pending)
        m_observer.linesCommitted();
    return error;
}

StoreError ImportRun::ImportPacket(const PacketBuffer& buffer, std::size_t bytesOnLine)
{
    queuePacket(buffer, bytesOnLine);
    return flushQueue();
}

bool ImportRun::queuePacket(const PacketBuffer& buffer, std::size_t bytesOnLine)
{
    const int count = packetRecordCount(buffer);
    if (count > kMaxRecordsPerPacket)
        return true;

    const QString deviceIdText = QString::number(packetDeviceId(buffer));
    // The device table is a snapshot taken at the start of the run, so one
    // lookup serves every record of the packet.
    const DeviceRow* device = m_store.LookupDevice(deviceIdText);

    for (int i = 0; i < count; ++i) {
        // A resumed run stops between lines: its checkpoint never splits one.
        if (m_readMode == ReadMode::WholeFile && m_observer.stopRequested()) {
            m_stopRequested = true;
            return false;
        }
        if (isRecordCutOff(i, bytesOnLine)) {
            ++m_cutOffRecords;
            m_observer.recordCutOff(m_lineNumber, i);
            continue;
        }
        const std::optional<DecodedRecord> decoded = decodeRecord(buffer, i);
        if (!decoded)
            continue;

        AttendanceRecord& record = m_queue.emplace_back();
        record.userId = decoded->userId;
        record.checkTime = decoded->checkTime;
        record.checkType = device ? applyDeviceStatus(decoded->checkType, device->recStatus) : decoded->checkType;
        record.sensorId = device ? device->clientNumber : deviceIdText;
        record.workType = decoded->workType;
        record.attFlag = decoded->attFlag;
        record.openDoor = decoded->openDoor;
        m_queueLines.push_back(m_lineNumber);
        m_queueTexts.push_back(m_lineText);
    }
    return true;
}

StoreError ImportRun::flushQueue()
{
    if (m_queue.empty())
        return {};
    const StoreError error = m_store.importRecords(m_queue, &m_results);
    // Records after a failure are neither stored nor refused: the next run
    // takes them again, so they are not counted.
    for (std::size_t i = 0; i < m_results.size(); ++i) {
        const AttendanceRecord& record = m_queue[i];
        const RecordResult& result = m_results[i];
        ++m_recordCount;
        switch (result.outcome) {
        case RecordResult::Outcome::Stored:
            ++m_successCount;
            break;
        case RecordResult::Outcome::Repeat:
            ++m_repeatCount;
            m_observer.appendMessage(QStringLiteral("Repeat Record, ") + describeRecord(record));
            break;
        case RecordResult::Outcome::Refused:
            ++m_refusedCount;
            m_observer.appendMessage(record.checkType > 15 ? QStringLiteral("Error Checktype, ") + describeRecord(record)
                                                           : describeRecord(record));
            m_observer.recordRefused(m_queueLines[i], m_queueTexts[i], result.reason);
            break;
        }
    }
    m_observer.recordsCounted(m_recordCount);
    if (!error.ok() && m_results.size() < m_queueLines.size())
        m_lineNumber = m_queueLines[m_results.size()];
    m_queue.clear();
    m_queueLines.clear();
    m_queueTexts.clear();
    // Every line done so far has its records in the batch now.
    if (error.ok()) {
        passCheckpoint();
        m_settledPosition = m_donePosition;
        m_observer.linesSettled(m_lastLine);
    }
    return error;
}

}  // namespace att
