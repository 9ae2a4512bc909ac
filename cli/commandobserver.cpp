/*
 * Turns the events of an import into messages on the two streams, entries in the current log's
 * report and lines of the rejects file. Between beginLog() and endLog(), refused records and
 * dropped lines wait in m_held until linesSettled() or endLog() releases them, sorted by line
 * number. A rejects file that fails to take a line, a flush or a sync sets m_rejectsFailed, which
 * stays set and makes stopRequested() answer true. The progress bar is drawn in place on the error
 * stream, so messages erase it before they are written.
 */
#include "cli/commandobserver.h"

#include "cli/outputfile.h"
#include "cli/progressdisplay.h"
#include "import/outcometext.h"

#include <algorithm>
#include <limits>

namespace att {

QString escapeControlCharacters(const QString& text)
{
    const auto isControl = [](QChar c) {
        const char16_t u = c.unicode();
        return u < 0x20 || (u >= 0x7F && u <= 0x9F);
    };
    if (std::none_of(text.begin(), text.end(), isControl))
        return text;
    QString escaped;
    escaped.reserve(text.size() + 8);
    for (const QChar c : text) {
        if (!isControl(c))
            escaped += c;
        else if (c.unicode() < 0x80)
            escaped += QStringLiteral("\\x%1").arg(int{c.unicode()}, 2, 16, QChar(u'0'));
        else
            escaped += QStringLiteral("\\u%1").arg(int{c.unicode()}, 4, 16, QChar(u'0'));
    }
    return escaped;
}

void writeLine(std::FILE* stream, const QString& text, bool escape)
{
    // Escaping comes before the line end is added, which would otherwise come out as \x0a.
    QByteArray bytes = (escape ? escapeControlCharacters(text) : text).toLocal8Bit();
    bytes += '\n';
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stream);
}

void writeUtf8Line(std::FILE* stream, std::string& line, bool escape)
{
#ifndef Q_OS_WIN
    // Qt takes the local encoding for UTF-8 here: the bytes go out as they are.
    if (!escape) {
        line += '\n';
        std::fwrite(line.data(), 1, line.size(), stream);
        return;
    }
#endif
    // Escaping works on UTF-16 characters, and on Windows the local encoding may not be UTF-8:
    // both need the way through QString.
    writeLine(stream, QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size())), escape);
}

CommandObserver::CommandObserver(const CommandStreams& streams, Settings settings,
                                 const std::atomic<bool>& stopRequested, OutputFile* rejectsFile)
    : m_streams(streams), m_settings(settings), m_stopRequested(stopRequested), m_rejectsFile(rejectsFile)
{
}

void CommandObserver::beginLog(LogResult* log, const QString& label)
{
    m_log = log;
    m_label = label;
    // What belongs to one log starts afresh here. m_notices and m_rejectsFailed are kept, since
    // they hold for the whole run.
    m_held.clear();
    m_lastRejectLine = 0;
    m_linesRead = 0;
    m_records = 0;
    m_sinceBegin.start();
    m_sinceDraw.start();
}

QString CommandObserver::notePrefix() const
{
    return m_label.isEmpty() ? QStringLiteral("logimport: ") : QStringLiteral("logimport: %1: ").arg(m_label);
}

void CommandObserver::recordOutcome(const RecordOutcome& outcome)
{
    switch (outcome.kind) {
    case RecordOutcome::Kind::Stored:
        return;
    case RecordOutcome::Kind::Repeat:
    case RecordOutcome::Kind::Refused:
        showRecord(outcome);
        return;
    case RecordOutcome::Kind::CutOff:
        showCutOff(outcome);
        return;
    }
}

void CommandObserver::showRecord(const RecordOutcome& outcome)
{
    m_recordLine.clear();
    appendOutcomeMessage(m_recordLine, outcome);
    // A refused record's line goes into the report as well.
    QString message;
    // Copied before the line is written, because writeUtf8Line() may append a line end to
    // m_recordLine.
    if (outcome.kind == RecordOutcome::Kind::Refused)
        message = QString::fromUtf8(m_recordLine.data(), static_cast<qsizetype>(m_recordLine.size()));
    if (!m_settings.quiet) {
        clearProgress();
        writeUtf8Line(m_streams.out, m_recordLine, m_streams.outIsTerminal);
    }
    if (outcome.kind != RecordOutcome::Kind::Refused)
        return;
    if (!m_settings.quiet) {
        writeLine(m_streams.err, notePrefix() + QStringLiteral("log line %1: record refused: %2")
                                                    .arg(outcome.lineNumber)
                                                    .arg(outcome.reason));
    }
    // Held in a quiet run as well: quiet silences the streams, not the report or the rejects file.
    RejectedLine entry(RejectedLine::Kind::Refused, outcome.lineNumber, outcome.lineText, outcome.reason);
    entry.message = message;
    hold(std::move(entry), outcome.lineText);
}

void CommandObserver::showCutOff(const RecordOutcome& outcome)
{
    // A cut-off record is only told here; it gets no report entry and no line in the rejects file,
    // so a quiet run has nothing to do.
    if (m_settings.quiet)
        return;
    clearProgress();
    writeLine(m_streams.err, notePrefix() + QStringLiteral("log line %1: record %2 is cut off by the end of the "
                                                           "line; not read")
                                                .arg(outcome.lineNumber)
                                                .arg(outcome.recordIndex + 1));
}

