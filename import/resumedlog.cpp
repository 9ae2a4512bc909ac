#include "import/resumedlog.h"

#include "import/logreader.h"
#include "import/logwatch.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <optional>
#include <thread>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace att {

namespace {

// What tells one file from another apart from its name, and whether it has
// changed since it was last looked at.
struct FileId {
    quint64 device = 0;
    quint64 inode = 0;
    friend bool operator==(const FileId&, const FileId&) = default;
};

struct FileState {
    std::int64_t size = 0;
    std::int64_t modified = 0;  // nanoseconds, or milliseconds where the platform gives no finer
    friend bool operator==(const FileState&, const FileState&) = default;
};

std::optional<FileId> idOf(const QFile& file)
{
#ifdef Q_OS_UNIX
    struct stat info {};
    if (::fstat(file.handle(), &info) == 0)
        return FileId{static_cast<quint64>(info.st_dev), static_cast<quint64>(info.st_ino)};
#else
    Q_UNUSED(file);
#endif
    return std::nullopt;
}

std::optional<FileId> idOfPath(const QString& path)
{
#ifdef Q_OS_UNIX
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) == 0)
        return FileId{static_cast<quint64>(info.st_dev), static_cast<quint64>(info.st_ino)};
#else
    Q_UNUSED(path);
#endif
    return std::nullopt;
}

FileState stateOf(QFile& file)
{
#ifdef Q_OS_UNIX
    struct stat info {};
    if (::fstat(file.handle(), &info) == 0)
        return {static_cast<std::int64_t>(info.st_size),
                static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
#endif
    return {file.size(), file.fileTime(QFileDevice::FileModificationTime).toMSecsSinceEpoch()};
}

// The size of the file at `path`; empty when there is none.
std::optional<std::int64_t> sizeAtPath(const QString& path)
{
#ifdef Q_OS_UNIX
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return std::nullopt;
    return static_cast<std::int64_t>(info.st_size);
#else
    const QFileInfo info(path);
    if (!info.exists())
        return std::nullopt;
    return info.size();
#endif
}

// Up to `size` bytes from `pos`, leaving the position the reader reads from alone.
QByteArray readAt(QFile& file, std::int64_t pos, std::int64_t size)
{
#ifdef Q_OS_UNIX
    QByteArray bytes(static_cast<qsizetype>(size), Qt::Uninitialized);
    std::int64_t got = 0;
    while (got < size) {
        const ssize_t n = ::pread(file.handle(), bytes.data() + got, static_cast<size_t>(size - got),
                                  static_cast<off_t>(pos + got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += n;
    }
    bytes.truncate(static_cast<qsizetype>(got));
    return bytes;
#else
    const qint64 at = file.pos();
    QByteArray bytes;
    if (file.seek(pos))
        bytes = file.read(size);
    file.seek(at);
    return bytes;
#endif
}

std::string noticeText(const QString& notice)
{
    return notice.toUtf8().toStdString();
}

}  // namespace

struct ResumedLog::Source {
    QString filePath;
    std::unique_ptr<QFile> file;
    std::unique_ptr<LogReader> reader;
    QByteArray head;  // the file's first bytes, as far as they have been needed
    LogFingerprint fingerprint;
    std::optional<FileId> id;
    std::optional<FileState> looked;  // at the last look, so the head is checked only after a change
    bool earlierPart = false;         // rotated away from the log's path: finished, then left
};

ResumedLog::ResumedLog(const QString& path, const FeedOptions& options, LineSink& sink,
                       const std::atomic<bool>& stop, LogWatch* watch)
    : m_path(logCheckpointPath(path)), m_options(options), m_sink(sink), m_stop(stop), m_watch(watch)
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
        case Next::SwitchToPath:
            if (!drain(error))
                return false;
            if (m_stopped)
                return true;
            if (!finishEarlierFile())
                return true;
            if (!open(m_path, 0, 0, {}, notice, error)) {
                // Gone again between the look and the opening: look again later.
                if (m_options.follow && !QFileInfo::exists(m_path)) {
                    error->clear();
                    break;
                }
                return false;
            }
            continue;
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
    if (probe.open(QIODevice::ReadOnly)) {
        const std::int64_t size = probe.size();
        if (size >= checkpoint.offset &&
            LogFingerprint::of(probe.read(checkpoint.fingerprint.bytes)) == checkpoint.fingerprint)
            return open(m_path, checkpoint.offset, checkpoint.lineNumber, checkpoint.fingerprint, QString(), error);
        reason = size < checkpoint.offset
                     ? QStringLiteral("is shorter than where the last resumed run stopped (byte %1)").arg(checkpoint.offset)
                     : QStringLiteral("starts differently from the log the last resumed run read");
        probe.close();
    } else {
        reason = QStringLiteral("is missing");
    }

    // Rotated: the lines the last run did not read are in the earlier log,
    // under its new name beside the new one.
    const QString earlier = findEarlierPart(checkpoint);
    if (!earlier.isEmpty()) {
        const QString notice = QStringLiteral("log %1 %2; finishing the earlier log, now %3, from byte %4 first")
                                   .arg(m_path, reason, earlier)
                                   .arg(checkpoint.offset);
        if (!open(earlier, checkpoint.offset, checkpoint.lineNumber, checkpoint.fingerprint, notice, error))
            return false;
        m_source->earlierPart = true;
        return true;
    }
    return open(m_path, 0, 0, {}, QStringLiteral("log %1 %2: a new log; reading it from its beginning").arg(m_path, reason),
                error);
}

QString ResumedLog::findEarlierPart(const LogCheckpoint& checkpoint) const
{
    // Without a fingerprint every file would match.
    if (checkpoint.fingerprint.bytes <= 0)
        return {};
    const QFileInfo logInfo(m_path);
    const std::optional<FileId> logId = idOfPath(m_path);
    QString best;
    std::int64_t bestSize = -1;
    const QFileInfoList entries =
        QDir(logInfo.absolutePath()).entryInfoList(QDir::Files | QDir::Hidden, QDir::NoSort);
    for (const QFileInfo& entry : entries) {
        const QString candidate = QDir::cleanPath(entry.absoluteFilePath());
        if (candidate == m_path || m_options.otherLogs.contains(candidate))
            continue;
        if (entry.size() < checkpoint.offset || entry.size() <= bestSize)
            continue;
        if (logId && idOfPath(candidate) == logId)
            continue;  // another name of the log itself
        QFile file(candidate);
        if (!file.open(QIODevice::ReadOnly) || file.isSequential())
            continue;
        if (LogFingerprint::of(file.read(checkpoint.fingerprint.bytes)) != checkpoint.fingerprint)
            continue;
        best = candidate;
        bestSize = entry.size();
    }
    return best;
}

bool ResumedLog::open(const QString& filePath, std::int64_t offset, std::int64_t lineNumber,
                      const LogFingerprint& known, const QString& notice, QString* error)
{
    auto source = std::make_unique<Source>();
    source->filePath = filePath;
    source->file = std::make_unique<QFile>(filePath);
    QFile& file = *source->file;
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        *error = QStringLiteral("cannot open log file %1: %2").arg(filePath, file.errorString());
        return false;
    }
    if (file.isSequential()) {
        *error = QStringLiteral("cannot resume reading log file %1: it is not a regular file").arg(filePath);
        return false;
    }
    if (offset > 0 && !file.seek(offset)) {
        *error = QStringLiteral("cannot read log file %1: %2").arg(filePath, file.errorString());
        return false;
    }
    source->reader = std::make_unique<LogReader>(file);
    LogReader& reader = *source->reader;
    reader.setHoldPartialLine(true);
    reader.setStopFlag(&m_stop);
    reader.restart(offset, lineNumber);
    // Lines already read go to the importer before the next read.
    reader.setBeforeRead([this] {
        if (!m_stopped)
            flush();
    });
    source->fingerprint = known;
    if (known.bytes > 0)
        source->head = readAt(file, 0, known.bytes);
    source->id = idOf(file);
    m_sink.setTotalBytes(stateOf(file).size);
    if (m_watch)
        m_watch->watchFile(filePath);
    m_source = std::move(source);

    LogEntry& start = m_batch.emplace_back();
    start.kind = LogEntry::Kind::Start;
    start.lineNumber = lineNumber;
    start.endOffset = offset;
    start.text = noticeText(notice);
    start.fingerprint = known;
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
    }
    return flush();
}

