#include "import/resumedlog.h"

#include "import/compressedlog.h"
#include "import/logreader.h"
#include "platform/changenotifier.h"
#include "platform/fileidentity.h"
#include "platform/fileread.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <optional>
#include <thread>
#include <utility>

namespace att {

namespace {

FileStatus stateOf(QFile& file)
{
    if (const std::optional<FileStatus> status = statusOfDescriptor(file.handle()))
        return *status;
    return {file.size(), file.fileTime(QFileDevice::FileModificationTime).toMSecsSinceEpoch()};
}

std::string noticeText(const QString& notice)
{
    return notice.toUtf8().toStdString();
}

}  // namespace

struct ResumedLog::Source {
    QString filePath;
    std::unique_ptr<QIODevice> device;
    QFile* file = nullptr;  // the device, unless it is a compressed part
    std::unique_ptr<LogReader> reader;
    QByteArray head;  // the file's first bytes, as far as they have been needed
    LogFingerprint fingerprint;
    std::optional<FileIdentity> id;
    QString identity;                 // lastingIdentityOfPath() of the file
    std::optional<FileStatus> looked;  // at the last look, so the head is checked only after a change
    std::int64_t sizeSeen = 0;        // the largest size the file was seen to have
    bool earlierPart = false;         // rotated away from the log's path: finished, then left
    bool finished = false;            // a rotated part nobody writes to any more: left at its end
    // Opened at the log's path after a rotated part was finished: where that
    // part ends. The parts rotated after it were looked for before this file
    // was read, and a copy-and-truncate rotation in between (the reader held
    // up by the importer) leaves here only the text written after it; so they
    // are looked for again once something has been read.
    std::optional<LogCheckpoint> after;
};

ResumedLog::ResumedLog(const QString& path, const FeedOptions& options, LineSink& sink,
                       const std::atomic<bool>& stop, ChangeNotifier* watch)
    : m_path(logCheckpointPath(path)),
      m_options(options),
      m_sink(sink),
      m_stop(stop),
      m_watch(watch),
      m_finder(m_path, options.rotatedDirs, options.otherLogs)
{
    m_batch.reserve(kFeedBatchLines);
}

ResumedLog::~ResumedLog() = default;

bool ResumedLog::read(QString* error)
{
    if (m_options.follow && m_watch)
        m_watch->watchPath(m_path);
    if (!start(error))
        return false;
    for (;;) {
        if (!drain(error))
            return false;
        if (m_stopped)
            return true;
        QString notice;
        switch (look(&notice)) {
        case Next::Read:
            continue;
        case Next::SwitchToPath: {
            if (!drain(error))
                return false;
            if (m_stopped)
                return true;
            if (!finishEarlierFile())
                return true;
            if (openRotatedAfter())
                continue;
            const LogCheckpoint finishedAt = positionNow();
            if (!QFileInfo::exists(m_path)) {
                // Rotated without a new log yet: a resumed run ends here, a
                // follower waits for it.
                if (!m_options.follow)
                    return flush();
                break;
            }
            if (!open(m_path, 0, 0, {}, notice, error)) {
                // Gone again between the look and the opening: look again later.
                if (m_options.follow && !QFileInfo::exists(m_path)) {
                    error->clear();
                    break;
                }
                return false;
            }
            m_source->after = finishedAt;
            continue;
        }
        case Next::ReadMissed: {
            // Read first what the log held before it was copied and emptied;
            // the log is read again from its beginning after it (the lines
            // read twice are records the database already holds).
            const RotatedLogFinder::Found found = std::exchange(m_found, {});
            const RotatedPart& next = found.parts.front();
            if (openPart(next, {}, notice, error)) {
                m_source->finished = next.compressed || found.parts.size() > 1;
            } else {
                addGap({0, -1, QStringLiteral("the rotated log %1 could not be read: %2").arg(next.path, *error)});
                error->clear();
                m_source->after.reset();
            }
            continue;
        }
        case Next::ReadRotated: {
            // Copied and truncated: what was not read yet is in the copy. It
            // may be compressed and removed between finding and opening it.
            const LogCheckpoint here = positionNow();
            const QByteArray textRead = textReadNow();
            RotatedLogFinder::Found found = std::exchange(m_found, {});
            bool opened = false;
            for (int attempt = 0; attempt < 3 && !opened; ++attempt) {
                if (attempt > 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    found = m_finder.find(here, false, m_source->identity, textRead);
                }
                if (found.parts.empty())
                    continue;
                const QString copied =
                    QStringLiteral("log %1 was copied and truncated: finishing the copy, %2, from byte %3 first")
                        .arg(m_path, found.parts.front().path)
                        .arg(found.parts.front().offset);
                error->clear();
                opened = takeFound(found, copied, true, error);
            }
            if (!opened) {
                addGap({here.offset, -1,
                        QStringLiteral("the log was copied and truncated, and its copy could not be read: %1").arg(*error)});
                error->clear();
                if (!open(m_path, 0, 0, {}, QStringLiteral("log %1 was truncated: reading it from its beginning").arg(m_path),
                          error))
                    return false;
            }
            continue;
        }
        case Next::Restart:
            if (!open(m_path, 0, 0, {}, notice, error))
                return false;
            continue;
        case Next::Wait:
            if (!m_options.follow)
                return flush();
            break;
        case Next::Done:
            return flush();
        }
        if (!flush())
            return true;
        if (m_watch)
            m_watch->wait(kFallbackPoll);
        else
            std::this_thread::sleep_for(kFallbackPoll);
        if (m_stop.load())
            return true;
    }
}

bool ResumedLog::start(QString* error)
{
    const QFileInfo info(m_path);
    if (info.exists() && !info.isFile()) {
        *error = QStringLiteral("cannot resume reading log file %1: it is not a regular file").arg(m_path);
        return false;
    }
    if (!m_options.from)
        return open(m_path, 0, 0, {}, QString(), error);

    const LogCheckpoint& checkpoint = *m_options.from;
    QString reason;
    QFile probe(m_path);
    const QString pathIdentity = lastingIdentityOfPath(m_path);
    if (probe.open(QIODevice::ReadOnly)) {
        const std::int64_t size = probe.size();
        if (RotatedLogFinder::matchesCheckpoint(probe, checkpoint))
            return open(m_path, checkpoint.offset, checkpoint.lineNumber, checkpoint.fingerprint, QString(), error);
        probe.seek(0);
        if (size < checkpoint.offset)
            reason = QStringLiteral("is shorter than where the last resumed run stopped (byte %1)").arg(checkpoint.offset);
        else if (LogFingerprint::of(probe.read(checkpoint.fingerprint.bytes)) != checkpoint.fingerprint)
            reason = QStringLiteral("starts differently from the log the last resumed run read");
        else
            reason = QStringLiteral("starts like the log the last resumed run read but differs before byte %1")
                         .arg(checkpoint.offset);
        probe.close();
    } else {
        reason = QStringLiteral("is missing");
    }

    // Rotated: the lines the last run did not read are in the earlier log,
    // under its new name beside the new one or in a folder of rotated logs;
    // logs rotated after it come next. Another file at the path shows that the
    // log was rotated rather than rewritten in place, so a part that is not
    // found is a gap.
    const bool rotated = !checkpoint.fileId.isEmpty() && !pathIdentity.isEmpty() && pathIdentity != checkpoint.fileId;
    const RotatedLogFinder::Found found = m_finder.find(checkpoint, rotated, pathIdentity);
    if (!found.parts.empty()) {
        const RotatedPart& first = found.parts.front();
        const QString notice = QStringLiteral("log %1 %2; finishing the earlier log, now %3, from byte %4 first")
                                   .arg(m_path, reason, first.path)
                                   .arg(checkpoint.offset);
        return takeFound(found, notice, false, error);
    }
    // Not found: a gap when the log was rotated.
    for (const LogGapFound& gap : found.gaps)
        addGap(gap);
    // Rewritten in place, or copied and truncated into a folder not looked in.
    return open(m_path, 0, 0, {},
                QStringLiteral("log %1 %2: a new log (no rotated copy of it in %3); reading it from its beginning")
                    .arg(m_path, reason, m_finder.foldersText()),
                error);
}

bool ResumedLog::takeFound(const RotatedLogFinder::Found& found, const QString& notice, bool finished, QString* error)
{
    // The gaps among the later parts are told as the reading reaches them.
    const RotatedPart& first = found.parts.front();
    if (!openPart(first, m_options.from && first.offset == m_options.from->offset ? m_options.from->fingerprint
                                                                                   : LogFingerprint(),
                  notice, error))
        return false;
    // Later parts show that this one is no longer written to.
    m_source->finished = finished || first.compressed || found.parts.size() > 1;
    return true;
}

bool ResumedLog::openRotatedAfter()
{
    // Found anew each time, by the end of the file just finished, under the
    // name it has now: a rotation meanwhile renames every part. A rotation
    // under way (a file renamed and its successor not there yet, a copy
    // compressed and removed) is given a moment before anything counts as
    // missing.
    constexpr int kAttempts = 3;
    for (int attempt = 1;; ++attempt) {
        const bool last = attempt == kAttempts;
        const RotatedLogFinder::Found later = m_finder.find(positionNow(), false, lastingIdentityOfPath(m_path));
        if (!later.gaps.empty() && !last) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        if (later.parts.size() < 2) {
            for (const LogGapFound& gap : later.gaps)
                addGap(gap);
            return false;
        }
        const RotatedPart& next = later.parts[1];
        QString error;
        const QString notice =
            QStringLiteral("log %1: reading the log rotated after it, %2, from its beginning").arg(m_path, next.path);
        if (openPart(next, {}, notice, &error)) {
            for (const LogGapFound& gap : later.gaps)
                addGap(gap);
            m_source->finished = next.compressed || later.parts.size() > 2;
            return true;
        }
        if (last) {
            addGap({0, -1, QStringLiteral("the rotated log %1 could not be read: %2").arg(next.path, error)});
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

void ResumedLog::addGap(const LogGapFound& gap)
{
    LogEntry& entry = m_batch.emplace_back();
    entry.kind = LogEntry::Kind::Gap;
    entry.gapFrom = gap.from;
    entry.endOffset = gap.to;
    entry.text = gap.reason.toUtf8().toStdString();
    if (m_batch.size() >= kFeedBatchLines)
        flush();
}

bool ResumedLog::openPart(const RotatedPart& part, const LogFingerprint& known, const QString& notice, QString* error)
{
    if (!open(part.path, part.offset, part.lineNumber, known, notice, error))
        return false;
    m_source->earlierPart = true;
    return true;
}

LogCheckpoint ResumedLog::positionNow()
{
    LogReader& reader = *m_source->reader;
    const std::int64_t offset = reader.bytesRead();
    LogCheckpoint here;
    here.logPath = m_path;
    here.offset = offset;
    here.lineNumber = reader.lineNumber();
    here.fingerprint = fingerprintAt(offset);
    if (offset > 0)
        here.tail = LogFingerprint::of(reader.textBefore(offset, static_cast<qsizetype>(tailBytesAt(offset))));
    here.fileId = m_source->identity;
    return here;
}

QByteArray ResumedLog::textReadNow()
{
    LogReader& reader = *m_source->reader;
    return reader.textBefore(reader.bytesRead(), LogReader::kKeptTextBefore);
}

bool ResumedLog::pathHoldsTextRead()
{
    QFile file(m_path);
    return file.open(QIODevice::ReadOnly) && RotatedLogFinder::matchesCheckpoint(file, positionNow());
}

bool ResumedLog::missedRotatedPart()
{
    Source& source = *m_source;
    RotatedLogFinder::Found later = m_finder.find(*source.after, false, source.identity);
    if (later.parts.size() < 2) {
        // A rotation under way (a part renamed, the next not there yet) is
        // told at a later look; otherwise nothing came in between.
        if (later.gaps.empty() || later.parts.empty())
            source.after.reset();
        return false;
    }
    const QString next = later.parts[1].path;
    if (source.reader->bytesTaken() > 0) {
        // A copy of the text read here: the truncation is found as usual.
        const RotatedLogFinder::Found copy = m_finder.find(positionNow(), false, source.identity, textReadNow());
        // Plain or compressed by now, the same part.
        auto uncompressed = [](QString path) {
            if (CompressedLog::isCompressedName(path))
                path.chop(3);
            return path;
        };
        if (!copy.parts.empty() && uncompressed(copy.parts.front().path) == uncompressed(next)) {
            source.after.reset();
            return false;
        }
    }
    later.parts.erase(later.parts.begin());
    m_found = std::move(later);
    source.after.reset();
    return true;
}

bool ResumedLog::stillHoldsTextRead()
{
    LogReader& reader = *m_source->reader;
    const std::int64_t offset = reader.bytesTaken();
    const qsizetype count = static_cast<qsizetype>(tailBytesAt(offset));
    const QByteArray read = reader.textBefore(offset, count);
    return readAt(m_source->file->handle(), offset - read.size(), read.size()) == read;
}

bool ResumedLog::open(const QString& filePath, std::int64_t offset, std::int64_t lineNumber,
                      const LogFingerprint& known, const QString& notice, QString* error)
{
    auto source = std::make_unique<Source>();
    source->filePath = filePath;
    QByteArray textBefore;
    if (CompressedLog::isCompressedName(filePath)) {
        // Its first bytes for the fingerprints, then the text up to the offset.
        CompressedLog headLog(filePath);
        if (headLog.open(QIODevice::ReadOnly))
            source->head = headLog.read(LogFingerprint::kMaxBytes);
        auto log = std::make_unique<CompressedLog>(filePath);
        // A part found while logrotate still compresses it is read whole.
        log->setWaitForWholeStream(CompressedLog::kUnfinishedWait);
        if (!log->open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("cannot open log file %1: %2").arg(filePath, log->errorString());
            return false;
        }
        if (offset > 0 && !log->skip(offset, static_cast<qsizetype>(tailBytesAt(offset)), &textBefore)) {
            *error = QStringLiteral("cannot read log file %1: it ends before byte %2").arg(filePath).arg(offset);
            return false;
        }
        source->identity = lastingIdentityOfPath(filePath);
        source->device = std::move(log);
    } else {
        auto file = std::make_unique<QFile>(filePath);
        if (!file->open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
            *error = QStringLiteral("cannot open log file %1: %2").arg(filePath, file->errorString());
            return false;
        }
        if (file->isSequential()) {
            *error = QStringLiteral("cannot resume reading log file %1: it is not a regular file").arg(filePath);
            return false;
        }
        if (offset > 0 && !file->seek(offset)) {
            *error = QStringLiteral("cannot read log file %1: %2").arg(filePath, file->errorString());
            return false;
        }
        const std::int64_t before = tailBytesAt(offset);
        textBefore = readAt(file->handle(), offset - before, before);
        source->identity = lastingIdentityOfDescriptor(file->handle());
        source->file = file.get();
        source->device = std::move(file);
    }
    source->reader = std::make_unique<LogReader>(*source->device);
    LogReader& reader = *source->reader;
    reader.setHoldPartialLine(true);
    reader.setKeepTextBefore(true);
    reader.setReadPastEndOfText(true);
    reader.setStopFlag(&m_stop);
    reader.restart(offset, lineNumber, textBefore);
    // Copied and truncated under the reader, then written past where it
    // stands: the new text must not be read as the rest of the old.
    if (source->file)
        reader.setContinuityCheck([this] { return stillHoldsTextRead(); });
    // Lines already read go to the importer before the next read.
    reader.setBeforeRead([this] {
        if (!m_stopped)
            flush();
    });
    source->fingerprint = known;
    if (source->file) {
        if (known.bytes > 0)
            source->head = readAt(source->file->handle(), 0, known.bytes);
        source->id = identityOfDescriptor(source->file->handle());
        source->sizeSeen = stateOf(*source->file).size;
        m_sink.setTotalBytes(source->sizeSeen);
        if (m_watch)
            m_watch->watchFile(filePath);
    } else {
        m_sink.setTotalBytes(0);
    }
    m_source = std::move(source);

    LogEntry& start = m_batch.emplace_back();
    start.kind = LogEntry::Kind::Start;
    start.lineNumber = lineNumber;
    start.endOffset = offset;
    start.text = noticeText(notice);
    start.fingerprint = known;
    start.fileId = m_source->identity.toStdString();
    if (m_batch.size() >= kFeedBatchLines)
        flush();
    return true;
}

bool ResumedLog::drain(QString* error)
{
    LogReader& reader = *m_source->reader;
    std::string line;
    for (;;) {
        if (m_stopped)
            return true;
        const LogReader::Result result = reader.next(line);
        if (reader.hasEndOfTextMarks()) {
            for (const std::int64_t mark : reader.takeEndOfTextMarks()) {
                LogEntry& entry = m_batch.emplace_back();
                entry.kind = LogEntry::Kind::EndOfText;
                entry.endOffset = mark;
            }
        }
        switch (result) {
        case LogReader::Result::Stopped:
            m_stopped = true;
            return true;
        case LogReader::Result::Error:
            *error = QStringLiteral("cannot read log file %1: %2").arg(m_source->filePath, reader.errorString());
            return false;
        case LogReader::Result::End:
            return true;
        case LogReader::Result::Line:
        case LogReader::Result::TooLong:
            break;
        }
        LogEntry& entry = appendEntry(m_batch, reader, result, line);
        entry.fingerprint = fingerprintAt(entry.endOffset);
        entry.tail = reader.textBefore(entry.endOffset, static_cast<qsizetype>(tailBytesAt(entry.endOffset)));
        if (m_batch.size() >= kFeedBatchLines)
            flush();
    }
}

bool ResumedLog::finishEarlierFile()
{
    // The writer has gone on to the new file: a last line without its line end
    // in the old one is all of that line there will ever be.
    LogReader& reader = *m_source->reader;
    std::string line;
    const LogReader::Result result = reader.takePartialLine(line);
    if (result == LogReader::Result::Line || result == LogReader::Result::TooLong) {
        LogEntry& entry = appendEntry(m_batch, reader, result, line);
        entry.fingerprint = fingerprintAt(entry.endOffset);
        entry.tail = reader.textBefore(entry.endOffset, static_cast<qsizetype>(tailBytesAt(entry.endOffset)));
    }
    return flush();
}

ResumedLog::Next ResumedLog::look(QString* notice)
{
    Source& source = *m_source;
    if (source.finished) {
        *notice = QStringLiteral("log %1: the earlier log is finished; reading the new log from its beginning").arg(m_path);
        return Next::SwitchToPath;
    }
    const std::optional<std::int64_t> pathSize = sizeOfPath(m_path);
    bool atPath = !source.earlierPart && pathSize.has_value();
    if (atPath) {
        const std::optional<FileIdentity> pathId = identityOfPath(m_path);
        atPath = !source.id || !pathId || *pathId == *source.id;
    }
    if (!atPath) {
        // Another file holds the log's name. Until it holds something the
        // writer may still be writing to the old one; while it still holds
        // what was read here, this part is a copy still being made.
        if (pathSize && *pathSize > 0 && !(source.earlierPart && pathHoldsTextRead())) {
            *notice = source.earlierPart
                          ? QStringLiteral("log %1: the earlier log is finished; reading the new log from its beginning")
                                .arg(m_path)
                          : QStringLiteral("log %1 was rotated: the old log is finished; reading the new log from its "
                                           "beginning")
                                .arg(m_path);
            return Next::SwitchToPath;
        }
        return Next::Wait;
    }
    // Asked once something was read: a look before that tells nothing of the
    // text read after it. A run that ends now asks anyway.
    if (source.after && (source.reader->bytesTaken() > 0 || !m_options.follow) && missedRotatedPart()) {
        *notice = QStringLiteral("log %1 was copied and truncated before its new text was read: reading the log "
                                 "rotated in between, %2, from its beginning first")
                      .arg(m_path, m_found.parts.front().path);
        return Next::ReadMissed;
    }
    if (!m_options.follow)
        return Next::Done;

    const FileStatus state = stateOf(*source.file);
    m_sink.setTotalBytes(state.size);
    // A file only shrinks by truncation, also when it has since grown past
    // the place the reading stands at again.
    bool truncated = state.size < source.reader->bytesTaken() || state.size < source.sizeSeen;
    bool rewritten = false;
    if (!truncated && source.looked != state) {
        source.looked = state;
        rewritten = (source.fingerprint.bytes > 0 &&
                     LogFingerprint::of(readAt(source.file->handle(), 0, source.fingerprint.bytes)) != source.fingerprint) ||
                    !stillHoldsTextRead();
    }
    source.sizeSeen = std::max(source.sizeSeen, state.size);
    if (truncated || rewritten) {
        // Copied and truncated by rotation: what was not read yet is in the
        // copy, found as a resumed run finds it.
        const LogCheckpoint here = positionNow();
        const QByteArray textRead = textReadNow();
        for (int attempt = 0; attempt < 3; ++attempt) {
            m_found = m_finder.find(here, false, source.identity, textRead);
            if (!m_found.parts.empty())
                return Next::ReadRotated;
            // The copy may be on its way to being compressed: look again.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // Bytes this follower saw in the file and had not read yet are lost
        // with the truncation: that is a gap, not a fresh start.
        const std::int64_t taken = source.reader->bytesTaken();
        if (truncated && source.sizeSeen > taken)
            addGap({taken, source.sizeSeen,
                    QStringLiteral("the log was truncated before these bytes were read, and no copy of it was "
                                   "found in %1")
                        .arg(m_finder.foldersText())});
        *notice = QStringLiteral("log %1 was %2 (no copy of it in %3): reading it from its beginning")
                      .arg(m_path, truncated ? QStringLiteral("truncated") : QStringLiteral("rewritten"),
                           m_finder.foldersText());
        return Next::Restart;
    }
    if (source.looked == state) {
        // Grown since the reading stopped: read on before waiting.
        if (!source.reader->endOfText() && state.size > source.reader->bytesTaken())
            return Next::Read;
    }
    return Next::Wait;
}

const LogFingerprint& ResumedLog::fingerprintAt(std::int64_t end)
{
    Source& source = *m_source;
    const std::int64_t covered = std::min(LogFingerprint::kMaxBytes, end);
    if (source.fingerprint.bytes != covered) {
        if (source.head.size() < covered && source.file)
            source.head = readAt(source.file->handle(), 0, LogFingerprint::kMaxBytes);
        source.fingerprint = LogFingerprint::of(source.head.left(static_cast<qsizetype>(covered)));
    }
    return source.fingerprint;
}

bool ResumedLog::flush()
{
    if (m_stopped)
        return false;
    if (!m_batch.empty() && !m_sink.deliver(m_batch))
        m_stopped = true;
    return !m_stopped;
}

}  // namespace att
