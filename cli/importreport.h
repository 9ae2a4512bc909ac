#pragma once

#include "import/importrun.h"
#include "store/connectiontarget.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <optional>
#include <string_view>
#include <vector>

namespace att {

// The report of an unattended run (--report): what was imported from which log
// into which database, and how it ended. Filled in by the command as the run
// goes; written once at its end.

// A log line that did not go in whole: a malformed packet line, or a line
// holding a record the database refused (one entry for each refused record).
struct RejectedLine {
    // The report keeps this much of a line's text.
    static constexpr qsizetype kTextLimit = 512;

    enum class Kind { Refused, Malformed };
    Kind kind = Kind::Malformed;
    qint64 lineNumber = 0;
    QByteArray text;     // the line's first kTextLimit bytes at most
    qint64 textBytes = 0;  // the line's whole length
    QString reason;
    QString message;  // Refused: the message line the record got on standard output

    RejectedLine(Kind kind, qint64 lineNumber, std::string_view lineText, QString reason);
};

// What became of one log of the run.
struct LogResult {
    enum class State {
        NotStarted,  // an earlier failure or a stop ended the run first
        Imported,    // `run` tells how it went
    };

    QString path;               // as given; "-" for standard input
    std::optional<qint64> size;  // for a regular file
    qint64 bytesRead = 0;        // from the start to the end of the last line imported
    State state = State::NotStarted;
    bool running = false;  // still being imported: a live report's last log
    RunReport run;
    int exitCode = 0;  // what this log alone would make the program answer
    // The report keeps this many rejected lines of a log; a log may hold
    // millions, the rejects file has them all.
    static constexpr std::size_t kRejectedLimit = 1000;
    std::vector<RejectedLine> rejected;  // in log order, kRejectedLimit at most
    qint64 rejectedLeftOut = 0;          // the entries past kRejectedLimit
    // Why it was read from its beginning or from another file (a rotation,
    // a truncation, a new log), as told on standard error.
    QStringList notices;
};

struct ImportReport {
    // The report's own format, raised when a field changes meaning or goes;
    // a new field does not raise it. docs/report.schema.json describes it.
    static constexpr int kReportVersion = 1;

    QString version;
    QDateTime started;
    QDateTime ended;
    bool dryRun = false;
    std::optional<qint64> maxMalformed;
    QJsonObject database;  // databaseDescription()
    std::vector<LogResult> logs;
    // A failure of the run as a whole (connection, tables, database), not of one log.
    QString failure;
    bool interrupted = false;
    int exitCode = 0;
    // A report written while the run goes on (a follower's): outcome
    // "running", no end time and no exit code yet.
    bool running = false;
    // Warnings about the database, as told on standard error.
    QStringList notices;
};

// Engine and file, or host, port and database name; never the user, password
// or connection string. Empty when the connection string did not resolve.
QJsonObject databaseDescription(const ConnectionTarget& target);

// The report as a JSON document.
QByteArray reportJson(const ImportReport& report);

// The report's counters in the Prometheus text format (version 0.0.4), for
// node exporter's textfile collector: records by result, lines, logs, whether
// the run is still going, its exit code when it has one, and the times.
QByteArray metricsText(const ImportReport& report);

}  // namespace att
