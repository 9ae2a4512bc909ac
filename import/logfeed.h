#pragma once

#include "import/logreader.h"
#include "import/packetbuffer.h"
#include "store/logcheckpoint.h"

#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace att {

// One line of a log, read and parsed.
struct LogEntry {
    enum class Kind : std::uint8_t {
        Blank,      // nothing but blanks: skipped
        Noise,      // not a packet line: ignored
        Packet,     // `bytes` holds the packet
        Malformed,  // a packet line with a bad token, or a line too long to be one: dropped
        // Resumed reading only, not a line: the lines after it come from one
        // file, read from `endOffset` on, after its line `lineNumber`. `text` is
        // a notice for the user (a new log, a rotation), empty when the reading
        // simply goes on where the checkpoint says; `fileId` the file's identity.
        Start,
        // Resumed reading only, not a line: bytes `gapFrom` to `endOffset` (-1:
        // unknown) of a rotated part of the log were never read, for the
        // reason `text`.
        Gap,
        // Resumed reading only, not a line: a Ctrl-Z at `endOffset`, read past.
        EndOfText,
    };

    Kind kind = Kind::Blank;
    std::int64_t lineNumber = 0;  // 1-based
    std::int64_t endOffset = 0;   // bytes of the file consumed up to the end of this line
    std::string text;             // Packet and Malformed: the line as read, without its line end
    LogFingerprint fingerprint;   // resumed reading only: the file's first bytes up to endOffset
    // Resumed reading only: the bytes just before endOffset, as many as a
    // checkpoint's tail digest covers.
    QByteArray tail;
    std::int64_t gapFrom = 0;  // Gap only
    std::string fileId;        // Start only
    // Packet only: the bytes the line supplied; the packet reads as zeros
    // past them. Only these are kept: a whole packet buffer per line would
    // make every queued line a kilobyte of fresh memory.
    std::vector<std::uint8_t> bytes;
};

// Lines a reading thread hands over at a time.
inline constexpr std::size_t kFeedBatchLines = 256;

// Appends to `batch` the line `reader` just gave (`result` Line or TooLong,
// the reader having cut the line), sorted: its place in the file, its kind,
// and its text and bytes where the kind keeps them.
LogEntry& appendEntry(std::vector<LogEntry>& batch, const LogReader& reader, LogReader::Result result,
                      const std::string& line);

// The absolute form of a log's path, the key of its checkpoint.
QString logCheckpointPath(const QString& path);

// How a feed reads its log. The default reads the whole text once, every line.
struct FeedOptions {
    // Resumed reading: a regular file only; complete lines only, each with the
    // fingerprint of its file; a Start entry before the lines of each file.
    bool resume = false;
    // With resume: after the end, wait for more lines, across rotation and
    // truncation, until the feed is destroyed. End never comes.
    bool follow = false;
    // Where an earlier resumed run stopped. Reading goes on from there when the
    // file at the path is still that log; otherwise an earlier part of it found
    // beside it (the rotated log) is finished first, and the new log is read
    // from its beginning.
    std::optional<LogCheckpoint> from;
    // Logs with checkpoints of their own: never taken for an earlier part.
    QStringList otherLogs;
    // Folders besides the log's own where rotated parts of it may be.
    QStringList rotatedDirs;
};

// Reads and parses a log file on a thread of its own, ahead of the import, so
// that the import never blocks on the file: a pipe without a writer or an
// endless line cannot keep it from stopping or from committing on time. Memory
// stays bounded: the reader waits while a few batches are queued.
//
// Everything but the reading thread is used from one thread, the importer's.
class LogFeed {
public:
    enum class Status {
        Batch,    // `batch` holds the next lines, in order
        Waiting,  // nothing arrived within the timeout; ask again
        End,      // the whole text has been delivered
        Error,    // the file could not be opened or read: see errorString()
    };

    // Starts reading the file at `path`; "-" reads standard input (a whole-file
    // reading only).
    explicit LogFeed(const QString& path, FeedOptions options = {});
    // Stops the reading. A thread still blocked in the operating system (a pipe
    // nobody writes to) is left to end on its own; it touches nothing of this object.
    ~LogFeed();
    LogFeed(const LogFeed&) = delete;
    LogFeed& operator=(const LogFeed&) = delete;

    // Waits up to `timeout` for the next lines. The vector passed in is taken
    // back for reuse, so callers keep passing the same one.
    Status next(std::vector<LogEntry>& batch, std::chrono::milliseconds timeout);
    // Whether next() has lines to give at once.
    bool hasLines() const;

    QString errorString() const;
    // The file's size when it was opened; 0 until then, or when it has none.
    std::int64_t totalBytes() const;

private:
    struct Shared;
    std::shared_ptr<Shared> m_shared;
};

}  // namespace att
