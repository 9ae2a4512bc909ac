#pragma once

#include "import/logfeed.h"

#include <QString>

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

namespace att {

class LogWatch;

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
// finished, then the new one read) and a truncation. Runs on the feed's thread.
// `sink`, `stop` and `watch` must outlive it; `watch` is needed only to follow.
class ResumedLog {
public:
    // How often a follower looks at its log when the kernel reports nothing.
    static constexpr std::chrono::milliseconds kFallbackPoll{1000};

    ResumedLog(const QString& path, const FeedOptions& options, LineSink& sink, const std::atomic<bool>& stop,
               LogWatch* watch);
    ~ResumedLog();
    ResumedLog(const ResumedLog&) = delete;
    ResumedLog& operator=(const ResumedLog&) = delete;

    // Reads to the end, or while following until `stop` is set. False with
    // `error` set when the log cannot be opened or read.
    bool read(QString* error);

private:
    struct Source;
    enum class Next { Read, SwitchToPath, Restart, Wait, Done };

    bool start(QString* error);
    bool open(const QString& filePath, std::int64_t offset, std::int64_t lineNumber, const LogFingerprint& known,
              const QString& notice, QString* error);
    QString findEarlierPart(const LogCheckpoint& checkpoint) const;
    bool drain(QString* error);
    bool finishEarlierFile();
    Next look(QString* notice);
    bool flush();
    const LogFingerprint& fingerprintAt(std::int64_t end);

    QString m_path;  // absolute
    FeedOptions m_options;
    LineSink& m_sink;
    const std::atomic<bool>& m_stop;
    LogWatch* m_watch;
    std::unique_ptr<Source> m_source;
    std::vector<LogEntry> m_batch;
    bool m_stopped = false;
};

}  // namespace att
