#include "import/resumedlog.h"

#include "import/resumedlogsource.h"
#include "platform/changenotifier.h"
#include "platform/fileidentity.h"

#include <QFile>
#include <QFileInfo>

#include <optional>
#include <thread>
#include <utility>

namespace att {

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
        switch (take(look(&notice), notice, error)) {
        case After::ReadOn:
            continue;
        case After::Wait:
            break;
        case After::Succeed:
            return true;
        case After::Fail:
            return false;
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

ResumedLog::After ResumedLog::take(Next next, const QString& notice, QString* error)
{
    switch (next) {
    case Next::Read:
        return After::ReadOn;
    case Next::SwitchToPath:
        return switchToPath(notice, error);
    case Next::ReadMissed:
        readMissed();
        return After::ReadOn;
    case Next::ReadRotated:
        return readRotated(error);
    case Next::Restart:
        return open(m_path, 0, 0, {}, notice, error) ? After::ReadOn : After::Fail;
    case Next::Wait:
        if (m_options.follow)
            return After::Wait;
        return finish();
    case Next::Done:
        break;
    }
    return finish();
}

ResumedLog::After ResumedLog::finish()
{
    return flush() ? After::Succeed : After::Fail;
}

ResumedLog::After ResumedLog::switchToPath(const QString& notice, QString* error)
{
    if (!drain(error))
        return After::Fail;
    if (m_stopped || !finishEarlierFile())
        return After::Succeed;
    if (openRotatedAfter())
        return After::ReadOn;
    const LogCheckpoint finishedAt = positionNow();
    if (!QFileInfo::exists(m_path)) {
        // Rotated without a new log yet: a resumed run ends here, a
        // follower waits for it.
        return m_options.follow ? After::Wait : finish();
    }
    if (!open(m_path, 0, 0, {}, notice, error)) {
        // Gone again between the look and the opening: look again later.
        if (m_options.follow && !QFileInfo::exists(m_path)) {
            error->clear();
            return After::Wait;
        }
        return After::Fail;
    }
    m_source->after = finishedAt;
    return After::ReadOn;
}

void ResumedLog::readMissed()
{
    // Read first what the log held before it was copied and emptied;
    // the log is read again from its beginning after it (the lines
    // read twice are records the database already holds). The part may be
    // compressed and removed between finding and opening it: then it is
    // found again, under its new name.
    RotatedLogFinder::Found found = std::exchange(m_found, {});
    QString error = QStringLiteral("the log rotated in between was no longer found in %1").arg(m_finder.foldersText());
    const bool opened = whileRotationSettles([&](bool) {
        if (found.parts.empty()) {
            found = m_finder.find(m_missedAfter, false, m_source->identity);
            if (found.parts.size() < 2)
                return Attempt::Again;
            found.parts.erase(found.parts.begin());
        }
        const RotatedPart next = found.parts.front();
        const QString notice = QStringLiteral("log %1 was copied and truncated before its new text was read: reading "
                                              "the log rotated in between, %2, from its beginning first")
                                   .arg(m_path, next.path);
        error = QStringLiteral("the rotated log %1 could not be read: ").arg(next.path);
        QString why;
        if (openPart(next, {}, notice, &why)) {
            m_source->finished = next.compressed || found.parts.size() > 1;
            return Attempt::Succeeded;
        }
        error += why;
        found = {};
        return Attempt::Again;
    });
    if (!opened) {
        addGap({0, -1, error});
        m_source->after.reset();
    }
}

ResumedLog::After ResumedLog::readRotated(QString* error)
{
    // Copied and truncated: what was not read yet is in the copy. It
    // may be compressed and removed between finding and opening it.
    const LogCheckpoint here = positionNow();
    const QByteArray textRead = textReadNow();
    RotatedLogFinder::Found found = std::exchange(m_found, {});
    const bool opened = whileRotationSettles([&](bool) {
        if (found.parts.empty())
            found = m_finder.find(here, false, m_source->identity, textRead);
        if (found.parts.empty())
            return Attempt::Again;
        const QString copied =
            QStringLiteral("log %1 was copied and truncated: finishing the copy, %2, from byte %3 first")
                .arg(m_path, found.parts.front().path)
                .arg(found.parts.front().offset);
        error->clear();
        if (takeFound(found, copied, true, error))
            return Attempt::Succeeded;
        found = {};
        return Attempt::Again;
    });
    if (opened)
        return After::ReadOn;
    addGap({here.offset, -1,
            QStringLiteral("the log was copied and truncated, and its copy could not be read: %1").arg(*error)});
    error->clear();
    const QString notice = QStringLiteral("log %1 was truncated: reading it from its beginning").arg(m_path);
    return open(m_path, 0, 0, {}, notice, error) ? After::ReadOn : After::Fail;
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
    RotatedLogFinder::Found found;
    if (const std::optional<bool> taken = startInRotated(checkpoint, rotated, pathIdentity, reason, &found, error))
        return *taken;
    // Not found: a gap when the log was rotated.
    for (const LogGapFound& gap : found.gaps)
        addGap(gap);
    // Rewritten in place, or copied and truncated into a folder not looked in.
    return open(m_path, 0, 0, {},
                QStringLiteral("log %1 %2: a new log (no rotated copy of it in %3); reading it from its beginning")
                    .arg(m_path, reason, m_finder.foldersText()),
                error);
}

std::optional<bool> ResumedLog::startInRotated(const LogCheckpoint& checkpoint, bool rotated,
                                               const QString& pathIdentity, const QString& reason,
                                               RotatedLogFinder::Found* found, QString* error)
{
    // The part may be renamed by a rotation under way between finding and
    // opening it: then it is found again.
    std::optional<bool> taken;
    whileRotationSettles([&](bool last) {
        *found = m_finder.find(checkpoint, rotated, pathIdentity);
        if (found->parts.empty())
            return Attempt::Failed;
        const QString notice = QStringLiteral("log %1 %2; finishing the earlier log, now %3, from byte %4 first")
                                   .arg(m_path, reason, found->parts.front().path)
                                   .arg(checkpoint.offset);
        error->clear();
        taken = takeFound(*found, notice, false, error);
        return *taken || last ? Attempt::Succeeded : Attempt::Again;
    });
    return taken;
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
    // name it has now: a rotation meanwhile renames every part.
    return whileRotationSettles([&](bool last) {
        const RotatedLogFinder::Found later = m_finder.find(positionNow(), false, lastingIdentityOfPath(m_path));
        if (!later.gaps.empty() && !last)
            return Attempt::Again;
        if (later.parts.size() < 2) {
            for (const LogGapFound& gap : later.gaps)
                addGap(gap);
            return Attempt::Failed;
        }
        const RotatedPart& next = later.parts[1];
        QString error;
        const QString notice =
            QStringLiteral("log %1: reading the log rotated after it, %2, from its beginning").arg(m_path, next.path);
        if (openPart(next, {}, notice, &error)) {
            for (const LogGapFound& gap : later.gaps)
                addGap(gap);
            m_source->finished = next.compressed || later.parts.size() > 2;
            return Attempt::Succeeded;
        }
        if (last) {
            addGap({0, -1, QStringLiteral("the rotated log %1 could not be read: %2").arg(next.path, error)});
            return Attempt::Failed;
        }
        return Attempt::Again;
    });
}

bool ResumedLog::whileRotationSettles(const std::function<Attempt(bool last)>& attempt)
{
    constexpr std::chrono::milliseconds kRetry{100};
    const auto deadline = std::chrono::steady_clock::now() + kRotationSettle;
    for (;;) {
        const bool last = m_stop.load() || std::chrono::steady_clock::now() >= deadline;
        switch (attempt(last)) {
        case Attempt::Succeeded:
            return true;
        case Attempt::Failed:
            return false;
        case Attempt::Again:
            break;
        }
        if (last)
            return false;
        std::this_thread::sleep_for(kRetry);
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
    if (!open(part.path, part.offset, part.lineNumber, known, notice, error, part.identity))
        return false;
    m_source->earlierPart = true;
    return true;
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
