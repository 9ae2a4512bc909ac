#pragma once

#include "cli/commandobserver.h"
#include "cli/commandoutputs.h"
#include "cli/importreport.h"
#include "cli/logimportcommand.h"
#include "cli/logimportoptions.h"

#include <QElapsedTimer>
#include <QString>

#include <atomic>
#include <cstdio>
#include <optional>

namespace att {

class ImportRun;

// One import run of the command line: its outputs, its logs and its report.
// `options`, `stopRequested` and the streams' files must outlive it.
class ImportCommand {
public:
    ImportCommand(const LogImportOptions& options, const CommandStreams& streams,
                  const std::atomic<bool>& stopRequested);

    // Creates the tables when asked to and imports the logs over one
    // connection; the exit code. `settingProblem`: why the Att.ini setting
    // gives no connection string, which fails the run as a connection would.
    int run(const QString& connectionString, const QString& settingProblem);

private:
    // Imports the logs over one connection; the exit code.
    int importLogs(const QString& connectionString);
    CommandObserver::Settings observerSettings();
    // Connects and prepares the tables; the exit code when no log can follow.
    std::optional<int> startRun(ImportRun& run, const CommandObserver& observer, const QString& connectionString);
    // Imports each log in turn until one ends the run; the exit code.
    int importEachLog(ImportRun& run, CommandObserver& observer);
    // Shows how one log went; false when the run cannot go on to the next log.
    bool showLog(const LogResult& log, const CommandObserver& observer);
    // Commits the rejects file and the report; the final exit code.
    int finish(int exitCode);
    // A follower's report while it runs, after a commit, at most every
    // --report-interval, of the log being imported.
    void writeLiveReport();
    void fail(const QString& message) { writeLine(m_streams.err, QStringLiteral("logimport: ") + message); }

    const LogImportOptions& m_options;
    CommandStreams m_streams;
    std::FILE* m_reportOut;  // standard output, for --report -
    const std::atomic<bool>& m_stopRequested;
    ImportReport m_report;
    CommandOutputs m_outputs;
    // While a log is imported, for the live report.
    const ImportRun* m_running = nullptr;
    CommandObserver* m_observing = nullptr;
    const LogResult* m_current = nullptr;
    QElapsedTimer m_sinceLiveReport;  // invalid until the first live report
    bool m_liveReportFailed = false;  // told once
};

}  // namespace att
