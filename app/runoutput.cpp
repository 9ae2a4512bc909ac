/*
 * Merges the callbacks of an import run into one pending batch, m_output. Messages add up in it,
 * while a later progress or summary overwrites an earlier one. take() hands the batch over and
 * leaves an empty one, in which an unset value means no change.
 */
#include "app/runoutput.h"

#include "app/linestore.h"
#include "import/importrun.h"
#include "import/outcometext.h"

#include <utility>

namespace att {

namespace {

// The gauge cycles through 0..99 while a log is read: a sign of activity, not
// of how much is left.
constexpr int kGaugeCycle = 100;
constexpr int kGaugeFull = 100;

}  // namespace

RunOutput RunOutputGatherer::take()
{
    return std::exchange(m_output, RunOutput());
}

void RunOutputGatherer::logStarted()
{
    // Lines not yet taken belong to the log before and are dropped with it.
    m_output.cleared = true;
    m_output.lines.resize(0);
    m_output.lineCount = 0;
    m_output.summary = QString();
    m_output.progress = 0;
    m_linesWithText = 0;
    gathered();
}

void RunOutputGatherer::recordOutcome(const RecordOutcome& outcome)
{
    const QString message = outcomeMessage(outcome);
    if (message.isEmpty())
        return;
    if (m_output.lineCount > 0)
        m_output.lines += '\n';
    ++m_output.lineCount;
    LineStore::appendUtf8Lines(m_output.lines, message);
    gathered();
}

void RunOutputGatherer::lineRead(const ReadPosition& position)
{
    // A blank line moves nothing.
    if (position.linesWithText == m_linesWithText)
        return;
    m_linesWithText = position.linesWithText;
    // After 250 lines with text the gauge reads 50.
    m_output.progress = static_cast<int>(m_linesWithText % kGaugeCycle);
    gathered();
}

void RunOutputGatherer::logEnded(const RunReport& report)
{
    // A run that ended otherwise leaves the gauge where it was, but still gets its summary.
    if (report.outcome == RunOutcome::Completed)
        m_output.progress = kGaugeFull;
    m_output.summary = summaryText(report.recordCount, report.successCount);
}

}  // namespace att