void CommandObserver::lineDropped(const DroppedLine& line)
{
    hold(RejectedLine(RejectedLine::Kind::Malformed, line.lineNumber, line.text, line.reason), line.text);
}

void CommandObserver::hold(RejectedLine entry, std::string_view text)
{
    if (!m_log && !m_rejectsFile)
        return;
    // The whole text is copied only when a rejects file will need it; the report uses the entry
    // alone.
    m_held.push_back({std::move(entry), m_rejectsFile ? std::string(text) : std::string()});
}

void CommandObserver::linesSettled(qint64 lineNumber)
{
    // Release before the reset below: the old file's last lines still need m_lastRejectLine to be
    // known as already written.
    release(lineNumber);
    // Line numbers start again in the next file.
    if (lineNumber == std::numeric_limits<qint64>::max())
        m_lastRejectLine = 0;
}

void CommandObserver::release(qint64 lineNumber)
{
    if (m_held.empty())
        return;
    // A refusal is told when its record reaches the store, after later lines
    // may have been told malformed.
    const auto byLine = [](const HeldLine& a, const HeldLine& b) { return a.entry.lineNumber < b.entry.lineNumber; };
    if (!std::is_sorted(m_held.begin(), m_held.end(), byLine))
        std::stable_sort(m_held.begin(), m_held.end(), byLine);
    auto end = m_held.begin();
    for (; end != m_held.end() && end->entry.lineNumber <= lineNumber; ++end) {
        if (m_rejectsFile)
            writeReject(end->entry.lineNumber, end->text);
        if (!m_log)
            continue;
        if (m_log->rejected.size() < LogResult::kRejectedLimit)
            m_log->rejected.push_back(std::move(end->entry));
        else
            ++m_log->rejectedLeftOut;
    }
    m_held.erase(m_held.begin(), end);
}

void CommandObserver::writeReject(qint64 lineNumber, const std::string& text)
{
    // A line with several refused records is written once.
    if (lineNumber == m_lastRejectLine || m_rejectsFailed)
        return;
    m_lastRejectLine = lineNumber;
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text).push_back('\n');
    if (!m_rejectsFile->write(line.data(), line.size()))
        m_rejectsFailed = true;
}

void CommandObserver::aboutToCommit()
{
    // After a crash the committed lines are not read again: their rejected
    // lines must have left this process before the commit does.
    if (m_settings.syncRejects && m_rejectsFile && !m_rejectsFailed && !m_rejectsFile->flush())
        m_rejectsFailed = true;
}

void CommandObserver::linesCommitted()
{
    // The sync follows the commit, while the flush in aboutToCommit() precedes it. The callback
    // below runs even when the sync fails.
    if (m_settings.syncRejects && m_rejectsFile && !m_rejectsFailed && !m_rejectsFile->sync())
        m_rejectsFailed = true;
    if (m_settings.committed)
        m_settings.committed();
}

void CommandObserver::endLog()
{
    // The largest line number releases everything held. This must come before m_log is cleared, or
    // the entries would miss the report.
    release(std::numeric_limits<qint64>::max());
    m_log = nullptr;
}

void CommandObserver::notice(const QString& text)
{
    // Kept for the run as a whole, where logNotice() adds to the current log's entry. Both are
    // written in a quiet run too.
    m_notices.append(text);
    clearProgress();
    writeLine(m_streams.err, QStringLiteral("logimport: warning: ") + text);
}

void CommandObserver::logNotice(const QString& text)
{
    if (m_log)
        m_log->notices.append(text);
    clearProgress();
    writeLine(m_streams.err, notePrefix() + text);
}

void CommandObserver::lineRead(const ReadPosition& position)
{
    ++m_linesRead;
    const qint64 bytesRead = position.bytesRead;
    const qint64 totalBytes = position.totalBytes;
    // Updated for every line, even when no progress is shown, because the report takes its figure
    // from here.
    if (m_log)
        m_log->bytesRead = bytesRead;
    const bool bar = m_streams.errIsTerminal;
    if (!bar && !m_settings.plainProgress)
        return;
    // A bar is redrawn at most ten times a second, so that drawing costs
    // nothing next to the import; a plain line goes out every interval.
    const qint64 interval = bar ? 100 : m_streams.progressInterval.count();
    if (m_sinceDraw.elapsed() < interval)
        return;
    m_sinceDraw.restart();
    const ProgressFigures figures{bytesRead, totalBytes, m_linesRead, m_records, elapsed()};
    if (bar) {
        const QByteArray text = progressBarText(figures).toLocal8Bit();
        // The carriage return goes back to the start of the line and the escape sequence erases
        // what a longer bar left behind. Without a line end, the next drawing overwrites this one.
        std::fprintf(m_streams.err, "\r%s\033[K", text.constData());
        std::fflush(m_streams.err);
        m_progressShown = true;
        return;
    }
    writeLine(m_streams.err, notePrefix() + progressLineText(figures));
    std::fflush(m_streams.err);
}

void CommandObserver::clearProgress()
{
    // The flag is set only after drawing on a terminal, so the erase sequence never ends up in a
    // redirected stream.
    if (!m_progressShown)
        return;
    std::fputs("\r\033[K", m_streams.err);
    m_progressShown = false;
}

}  // namespace att
