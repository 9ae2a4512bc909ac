#pragma once

#include <QString>

#include <cstdint>
#include <string_view>

namespace att {

// What an import run needs from whoever drives it: the window or the command
// line. Every call comes from the thread that runs the import.
class ImportObserver {
public:
    virtual ~ImportObserver() = default;

    virtual void clearMessages() = 0;
    // One line of the message list: a repeated or refused record, or an error.
    virtual void appendMessage(const QString& line) = 0;
    // 0 to 100. During the reading it cycles as a sign of activity; 100 at the end.
    virtual void setProgress(int value) = 0;
    virtual void setSummary(const QString& text) = 0;
    // True while the run works on the database (the wait cursor of the window).
    virtual void setBusy(bool busy) = 0;
    // Asked before each line and each record (a resumed run: before each line
    // only). True asks the run to stop at this point; what was stored so far
    // stays stored.
    virtual bool stopRequested() = 0;
    // How far the reading has come in bytes, after each line; for drivers that
    // show real progress. `totalBytes` is 0 when the size is unknown.
    virtual void reportPosition(qint64 bytesRead, qint64 totalBytes)
    {
        Q_UNUSED(bytesRead);
        Q_UNUSED(totalBytes);
    }
    // How many records of this log have reached the store so far (stored,
    // repeated or refused), after each batch; for rates on a progress display.
    virtual void recordsCounted(std::int64_t records) { Q_UNUSED(records); }
    // A resumed run tells why it reads a log from its beginning or goes on to
    // another file: a new log, a rotation, a truncation.
    virtual void logNotice(const QString& text) { Q_UNUSED(text); }
    // The database refused a record; its message line has been appended. Tells
    // the log line it came from, that line's text as read (without its line
    // end; valid during the call only) and the database's reason. A line with
    // several refused records is told once for each. Refusals come in log
    // order, but only when their records reach the store: later lines may
    // have been read, and told malformed, before.
    virtual void recordRefused(qint64 lineNumber, std::string_view lineText, const QString& reason)
    {
        Q_UNUSED(lineNumber);
        Q_UNUSED(lineText);
        Q_UNUSED(reason);
    }
    // A packet line was dropped: a token is not hexadecimal, or the line is
    // too long to be one. `text` is the line as read, without its line end
    // (valid during the call only); for a line too long, only its start.
    virtual void lineMalformed(qint64 lineNumber, std::string_view text)
    {
        Q_UNUSED(lineNumber);
        Q_UNUSED(text);
    }
    // Advice about the database that does not stop the run (a missing index
    // that makes imports slow); at most once per run.
    virtual void notice(const QString& text) { Q_UNUSED(text); }
    // Every record of the log lines up to `lineNumber` has reached the store:
    // each of their refusals has been told, and none will come for them. Line
    // numbers start again in each file a resumed run goes on to; before the
    // first line of another file every line so far is settled, told with the
    // largest qint64.
    virtual void linesSettled(qint64 lineNumber) { Q_UNUSED(lineNumber); }
    // A commit may follow, which makes the records of the settled lines
    // durable: what the observer keeps about them for later must be safe
    // before the commit is.
    virtual void aboutToCommit() {}
    // A commit has made the records of the settled lines durable (a resumed
    // run: with the checkpoint after them). A failed commit is not told.
    virtual void linesCommitted() {}
    // Record `recordIndex` (0-based) of the packet at log line `lineNumber` was
    // cut off by the end of the line and was not read.
    virtual void recordCutOff(qint64 lineNumber, int recordIndex)
    {
        Q_UNUSED(lineNumber);
        Q_UNUSED(recordIndex);
    }
};

}  // namespace att
