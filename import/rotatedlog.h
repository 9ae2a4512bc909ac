#pragma once

#include "platform/fileidentity.h"
#include "store/logcheckpoint.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

class QIODevice;

namespace att {

// A range of a log that was never read: the rotated file that held it is
// gone, or cannot be read.
struct LogGapFound {
    std::int64_t from = 0;
    std::int64_t to = -1;  // -1: unknown
    QString reason;        // names the file or the part that was not found
};

// A rotated part of a log to read: a file (plain or gzip-compressed) from an
// offset on.
struct RotatedPart {
    QString path;
    std::int64_t offset = 0;
    std::int64_t lineNumber = 0;  // of the line before `offset`
    bool compressed = false;
    // The file found at `path`: a rotation may give its name to another file
    // before it is opened.
    std::optional<FileIdentity> identity;
};

// Where the lines of a log after a checkpoint went when the log was rotated:
// in the log's folder or the folders rotated logs are moved to, under another
// name, maybe compressed with gzip. The file the checkpoint was taken in is
// found by its fingerprints (its first bytes, and the bytes just before the
// checkpoint), whatever its name; the files rotated after it are found by the
// rotation's naming (numbered: att.log.1, att.log.2.gz; dated: att.log-20261216)
// and read whole, oldest first.
class RotatedLogFinder {
public:
    // `logPath` absolute; `rotatedDirs` more folders to look in; `otherLogs`
    // logs with checkpoints of their own, never taken for a part of this one.
    RotatedLogFinder(const QString& logPath, const QStringList& rotatedDirs, const QStringList& otherLogs);

    struct Found {
        std::vector<RotatedPart> parts;  // in reading order; the first from the checkpoint on
        std::vector<LogGapFound> gaps;   // what cannot be read
    };

    // The file `checkpoint` was taken in and the parts rotated after it.
    // `rotated`: the log is known to have been rotated (the file at its path
    // is another one), so a file not found is a gap rather than a log
    // rewritten in place. `skipFileId` is a file never taken (the log itself).
    // `textRead`, when given, is the text just before the checkpoint as it was
    // read: a copy that holds less than that (copied while lines were still
    // written, then truncated) is taken too, as read to its end.
    Found find(const LogCheckpoint& checkpoint, bool rotated, const QString& skipFileId,
               const QByteArray& textRead = {}) const;

    // The folders looked in, for messages.
    QString foldersText() const;

    // Whether the file at `path` (plain) is the file of `checkpoint`: it is at
    // least as long, and its first bytes and the bytes before the checkpoint
    // match. `device` is open on it, positioned anywhere.
    static bool matchesCheckpoint(QIODevice& device, const LogCheckpoint& checkpoint);
    // The same for a gzip-compressed file; on a match, `textBefore` receives
    // the text just before the checkpoint.
    static bool compressedMatchesCheckpoint(const QString& path, const LogCheckpoint& checkpoint,
                                            QByteArray* textBefore = nullptr);

private:
    struct Candidate {
        QString path;
        QString stem;  // the file name without ".gz"
        bool compressed = false;
        std::int64_t size = 0;
        std::optional<FileIdentity> identity;
    };

    std::vector<Candidate> candidates(const QString& skipFileId) const;
    // The files listed, by name and identity, to tell whether a rotation
    // renamed any of them between two listings.
    static std::vector<std::pair<QString, std::optional<FileIdentity>>> namesOf(const std::vector<Candidate>& candidates);
    static RotatedPart partOf(const Candidate& candidate, std::int64_t offset, std::int64_t lineNumber);
    // find() among the files listed in `all`.
    Found findAmong(const std::vector<Candidate>& all, const LogCheckpoint& checkpoint, bool rotated,
                    const QByteArray& textRead) const;
    // The size of `candidate` when it holds the first part of the text read up
    // to `checkpoint`, ending within `textRead`; empty otherwise.
    static std::optional<std::int64_t> shorterCopySize(const Candidate& candidate, const LogCheckpoint& checkpoint,
                                                       const QByteArray& textRead);
    // The parts rotated after `part`, by its name, and the gaps among them.
    void laterParts(const Candidate& part, const std::vector<Candidate>& all, Found* found) const;

    QString m_logPath;
    QString m_logName;
    QStringList m_dirs;
    QStringList m_otherLogs;
};

}  // namespace att