ResumedLog::Next ResumedLog::look(QString* notice)
{
    Source& source = *m_source;
    const std::optional<std::int64_t> pathSize = sizeAtPath(m_path);
    bool atPath = !source.earlierPart && pathSize.has_value();
    if (atPath) {
        const std::optional<FileId> pathId = idOfPath(m_path);
        atPath = !source.id || !pathId || *pathId == *source.id;
    }
    if (!atPath) {
        // Another file holds the log's name. Until it holds something the
        // writer may still be writing to the old one.
        if (pathSize && *pathSize > 0) {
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
    if (!m_options.follow)
        return Next::Done;

    const FileState state = stateOf(*source.file);
    m_sink.setTotalBytes(state.size);
    if (state.size < source.reader->bytesTaken()) {
        *notice = QStringLiteral("log %1 was truncated: reading it from its beginning").arg(m_path);
        return Next::Restart;
    }
    if (source.looked != state) {
        source.looked = state;
        if (source.fingerprint.bytes > 0 &&
            LogFingerprint::of(readAt(*source.file, 0, source.fingerprint.bytes)) != source.fingerprint) {
            *notice = QStringLiteral("log %1 was rewritten: reading it from its beginning").arg(m_path);
            return Next::Restart;
        }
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
        if (source.head.size() < covered)
            source.head = readAt(*source.file, 0, LogFingerprint::kMaxBytes);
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
