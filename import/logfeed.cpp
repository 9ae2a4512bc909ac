/*
 * Reads a log on a detached thread and passes parsed lines to the importer in batches. Control
 * starts in the LogFeed constructor, whose thread runs either the whole-file loop or a ResumedLog;
 * both fill batches and give them to deliver(), and next() takes them out at the other end. Shared
 * holds everything the two sides touch: one mutex guards the queue and the end state, while the
 * stop flag and the byte total are atomics. Emptied batches travel back through next() to be
 * refilled. Destroying the feed sets the stop flag, which ends the reading without an end state.
 */
#include "import/logfeed.h"

#include "import/logline.h"
#include "import/logreader.h"
#include "import/resumedlog.h"
#include "platform/changenotifier.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

namespace att {

namespace {

// Limits the full queue and the spare list alike: with batches of 256 lines, at most 1024 lines of
// a whole-file reading are queued, besides the batch being filled.
constexpr std::size_t kQueuedBatches = 4;
constexpr auto kJoinWait = std::chrono::milliseconds(300);

}  // namespace

// Works on the text of the path alone, so "logs/../a.log" and "a.log" give one key, while a
// symbolic link and its target give two.
QString logCheckpointPath(const QString& path)
{
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

// The returned reference holds only until the batch grows again or is handed over.
LogEntry& appendEntry(std::vector<LogEntry>& batch, const LogReader& reader, LogReader::Result result,
                      const std::string& line)
{
    LogEntry& entry = batch.emplace_back();
    entry.lineNumber = reader.lineNumber();
    entry.endOffset = reader.bytesRead();
    if (result == LogReader::Result::TooLong) {
        entry.kind = LogEntry::Kind::Malformed;
        entry.text = line;
    } else if (trimLine(line).empty()) {
        entry.kind = LogEntry::Kind::Blank;
    } else {
        // One scratch buffer per thread serves every line; the entry copies just the byteCount
        // bytes that the line supplied.
        thread_local PacketBuffer packet;
        std::size_t byteCount = 0;
        switch (ParseLogLine(line, packet, &byteCount)) {
        case LineKind::NotPacket: entry.kind = LogEntry::Kind::Noise; break;
        case LineKind::Packet:
            entry.kind = LogEntry::Kind::Packet;
            entry.bytes.assign(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(byteCount));
            break;
        case LineKind::Malformed: entry.kind = LogEntry::Kind::Malformed; break;
        }
        if (entry.kind != LogEntry::Kind::Noise)
            entry.text = line;
    }
    return entry;
}

// State shared by the importer's side and the reading thread; it lives until
// both have let go of it.
struct LogFeed::Shared final : LineSink {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::vector<LogEntry>> full;    // batches ready for the importer
    std::vector<std::vector<LogEntry>> spare;  // emptied batches for the reader to refill
    bool ended = false;
    bool failed = false;
    bool finished = false;  // the reading thread has returned
    QString error;
    std::atomic<bool> stop{false};
    std::atomic<std::int64_t> totalBytes{0};
    std::unique_ptr<ChangeNotifier> watch;  // while following

    // Hands a batch to the importer, waiting while enough are queued. False
    // when the feed is being stopped.
    bool deliver(std::vector<LogEntry>& batch) override
    {
        std::unique_lock lock(mutex);
        // Stop is part of the condition because a reader facing a full queue would otherwise sleep
        // on after the importer has gone.
        changed.wait(lock, [&] { return full.size() < kQueuedBatches || stop.load(); });
        if (stop.load())
            return false;
        full.push_back(std::move(batch));
        if (!spare.empty()) {
            batch = std::move(spare.back());
            spare.pop_back();
        } else {
            // As large as the last one at once: growing it line by line would
            // copy it into fresh memory several times over.
            batch = {};
            batch.reserve(full.back().capacity());
        }
        batch.clear();
        changed.notify_all();
        return true;
    }

    // Batches still queued are not lost by this: next() empties the queue before it looks at the
    // end state.
    void end(bool withError, const QString& message)
    {
        std::lock_guard lock(mutex);
        ended = true;
        failed = withError;
        error = message;
        changed.notify_all();
    }

    void setTotalBytes(std::int64_t bytes) override { totalBytes.store(bytes); }

    void read(const QString& path);
    void readResumed(const QString& path, const FeedOptions& options);
};

void LogFeed::Shared::read(const QString& path)
{
    QFile file(path);
    constexpr QIODevice::OpenMode kMode = QIODevice::ReadOnly | QIODevice::Unbuffered;
    // Opening a pipe waits for its writer; the importer keeps going meanwhile.
    const bool opened = path == u"-" ? file.open(stdin, kMode) : file.open(kMode);
    if (!opened) {
        end(true, QStringLiteral("cannot open log file %1: %2").arg(path, file.errorString()));
        return;
    }
    totalBytes.store(file.isSequential() ? 0 : file.size());

    LogReader reader(file);
    reader.setStopFlag(&stop);
    std::vector<LogEntry> batch;
    batch.reserve(kFeedBatchLines);
    // The callback below cannot leave the loop itself, so it records a refused batch here and the
    // loop checks it after each next().
    bool delivering = true;
    // A read may block (a pipe): lines already read go to the importer first.
    reader.setBeforeRead([&] {
        // With three lines read and the pipe then silent, the importer gets those three instead of
        // waiting for 256.
        if (!batch.empty() && delivering)
            delivering = deliver(batch);
    });
    std::string line;
    for (;;) {
        const LogReader::Result result = reader.next(line);
        if (!delivering || result == LogReader::Result::Stopped)
            return;
        if (result == LogReader::Result::Error) {
            // Lines read before the error go first, so the importer handles them before it sees
            // Error.
            if (!batch.empty() && !deliver(batch))
                return;
            end(true, QStringLiteral("cannot read log file %1: %2").arg(path, reader.errorString()));
            return;
        }
        if (result == LogReader::Result::End)
            break;

        appendEntry(batch, reader, result, line);
        if (batch.size() >= kFeedBatchLines && !deliver(batch))
            return;
    }
    if (!batch.empty() && !deliver(batch))
        return;
    end(false, QString());
}

void LogFeed::Shared::readResumed(const QString& path, const FeedOptions& options)
{
    ResumedLog log(path, options, *this, stop, watch.get());
    QString message;
    const bool ok = log.read(&message);
    if (stop.load())
        return;
    end(!ok, message);
}

LogFeed::LogFeed(const QString& path, FeedOptions options) : m_shared(std::make_shared<Shared>())
{
    if (options.follow) {
        options.resume = true;
        // Created before the thread starts, so both threads can read the pointer without a lock.
        m_shared->watch = std::make_unique<ChangeNotifier>();
    }
    // The thread holds its own reference to Shared and copies of the arguments, never `this`, so
    // it may outlive the feed.
    std::thread([shared = m_shared, path, options = std::move(options)] {
        if (options.resume)
            shared->readResumed(path, options);
        else
            shared->read(path);
        std::lock_guard lock(shared->mutex);
        shared->finished = true;
        shared->changed.notify_all();
    }).detach();
}

LogFeed::~LogFeed()
{
    // Setting stop under the mutex keeps deliver() from missing the wake-up between testing its
    // condition and going to sleep.
    std::unique_lock lock(m_shared->mutex);
    m_shared->stop.store(true);
    m_shared->changed.notify_all();
    if (m_shared->watch)
        m_shared->watch->wake();
    // Bounded, since a thread stuck in a read cannot be woken from here.
    m_shared->changed.wait_for(lock, kJoinWait, [&] { return m_shared->finished; });
}

LogFeed::Status LogFeed::next(std::vector<LogEntry>& batch, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_shared->mutex);
    // A vector without storage is not worth keeping as a spare.
    if (batch.capacity() > 0 && m_shared->spare.size() < kQueuedBatches) {
        batch.clear();
        m_shared->spare.push_back(std::move(batch));
    }
    batch = {};
    m_shared->changed.wait_for(lock, timeout, [&] { return !m_shared->full.empty() || m_shared->ended; });
    if (!m_shared->full.empty()) {
        batch = std::move(m_shared->full.front());
        m_shared->full.pop_front();
        // Taking a batch from a full queue, four down to three, lets a waiting deliver() go on.
        m_shared->changed.notify_all();
        return Status::Batch;
    }
    if (m_shared->ended)
        return m_shared->failed ? Status::Error : Status::End;
    return Status::Waiting;
}

bool LogFeed::hasLines() const
{
    std::lock_guard lock(m_shared->mutex);
    return !m_shared->full.empty();
}

QString LogFeed::errorString() const
{
    std::lock_guard lock(m_shared->mutex);
    return m_shared->error;
}

std::int64_t LogFeed::totalBytes() const
{
    return m_shared->totalBytes.load();
}

}  // namespace att
