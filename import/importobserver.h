#pragma once

#include "store/attendancerecord.h"

#include <QString>

#include <cstdint>
#include <string_view>

namespace att {

struct RunReport;

// What became of one record of a packet line.
struct RecordOutcome {
    enum class Kind : std::uint8_t {
        Stored,   // handed to the store and written; durable with the next commit
        Repeat,   // the database already held it
        Refused,  // the database refused it, for `reason`
        CutOff,   // the end of its line cut it off: not read
    };

    Kind kind = Kind::Stored;
    std::int64_t lineNumber = 0;  // the log line it came from
    // That line as read, without its line end; valid during the call only.
    std::string_view lineText;
    // The record as it went to the store; null for CutOff.
    const AttendanceRecord* record = nullptr;
    int recordIndex = 0;  // CutOff: its place in the packet, from 0
    QString reason;       // Refused: the database's reason
};

// A packet line that was dropped: a token is not hexadecimal, or the line is
// too long to be one.
struct DroppedLine {
    std::int64_t lineNumber = 0;
    // The line as read, without its line end (valid during the call only);
    // for a line too long, only its start.
    std::string_view text;
    QString reason;  // what is wrong with it, for the person fixing it
};

// How far the reading of a log has come, after a line.
struct ReadPosition {
    std::int64_t bytesRead = 0;   // of the file, up to the end of the line
    std::int64_t totalBytes = 0;  // the file's size; 0 when unknown
    // Lines read so far that hold more than blanks: packet lines, dropped
    // lines and other text. A sign of activity for drivers that show no bytes.
    std::int64_t linesWithText = 0;
};

// What an import run tells whoever drives it: the window or the command line.
// The run tells what happened; each driver decides how to show it. Every call
// comes from the thread that runs the import.
class ImportObserver {
public:
    virtual ~ImportObserver() = default;

    // --- Outcomes ---------------------------------------------------------

    // One record's outcome. Stored, repeated and refused records are told in
    // log order when they reach the store: later lines may have been read,
    // and told dropped or cut off, before. A cut-off record is told when its
    // line is read.
    virtual void recordOutcome(const RecordOutcome& outcome) = 0;
    virtual void lineDropped(const DroppedLine& line) { Q_UNUSED(line); }
    // Every record of the log lines up to `lineNumber` has reached the store:
    // each of their outcomes has been told, and none will come for them. Line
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

    // --- Progress ---------------------------------------------------------

    // A log's import begins: what was told of the one before is over. Not
    // told when the run cannot start (no connection, unusable tables).
    virtual void logStarted() {}
    // After each line read.
    virtual void lineRead(const ReadPosition& position) { Q_UNUSED(position); }
    // How many records of this log have reached the store so far (stored,
    // repeated or refused), after each batch; for rates on a progress display.
    virtual void recordsCounted(std::int64_t records) { Q_UNUSED(records); }
    // The log's import has ended: `report` is what importLog() returns.
    virtual void logEnded(const RunReport& report) { Q_UNUSED(report); }

    // --- Notices ----------------------------------------------------------

    // Advice about the database that does not stop the run (a missing index
    // that makes imports slow); at most once per run.
    virtual void notice(const QString& text) { Q_UNUSED(text); }
    // A resumed run tells why it reads a log from its beginning or goes on to
    // another file: a new log, a rotation, a truncation, bytes never read.
    virtual void logNotice(const QString& text) { Q_UNUSED(text); }

    // --- Stop -------------------------------------------------------------

    // Asked before each line and each record (a resumed run: before each line
    // only). True asks the run to stop at this point; what was stored so far
    // stays stored.
    virtual bool stopRequested() = 0;
};

}  // namespace att
