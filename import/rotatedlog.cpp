/*
 * Finds the file that holds the text up to a checkpoint after a log was rotated, and the files
 * rotated after it. find() lists the candidates in the log's folder and the extra ones, and
 * findAmong() picks one by content, comparing the first bytes and those before the offset. From
 * its name laterParts() then works out which files follow. The result lists parts in reading
 * order, the first one starting at the checkpoint or at the end of a shorter copy, and gaps for
 * what is known to be absent. The search is repeated when names change meanwhile.
 */
#include "import/rotatedlog.h"

#include "import/compressedlog.h"
#include "platform/fileidentity.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

namespace att {

namespace {

// The separators logrotate-style naming puts between a log's name and what
// tells its rotated files apart.
bool isSeparator(QChar c)
{
    return c == u'.' || c == u'-' || c == u'_';
}

// A rotation number: a few digits, as numbered rotation writes them (a date
// is longer).
std::optional<int> rotationNumber(const QString& suffix)
{
    // "0", "1" and "10" pass; "01" and "20240131" do not, and laterParts() then treats them as
    // dated names.
    if (suffix.isEmpty() || suffix.size() > 5 || (suffix.size() > 1 && suffix.front() == u'0'))
        return std::nullopt;
    for (const QChar c : suffix) {
        if (!c.isDigit())
            return std::nullopt;
    }
    // Five digits at most, so the value stays within 99999 and cannot overflow an int.
    return suffix.toInt();
}

// Whether two suffixes are written the same way (digits where digits are), so
// that their order as text is their order in time.
bool sameShape(const QString& a, const QString& b)
{
    if (a.size() != b.size())
        return false;
    // "2024-01-31" and "2024-02-01" have the same shape, while "2024-01-31" and "2024_02_01"
    // differ in a character that is no digit.
    for (qsizetype i = 0; i < a.size(); ++i) {
        if (a[i].isDigit() != b[i].isDigit() || (!a[i].isDigit() && a[i] != b[i]))
            return false;
    }
    return true;
}

}  // namespace

// Makes two listings comparable: folders are listed unsorted, hence the sort, and the identity
// shows when a name has passed to another file.
std::vector<std::pair<QString, std::optional<FileIdentity>>> RotatedLogFinder::namesOf(
    const std::vector<Candidate>& candidates)
{
    std::vector<std::pair<QString, std::optional<FileIdentity>>> names;
    names.reserve(candidates.size());
    for (const Candidate& candidate : candidates)
        names.emplace_back(candidate.path, candidate.identity);
    std::sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return names;
}

RotatedPart RotatedLogFinder::partOf(const Candidate& candidate, std::int64_t offset, std::int64_t lineNumber)
{
    return {candidate.path, offset, lineNumber, candidate.compressed, candidate.identity};
}

// The log's own folder comes first. Extra folders are made absolute and clean so that a folder
// given twice is searched once. logPath and otherLogs are kept as given and later compared with
// clean absolute paths, so they must be in that form to be left out of the candidates.
RotatedLogFinder::RotatedLogFinder(const QString& logPath, const QStringList& rotatedDirs, const QStringList& otherLogs)
    : m_logPath(logPath), m_logName(QFileInfo(logPath).fileName()), m_otherLogs(otherLogs)
{
    m_dirs << QFileInfo(logPath).absolutePath();
    for (const QString& dir : rotatedDirs) {
        const QString clean = QDir::cleanPath(QFileInfo(dir).absoluteFilePath());
        if (!m_dirs.contains(clean))
            m_dirs << clean;
    }
}

QString RotatedLogFinder::foldersText() const
{
    return m_dirs.join(QStringLiteral(", "));
}

std::vector<RotatedLogFinder::Candidate> RotatedLogFinder::candidates(const QString& skipFileId) const
{
    std::vector<Candidate> found;
    for (const QString& dir : m_dirs) {
        const QFileInfoList entries = QDir(dir).entryInfoList(QDir::Files | QDir::Hidden, QDir::NoSort);
        for (const QFileInfo& entry : entries) {
            const QString path = QDir::cleanPath(entry.absoluteFilePath());
            if (path == m_logPath || m_otherLogs.contains(path))
                continue;
            // Catches the log under a further name, such as a link, which the path comparison
            // above cannot. With an empty skipFileId this check is left out.
            if (!skipFileId.isEmpty() && lastingIdentityOfPath(path) == skipFileId)
                continue;  // another name of the log itself
            Candidate& candidate = found.emplace_back();
            candidate.path = path;
            candidate.compressed = CompressedLog::isCompressedName(path);
            // Without the ending "app.log.2.gz" and "app.log.2" get the same stem, so laterParts()
            // sees them as two forms of one part.
            candidate.stem = candidate.compressed ? entry.fileName().chopped(3) : entry.fileName();
            // For a compressed file this is the size on disk, not that of its text, so it must not
            // be compared with a checkpoint's offset.
            candidate.size = entry.size();
            candidate.identity = identityOfPath(path);
        }
    }
    return found;
}

// The device must be open and able to seek. A size equal to the offset is enough: such a file
// holds all that was read and nothing more.
bool RotatedLogFinder::matchesCheckpoint(QIODevice& device, const LogCheckpoint& checkpoint)
{
    if (checkpoint.fingerprint.bytes <= 0 || device.size() < checkpoint.offset)
        return false;
    if (!device.seek(0) || LogFingerprint::of(device.read(checkpoint.fingerprint.bytes)) != checkpoint.fingerprint)
        return false;
    if (!checkpoint.tail)
        return true;
    // Logs may begin with the same lines, so the bytes just before the offset are compared too:
    // with offset 1000 and a tail of 256 these are bytes 744 to 999.
    const std::int64_t tailBytes = checkpoint.tail->bytes;
    return device.seek(checkpoint.offset - tailBytes) &&
           LogFingerprint::of(device.read(tailBytes)) == *checkpoint.tail;
}

bool RotatedLogFinder::compressedMatchesCheckpoint(const QString& path, const LogCheckpoint& checkpoint,
                                                   QByteArray* textBefore)
{
    // The stream is read forward, first the head and then the rest up to the offset, so the head
    // must not reach beyond the offset.
    if (checkpoint.fingerprint.bytes <= 0 || checkpoint.fingerprint.bytes > checkpoint.offset)
        return false;
    CompressedLog log(path);
    // A copy that logrotate is still compressing is matched once it is whole.
    log.setWaitForWholeStream(CompressedLog::kUnfinishedWait);
    if (!log.open(QIODevice::ReadOnly))
        return false;
    QByteArray head;
    // A head that differs ends the check before the rest of the file is decompressed.
    if (!log.skip(checkpoint.fingerprint.bytes, checkpoint.fingerprint.bytes, &head) ||
        LogFingerprint::of(head) != checkpoint.fingerprint)
        return false;
    // With a head of 100 bytes, offset 150 and 100 bytes to keep, the second skip yields just
    // bytes 100 to 149; joined with the head and cut, they give bytes 50 to 149.
    QByteArray before;
    const qsizetype keep = static_cast<qsizetype>(tailBytesAt(checkpoint.offset));
    if (!log.skip(checkpoint.offset - checkpoint.fingerprint.bytes, keep, &before))
        return false;
    // The head may reach into the bytes before the checkpoint.
    before = (head + before).right(keep);
    if (checkpoint.tail && LogFingerprint::of(before) != *checkpoint.tail)
        return false;
    if (textBefore)
        *textBefore = before;
    return true;
}

// Returns the length of the candidate's text if it is a copy that ends before the checkpoint: its
// head must have the fingerprint, and its last bytes must equal textRead at the same place.
// textRead has to end at checkpoint.offset.
std::optional<std::int64_t> RotatedLogFinder::shorterCopySize(const Candidate& candidate,
                                                             const LogCheckpoint& checkpoint, const QByteArray& textRead)
{
    const std::int64_t headBytes = checkpoint.fingerprint.bytes;
    const std::int64_t readFrom = checkpoint.offset - textRead.size();
    QByteArray head;
    QByteArray end;  // the candidate's last bytes
    std::int64_t size = 0;
    if (candidate.compressed) {
        CompressedLog log(candidate.path);
        log.setWaitForWholeStream(CompressedLog::kUnfinishedWait);
        qint64 rest = 0;
        // The second skip is meant to fail: reaching the offset would mean that the copy is not
        // shorter. On that failure rest tells how much text followed the head.
        if (!log.open(QIODevice::ReadOnly) || !log.skip(headBytes, headBytes, &head) ||
            log.skip(checkpoint.offset - headBytes, LogFingerprint::kMaxBytes, &end, &rest))
            return std::nullopt;  // shorter than the head, or not shorter at all
        size = headBytes + rest;
        end = (head + end).right(LogFingerprint::kMaxBytes);
    } else {
        size = candidate.size;
        if (size >= checkpoint.offset || size < headBytes)
            return std::nullopt;
        QFile file(candidate.path);
        if (!file.open(QIODevice::ReadOnly))
            return std::nullopt;
        head = file.read(headBytes);
        const std::int64_t endBytes = tailBytesAt(size);
        if (!file.seek(size - endBytes))
            return std::nullopt;
        end = file.read(endBytes);
    }
    const std::int64_t endBytes = end.size();
    // The copy's last bytes must lie within textRead; if the copy ends too early for that, there
    // is nothing to compare them with and it is refused.
    if (size - endBytes < readFrom || LogFingerprint::of(head) != checkpoint.fingerprint)
        return std::nullopt;
    // With offset 1000 and 600 bytes of textRead, readFrom is 400. A copy of 900 bytes with 100
    // end bytes is compared from index 900 - 100 - 400 = 400, which is byte 800 of the log.
    if (textRead.mid(static_cast<qsizetype>(size - endBytes - readFrom), static_cast<qsizetype>(endBytes)) != end)
        return std::nullopt;
    return size;
}

RotatedLogFinder::Found RotatedLogFinder::find(const LogCheckpoint& checkpoint, bool rotated,
                                               const QString& skipFileId, const QByteArray& textRead) const
{
    // Without a fingerprint every file would match.
    if (checkpoint.fingerprint.bytes <= 0)
        return {};
    // A rotation under way renames and removes files while they are looked
    // at (a copy compressed, then removed): a file listed may be gone when it
    // is read, and its new name was not listed, or another file took its
    // name. A look during which the names changed is taken again.
    constexpr int kLooks = 5;
    std::vector<Candidate> all = candidates(skipFileId);
    for (int look = 1;; ++look) {
        Found found = findAmong(all, checkpoint, rotated, textRead);
        std::vector<Candidate> now = candidates(skipFileId);
        // Names that are the same before and after the search mean that the result fits the
        // listing. The fifth look is accepted even if they still change, so a busy folder cannot
        // hold the caller up forever.
        if (look == kLooks || namesOf(all) == namesOf(now))
            return found;
        all = std::move(now);
    }
}

RotatedLogFinder::Found RotatedLogFinder::findAmong(const std::vector<Candidate>& all, const LogCheckpoint& checkpoint,
                                                    bool rotated, const QByteArray& textRead) const
{
    Found found;
    const Candidate* best = nullptr;
    // The order of preference is checked before the content, so files that could not replace the
    // best one are not opened. Of equal ones the first listed stays.
    for (const Candidate& candidate : all) {
        // A plain file is taken over a compressed one (compression may still
        // be under way), the longest over a shorter one.
        if (best && (candidate.compressed > best->compressed ||
                     (candidate.compressed == best->compressed && candidate.size <= best->size)))
            continue;
        if (candidate.compressed) {
            if (!compressedMatchesCheckpoint(candidate.path, checkpoint))
                continue;
        } else {
            // A plain file shorter than the offset cannot hold the text before it; such a copy is
            // left to the second pass below.
            if (candidate.size < checkpoint.offset)
                continue;
            QFile file(candidate.path);
            if (!file.open(QIODevice::ReadOnly) || file.isSequential() || !matchesCheckpoint(file, checkpoint))
                continue;
        }
        best = &candidate;
    }
    // Runs when no file reaches the checkpoint and the caller could hand over the text it read.
    if (!best && textRead.size() > 0) {
        // A copy that lacks the last lines read: everything it holds was read.
        std::int64_t bestEnd = -1;
        for (const Candidate& candidate : all) {
            if (best && candidate.compressed && !best->compressed)
                continue;
            const std::optional<std::int64_t> size = shorterCopySize(candidate, checkpoint, textRead);
            // Within one kind the longer text wins; a plain copy replaces a compressed one
            // whatever their lengths, as the check above lets it through.
            if (!size || (best && best->compressed == candidate.compressed && *size <= bestEnd))
                continue;
            best = &candidate;
            bestEnd = *size;
        }
        if (best) {
            // The part starts at its own end, since its text was read already; it is listed
            // because its name tells which parts come after it.
            found.parts.push_back(partOf(*best, bestEnd, checkpoint.lineNumber));
            laterParts(*best, all, &found);
            return found;
        }
    }
    if (!best) {
        // A missing file is a gap when the caller knows of a rotation; otherwise the empty result
        // just says that nothing was found. The end is -1 because the length of a file not found
        // is unknown.
        if (rotated)
            found.gaps.push_back({checkpoint.offset, -1,
                                  QStringLiteral("the log was rotated, and the rotated file holding its lines from "
                                                 "byte %1 on was not found in %2")
                                      .arg(checkpoint.offset)
                                      .arg(foldersText())});
        return found;
    }
    found.parts.push_back(partOf(*best, checkpoint.offset, checkpoint.lineNumber));
    laterParts(*best, all, &found);
    return found;
}

// Goes by names alone and does not open the files; the parts are appended in the order in which
// they were written.
void RotatedLogFinder::laterParts(const Candidate& part, const std::vector<Candidate>& all, Found* found) const
{
    const qsizetype nameLength = m_logName.size();
    // For a log "app.log" the stem "app.log.1" goes on, while "app.log." and "app.log1" end here.
    if (part.stem.size() <= nameLength + 1 || !part.stem.startsWith(m_logName) || !isSeparator(part.stem[nameLength]))
        return;  // a name of its own: nothing tells what came after it
    // Later parts must use the same separator, so "app.log-1" is not taken into the series of
    // "app.log.2".
    const QChar separator = part.stem[nameLength];
    const QString suffix = part.stem.mid(nameLength + 1);
    const QString partDir = QFileInfo(part.path).absolutePath();
    auto suffixOf = [&](const Candidate& c) -> std::optional<QString> {
        if (c.stem.size() <= nameLength + 1 || !c.stem.startsWith(m_logName) || c.stem[nameLength] != separator)
            return std::nullopt;
        return c.stem.mid(nameLength + 1);
    };
    // Of two files with the same name, the plain one (its compression may be
    // under way), and the one beside the part.
    auto better = [&](const Candidate* a, const Candidate* b) {
        if (!a)
            return true;
        // The kinds differ here, so a compressed a means that b is the plain one and replaces it.
        if (a->compressed != b->compressed)
            return a->compressed;
        return QFileInfo(a->path).absolutePath() != partDir && QFileInfo(b->path).absolutePath() == partDir;
    };

    if (const std::optional<int> number = rotationNumber(suffix)) {
        // Numbered rotation gives higher numbers to older files, so the count goes down: after
        // "app.log.3" come 2, 1 and 0.
        for (int later = *number - 1; later >= 0; --later) {
            const Candidate* chosen = nullptr;
            for (const Candidate& c : all) {
                if (suffixOf(c) == QString::number(later) && better(chosen, &c))
                    chosen = &c;
            }
            if (chosen) {
                // Offset 0: none of this part was read yet, so it is read from its beginning.
                found->parts.push_back(partOf(*chosen, 0, 0));
            } else if (later > 0) {
                // A number left out between the part and the log means lost lines, and the search
                // goes on with the next one. A missing 0 is no gap, since numbering may start at
                // 1.
                found->gaps.push_back({0, -1, QStringLiteral("the rotated log %1%2%3, rotated after %4, was not found in %5")
                                                  .arg(m_logName, QString(separator), QString::number(later),
                                                       QFileInfo(part.path).fileName(), foldersText())});
            }
        }
        return;
    }
    // Dated names: later ones sort after it.
    std::vector<std::pair<QString, const Candidate*>> later;
    for (const Candidate& c : all) {
        const std::optional<QString> other = suffixOf(c);
        // For the suffix "20240131" this keeps "20240201" and drops "1" by its shape; the part
        // itself and its compressed twin are dropped because their suffix is equal.
        if (!other || !sameShape(*other, suffix) || *other <= suffix)
            continue;
        // One entry for a suffix: a plain and a compressed file of the same date, or copies in two
        // folders, must not be read twice.
        auto same = std::find_if(later.begin(), later.end(), [&](const auto& p) { return p.first == *other; });
        if (same == later.end())
            later.emplace_back(*other, &c);
        else if (better(same->second, &c))
            same->second = &c;
    }
    // Oldest first, as the parts are to be read. No gaps are reported here, because dates do not
    // tell whether one in between is missing.
    std::sort(later.begin(), later.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [name, c] : later)
        found->parts.push_back(partOf(*c, 0, 0));
}

}  // namespace att
