#include "cli/commandobserver.h"

#include "import/logline.h"
#include "import/logreader.h"

#include <QIODevice>

#include <algorithm>

namespace att {

void writeLine(std::FILE* stream, const QString& text)
{
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stream);
    std::fputc('\n', stream);
}

CommandObserver::CommandObserver(const CommandStreams& streams, Settings settings,
                                 const std::atomic<bool>& stopRequested, QIODevice* rejectsFile)
    : m_streams(streams), m_settings(settings), m_stopRequested(stopRequested), m_rejectsFile(rejectsFile)
{
}

void CommandObserver::beginLog(LogResult* log, const QString& label)
{
    m_log = log;
    m_label = label;
    m_summary.clear();
    m_lastMessage.clear();
    m_rejectedLines.clear();
    m_linesRead = 0;
    m_sinceDraw.start();
}

QString CommandObserver::notePrefix() const
{
    return m_label.isEmpty() ? QStringLiteral("logimport: ") : QStringLiteral("logimport: %1: ").arg(m_label);
}

void CommandObserver::appendMessage(const QString& line)
{
    m_lastMessage = line;
    if (m_settings.quiet)
        return;
    clearProgress();
    writeLine(m_streams.out, line);
}

void CommandObserver::recordRefused(qint64 lineNumber, std::string_view lineText, const QString& reason)
{
    if (!m_settings.quiet) {
        clearProgress();
        writeLine(m_streams.err, notePrefix() + QStringLiteral("log line %1: record refused: %2").arg(lineNumber).arg(reason));
    }
    if (m_log) {
        RejectedLine& rejected =
            m_log->rejected.emplace_back(RejectedLine::Kind::Refused, lineNumber, lineText, reason);
        // The refusal follows its record's message line.
        rejected.message = m_lastMessage;
    }
    keepReject(lineNumber, lineText);
}

void CommandObserver::lineMalformed(qint64 lineNumber, std::string_view text)
{
    if (m_log) {
        const std::string why = malformedLineReason(text);
        const QString reason =
            why.empty() ? QStringLiteral("the line is longer than %1 bytes").arg(LogReader::kMaxLineLength)
                        : QString::fromLatin1(why.data(), static_cast<qsizetype>(why.size()));
        m_log->rejected.emplace_back(RejectedLine::Kind::Malformed, lineNumber, text, reason);
    }
    keepReject(lineNumber, text);
}

void CommandObserver::keepReject(qint64 lineNumber, std::string_view text)
{
    if (m_rejectsFile)
        m_rejectedLines.emplace_back(lineNumber, std::string(text));
}

void CommandObserver::endLog()
{
    const auto byLine = [](const auto& a, const auto& b) { return a.lineNumber < b.lineNumber; };
    if (m_log)
        std::stable_sort(m_log->rejected.begin(), m_log->rejected.end(), byLine);
    std::stable_sort(m_rejectedLines.begin(), m_rejectedLines.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    qint64 lastLine = 0;
    for (const auto& [lineNumber, text] : m_rejectedLines) {
        // A line with several refused records is written once.
        if (lineNumber == lastLine)
            continue;
        lastLine = lineNumber;
        // A failed write shows when the file is committed at the end.
        m_rejectsFile->write(text.data(), static_cast<qint64>(text.size()));
        m_rejectsFile->write("\n", 1);
    }
    m_rejectedLines.clear();
    m_log = nullptr;
}

void CommandObserver::recordCutOff(qint64 lineNumber, int recordIndex)
{
    if (m_settings.quiet)
        return;
    clearProgress();
    writeLine(m_streams.err, notePrefix() + QStringLiteral("log line %1: record %2 is cut off by the end of the "
                                                           "line; not read")
                                                .arg(lineNumber)
                                                .arg(recordIndex + 1));
}

void CommandObserver::notice(const QString& text)
{
    clearProgress();
    writeLine(m_streams.err, QStringLiteral("logimport: warning: ") + text);
}

void CommandObserver::logNotice(const QString& text)
{
    clearProgress();
    writeLine(m_streams.err, notePrefix() + text);
}

void CommandObserver::reportPosition(qint64 bytesRead, qint64 totalBytes)
{
    ++m_linesRead;
    if (m_log)
        m_log->bytesRead = bytesRead;
    if (m_streams.errIsTerminal) {
        if (totalBytes <= 0 || m_sinceDraw.elapsed() < 100)
            return;
        m_sinceDraw.restart();
        // A log that grows while it is read (or is followed) outgrows the size it had.
        const int percent = static_cast<int>(std::min<qint64>(100, bytesRead * 100 / totalBytes));
        constexpr int kWidth = 40;
        const int filled = percent * kWidth / 100;
        std::fprintf(m_streams.err, "\r[%s%s] %3d%%", QByteArray(filled, '#').constData(),
                     QByteArray(kWidth - filled, '.').constData(), percent);
        std::fflush(m_streams.err);
        m_progressShown = true;
        return;
    }
    if (!m_settings.plainProgress || m_sinceDraw.elapsed() < m_streams.progressInterval.count())
        return;
    m_sinceDraw.restart();
    QString line = notePrefix() + QStringLiteral("progress: %1 lines, %2").arg(m_linesRead).arg(bytesRead);
    if (totalBytes > 0)
        line += QStringLiteral(" of %1 bytes (%2%)").arg(totalBytes).arg(bytesRead * 100 / totalBytes);
    else
        line += QStringLiteral(" bytes");
    writeLine(m_streams.err, line);
    std::fflush(m_streams.err);
}

void CommandObserver::clearProgress()
{
    if (!m_progressShown)
        return;
    std::fputs("\r\033[K", m_streams.err);
    m_progressShown = false;
}

}  // namespace att
