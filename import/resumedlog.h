#pragma once

#include "import/logfeed.h"
#include "import/rotatedlog.h"

#include <QString>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace att {

class ChangeNotifier;

// Where the reading side of a LogFeed hands its lines.
class LineSink {
public:
    virtual ~LineSink() = default;
    // Hands over a batch (taken; `batch` comes back empty). False when the
    // feed is being stopped.
    virtual bool deliver(std::vector<LogEntry>& batch) = 0;
    // The size of the file being read, for progress.
    virtual void setTotalBytes(std::int64_t bytes) = 0;
};

// The reading side of a resumed LogFeed: one log, from a checkpoint on,
// complete lines only, each tagged with the fingerprint of its file; across a
// rotation (the log renamed and a new one created at its path: the old file is
// finished, then the new one read; or copied and truncated: the copy is
// finished first) and a truncation. Rotated parts are found by
// RotatedLogFinder, compressed ones read with CompressedLog; a part that
// cannot be found goes to the importer as a Gap entry, never silently.
// Runs on the feed's thread.
// `sink`, `stop` and `watch` must outlive it; `watch` is needed only to follow.
// Its reading loop is in resumedlog.cpp, the reading of its current file in
// resumedlogfile.cpp, its look at what became of the log in resumedloglook.cpp.
class ResumedLog {
public:
    // How often a follower looks at its log when the kernel reports nothing.
    static constexpr std::chrono::milliseconds kFallbackPoll{1000};
    // How long a rotation under way (a file renamed and its successor not
    // there yet, a copy being compressed and then removed) is given before a
    // part not found counts as missing: logrotate on a busy machine may take
    // that long between its steps.
    static constexpr std::chrono::milliseconds kRotationSettle{3000};

    ResumedLog(const QString& path, const FeedOptions& options, LineSink& sink, const std::atomic<bool>& stop,
               ChangeNotifier* watch);
    ~ResumedLog();
    ResumedLog(const ResumedLog&) = delete;
    ResumedLog& operator=(const ResumedLog&) = delete;

    // Reads to the end, or while following until `stop` is set. False with
    // `error` set when the log cannot be opened or read.
    bool read(QString* error);

private:
    // The file being read now (see resumedlogsource.h).
    struct Source;
    // What look() found.
    enum class Next { Read, SwitchToPath, ReadRotated, ReadMissed, Restart, Wait, Done };
    // What the reading does once that is taken care of.
    enum class After { ReadOn, Wait, Succeed, Fail };
    // What one look for a rotated part gave.
    enum class Attempt { Succeeded, Failed, Again };

    After take(Next next, const QString& notice, QString* error);
    // Ends the reading: the lines read go to the importer.
    After finish();
    // The file read so far is finished: on to the log rotated after it, or
    // the file now at the log's path.
    After switchToPath(const QString& notice, QString* error);
    // Opens the part m_found holds, rotated while the log was not looked at,
    // or its compressed successor.
    void readMissed();
    // Opens the copy m_found holds of the log copied and truncated.
    After readRotated(QString* error);

    bool start(QString* error);
    // Opens the rotated part `checkpoint` was taken in, `reason` telling why
    // the log's path no longer holds it: whether that succeeded; empty when
    // no part was found (what cannot be read is in `found`).
    std::optional<bool> startInRotated(const LogCheckpoint& checkpoint, bool rotated, const QString& pathIdentity,
                                       const QString& reason, RotatedLogFinder::Found* found, QString* error);
    // Opens `filePath` at `offset` (after line `lineNumber`) as the file read
    // from now on, and tells the importer with a Start entry.
    // With `expected`, a file other than that one at `filePath` is not opened.
    bool open(const QString& filePath, std::int64_t offset, std::int64_t lineNumber, const LogFingerprint& known,
              const QString& notice, QString* error, const std::optional<FileIdentity>& expected = std::nullopt);
    // Opens a rotated part; a compressed one is decompressed up to its offset.
    bool openPart(const RotatedPart& part, const LogFingerprint& known, const QString& notice, QString* error);
    // After a file is finished: opens the log rotated after it, if any (false
    // when there is none, or it cannot be read); the gaps on the way go to
    // the importer.
    bool openRotatedAfter();
    // Reads the first of the rotated parts `found` (the later ones follow by
    // openRotatedAfter()): false when it cannot be opened. `finished`: nobody
    // writes to it any more.
    bool takeFound(const RotatedLogFinder::Found& found, const QString& notice, bool finished, QString* error);
    void addGap(const LogGapFound& gap);
    // Calls `attempt` (told whether it is the last) until it gives Succeeded
    // or Failed, or kRotationSettle has passed, or a stop is requested;
    // whether it succeeded.
    bool whileRotationSettles(const std::function<Attempt(bool last)>& attempt);
    // Where the current file's reading stands, as a checkpoint.
    LogCheckpoint positionNow();
    // The text read just before where the reading stands, as much as is kept.
    QByteArray textReadNow();
    // Whether the current file still holds the bytes read just before where
    // the reading stands.
    bool stillHoldsTextRead();
    // Whether the file at the log's path holds what the current file held up
    // to where the reading stands.
    bool pathHoldsTextRead();
    // Whether a part was rotated after the part the current file follows
    // (Source::after), holding text this file no longer does: it goes to
    // m_found. Settles Source::after once that can be told.
    bool missedRotatedPart();
    // Whether all `part` holds is the beginning of the file read now: a copy
    // of it, maybe still being made.
    bool startsAsThisFile(const RotatedPart& part);
    bool drain(QString* error);
    bool finishEarlierFile();
    Next look(QString* notice);
    // look() at the file at the log's path being read: truncated, rewritten,
    // grown or unchanged.
    Next lookAtFile(QString* notice);
    // Truncated or rewritten: finds the copy to finish first, or starts over.
    Next restartAfterTruncation(bool truncated, QString* notice);
    // Opens source.filePath, a compressed or a plain file, and gets to
    // `offset`; the text before the offset goes to `textBefore`.
    static bool openCompressed(Source& source, std::int64_t offset, QByteArray* textBefore, QString* error);
    static bool openPlain(Source& source, std::int64_t offset, QByteArray* textBefore, QString* error);
    bool flush();
    const LogFingerprint& fingerprintAt(std::int64_t end);

    QString m_path;  // absolute
    FeedOptions m_options;
    LineSink& m_sink;
    const std::atomic<bool>& m_stop;
    ChangeNotifier* m_watch;
    RotatedLogFinder m_finder;
    std::unique_ptr<Source> m_source;
    RotatedLogFinder::Found m_found;    // what look() found for ReadRotated and ReadMissed
    LogCheckpoint m_missedAfter;        // for ReadMissed: the end of the part m_found follows
    std::vector<LogEntry> m_batch;
    bool m_stopped = false;
};

}  // namespace att
