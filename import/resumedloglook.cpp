#include "import/resumedlogsource.h"

#include "import/compressedlog.h"
#include "platform/fileread.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <memory>
#include <utility>

// What became of a resumed log since it was last looked at: rotated,
// copied and truncated, rewritten, grown.
namespace att {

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
    if (source.after && (source.reader->bytesTaken() > 0 || !m_options.follow) && missedRotatedPart())
        return Next::ReadMissed;
    if (!m_options.follow)
        return Next::Done;
    return lookAtFile(notice);
}

ResumedLog::Next ResumedLog::lookAtFile(QString* notice)
{
    Source& source = *m_source;
    const FileStatus state = statusNow(*source.file);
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
    if (truncated || rewritten)
        return restartAfterTruncation(truncated, notice);
    if (source.looked == state) {
        // Grown since the reading stopped: read on before waiting.
        if (!source.reader->endOfText() && state.size > source.reader->bytesTaken())
            return Next::Read;
    }
    return Next::Wait;
}

ResumedLog::Next ResumedLog::restartAfterTruncation(bool truncated, QString* notice)
{
    Source& source = *m_source;
    // Copied and truncated by rotation: what was not read yet is in the
    // copy, found as a resumed run finds it.
    // Emptied before anything of it was read, right after an earlier part
    // was finished: its text is in the part rotated after that one.
    if (source.reader->bytesTaken() == 0 && source.after && missedRotatedPart())
        return Next::ReadMissed;
    const LogCheckpoint here = positionNow();
    const QByteArray textRead = textReadNow();
    // The copy may be on its way to being compressed: looked for again.
    const bool copyFound = whileRotationSettles([&](bool) {
        m_found = m_finder.find(here, false, source.identity, textRead);
        return m_found.parts.empty() ? Attempt::Again : Attempt::Succeeded;
    });
    if (copyFound)
        return Next::ReadRotated;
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
    const RotatedPart& next = later.parts[1];
    if (source.reader->bytesTaken() > 0) {
        // A copy of the text read here: the truncation is found as usual.
        const RotatedLogFinder::Found copy = m_finder.find(positionNow(), false, source.identity, textReadNow());
        // The same file, maybe renamed by a rotation since; or the same part
        // compressed since, a new file of the same name with ".gz".
        auto uncompressed = [](QString path) {
            if (CompressedLog::isCompressedName(path))
                path.chop(3);
            return path;
        };
        auto samePart = [&](const RotatedPart& part) {
            if (part.identity && next.identity && part.compressed == next.compressed)
                return part.identity == next.identity;
            return uncompressed(part.path) == uncompressed(next.path);
        };
        if (!copy.parts.empty() && samePart(copy.parts.front())) {
            source.after.reset();
            return false;
        }
        // A copy of it still being made (copied, not truncated yet): shorter
        // than what was read here, it starts as this file does. Its truncation
        // is found as usual once the copy is whole.
        if (startsAsThisFile(next)) {
            source.after.reset();
            return false;
        }
    }
    later.parts.erase(later.parts.begin());
    m_found = std::move(later);
    m_missedAfter = *source.after;
    source.after.reset();
    return true;
}

bool ResumedLog::startsAsThisFile(const RotatedPart& part)
{
    // A copy still being made holds the beginning of this file byte for
    // byte. Its first bytes alone tell nothing: every log may start with the
    // same banner line.
    const Source& source = *m_source;
    if (!source.file)
        return false;
    std::unique_ptr<QIODevice> copy;
    if (part.compressed)
        copy = std::make_unique<CompressedLog>(part.path);
    else
        copy = std::make_unique<QFile>(part.path);
    if (!copy->open(QIODevice::ReadOnly))
        return false;
    constexpr qint64 kChunk = 64 * 1024;
    std::int64_t compared = 0;
    for (QByteArray chunk = copy->read(kChunk); !chunk.isEmpty(); chunk = copy->read(kChunk)) {
        if (readAt(source.file->handle(), compared, chunk.size()) != chunk)
            return false;
        compared += chunk.size();
    }
    return compared > 0;
}

}  // namespace att
