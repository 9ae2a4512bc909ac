/*
 * Carries out one import command: opens the outputs, creates the tables if asked, imports the logs
 * in order and reduces the results to one exit code. Once the outputs are open, run() leaves
 * through finish(), which completes the rejects file, then the report, then the metrics. m_report
 * gathers the results along the way. While following, a callback after commits writes snapshots of
 * it, using pointers that are set only while the logs are being imported. Exit codes of several
 * steps are merged through worstExitCode() instead of overwriting each other.
 */
#include "cli/importcommand.h"

#include "cli/connectionchoice.h"
#include "cli/progressdisplay.h"
#include "import/importrun.h"
#include "import/outcometext.h"
#include "store/attendancestore.h"
#include "store/connectiontarget.h"

#include <QFileInfo>

namespace att {

namespace {

void writeCounts(std::FILE* err, const RunReport& report, std::chrono::milliseconds elapsed)
{
    for (const ByteRange& range : report.rangesRead)
        writeLine(err, QStringLiteral("Bytes read: %1 to %2").arg(range.from).arg(range.to));
    writeLine(err, QStringLiteral("Lines read: %1").arg(report.linesRead));
    writeLine(err, QStringLiteral("Packet lines: %1").arg(report.packetLines));
    writeLine(err, QStringLiteral("Malformed packet lines dropped: %1").arg(report.malformedLines));
    writeLine(err, QStringLiteral("Records repeated: %1").arg(report.repeatCount));
    writeLine(err, QStringLiteral("Records refused: %1").arg(report.refusedCount));
    if (report.cutOffRecords > 0)
        writeLine(err, QStringLiteral("Records cut off by the end of their line: %1").arg(report.cutOffRecords));
    // Multiplying before dividing keeps the precision of a whole-number rate: 4500 records in 1500
    // ms give 4500000 / 1500 = 3000. An elapsed time of zero gives 0 instead of a division by
    // zero.
    const qint64 perSecond = elapsed.count() > 0 ? report.recordCount * qint64{1000} / elapsed.count() : 0;
    writeLine(err, QStringLiteral("Elapsed: %1, %2 records per second").arg(elapsedText(elapsed)).arg(perSecond));
}

int logExitCode(const RunReport& run, bool following)
{
    // Bytes never read: whatever else went well, the log is not complete.
    if (!run.gaps.empty() && run.outcome != RunOutcome::Failed && run.outcome != RunOutcome::ConnectionFailed)
        return kExitLogGap;
    switch (run.outcome) {
    case RunOutcome::Completed: return run.refusedCount > 0 ? kExitRecordsRefused : kExitCompleted;
    // Following ends only when asked to: that is its normal end.
    case RunOutcome::Stopped:
        if (following)
            return run.refusedCount > 0 ? kExitRecordsRefused : kExitCompleted;
        return kExitInterrupted;
    case RunOutcome::ConnectionFailed: return kExitConnectionFailed;
    case RunOutcome::Failed: return kExitRunFailed;
    }
    // Reached only by a value outside the enumeration.
    return kExitRunFailed;
}

}  // namespace

ImportCommand::ImportCommand(const LogImportOptions& options, const CommandStreams& streams,
                             const std::atomic<bool>& stopRequested)
    : m_options(options), m_streams(streams), m_reportOut(streams.out), m_stopRequested(stopRequested)
{
    // Standard output is the report's alone: what it would show goes to
    // standard error, so that a script reads the report as it is.
    if (options.reportPath == u"-") {
        // m_reportOut was initialised from the caller's stream and still names the real standard
        // output. outIsTerminal is set whatever standard error is, because it turns on the
        // escaping of control characters for lines written to `out`.
        m_streams.out = streams.err;
        m_streams.outIsTerminal = true;
    }
    m_report.version = logImportVersion();
    m_report.started = QDateTime::currentDateTime();
    m_report.dryRun = options.dryRun;
    m_report.maxMalformed = options.maxMalformed;
    for (const QString& path : options.logs) {
        // Every log gets its entry up front, so the report also lists those the run never reaches.
        // importEachLog() hands out pointers to these entries, so the list must not grow while
        // logs are imported.
        LogResult& log = m_report.logs.emplace_back();
        log.path = path;
    }
}

int ImportCommand::run(const QString& connectionString, const QString& settingProblem)
{
    // The one way out that skips finish(): no output is completed when one of them cannot be
    // opened.
    if (!m_outputs.open(m_options, connectionString, m_reportOut, m_streams))
        return kExitUsage;
    // Checked only after the outputs are open, so that the report and metrics can still tell of
    // the failure.
    if (!settingProblem.isEmpty()) {
        writeConnectionFailure(m_streams, QString(), settingProblem);
        m_report.failure = QStringLiteral("the database connection failed: ") + settingProblem;
        return finish(kExitConnectionFailed);
    }
    // What is tried, also when it fails: a database file that is missing is
    // still named.
    ConnectionTarget target;
    // An existing database is looked for first; the second try accepts a database file that does
    // not exist yet.
    if (resolveConnection(connectionString, &target).ok() ||
        resolveConnection(connectionString, &target, DatabaseFile::MayBeCreated).ok())
        m_report.database = databaseDescription(target);

    if (m_options.createSchema) {
        if (StoreError error = AttendanceStore::createSchema(connectionString); !error.ok()) {
            m_report.failure = QStringLiteral("cannot create the tables: ") + error.message();
            fail(m_report.failure);
            return finish(error.kind() == StoreError::Kind::ConnectionFailed ? kExitConnectionFailed : kExitRunFailed);
        }
        if (!m_options.quiet)
            writeLine(m_streams.err, QStringLiteral("Created the attendance tables."));
    }
    // Without logs the run may have been for the tables alone; the outputs are still completed.
    if (m_report.logs.empty())
        return finish(kExitCompleted);
    return finish(importLogs(connectionString));
}

int ImportCommand::importLogs(const QString& connectionString)
{
    AttendanceStore store;
    store.setDryRun(m_options.dryRun);
    CommandObserver observer(m_streams, observerSettings(), m_stopRequested, m_outputs.rejectsFile());
    // Declared after the store and the observer it is given, and therefore destroyed before them.
    ImportRun run(store, observer);
    // Following takes precedence when both options are set.
    run.setReadMode(m_options.follow ? ReadMode::Follow : m_options.resume ? ReadMode::Resume : ReadMode::WholeFile);
    run.setRotatedDirs(m_options.rotatedDirs);

    if (const std::optional<int> ended = startRun(run, observer, connectionString))
        return *ended;
    // Both point to locals of this function, so they are cleared again before it returns;
    // writeLiveReport() does nothing while they are null.
    m_running = &run;
    m_observing = &observer;
    const int exitCode = importEachLog(run, observer);
    m_running = nullptr;
    m_observing = nullptr;
    // Read again after the logs, since notices may have been added after startRun() took its copy.
    m_report.notices = observer.notices();
    return exitCode;
}

CommandObserver::Settings ImportCommand::observerSettings()
{
    CommandObserver::Settings settings;
    settings.quiet = m_options.quiet;
    settings.plainProgress = m_options.progress;
    // The same condition under which CommandOutputs::open() appends to the rejects file instead of
    // replacing it.
    settings.syncRejects = m_options.resume && !m_options.dryRun;
    // A report on standard output cannot be replaced by a newer one, so it is written only once,
    // at the end.
    const bool reportFile = m_outputs.reportFile() && m_options.reportPath != u"-";
    if (m_options.follow && (reportFile || m_outputs.metricsFile()))
        settings.committed = [this] { writeLiveReport(); };
    return settings;
}

std::optional<int> ImportCommand::startRun(ImportRun& run, const CommandObserver& observer,
                                           const QString& connectionString)
{
    // An empty result lets importLogs() go on to the logs; a value is the exit code with which the
    // run ends before any log is read.
    const RunReport opened = run.start(connectionString);
    m_report.notices = observer.notices();
    switch (opened.outcome) {
    case RunOutcome::Completed:
        return std::nullopt;
    case RunOutcome::ConnectionFailed:
        writeConnectionFailure(m_streams, connectionString, opened.error);
        m_report.failure = QStringLiteral("the database connection failed: ") + opened.error;
        return kExitConnectionFailed;
    case RunOutcome::Failed:
        fail(opened.error);
        m_report.failure = opened.error;
        return kExitRunFailed;
    case RunOutcome::Stopped:
        // A stop while the database was waited for: nothing was read.
        if (!m_options.follow) {
            writeLine(m_streams.err, QStringLiteral("Interrupted: the records stored so far are kept."));
            m_report.interrupted = true;
        }
        return logExitCode(opened, m_options.follow);
    }
    return kExitRunFailed;
}

int ImportCommand::importEachLog(ImportRun& run, CommandObserver& observer)
{
    int exitCode = kExitCompleted;
    qint64 malformedLines = 0;
    const bool several = m_report.logs.size() > 1;
    for (LogResult& log : m_report.logs) {
        const QFileInfo info(log.path);
        // Only a regular file has a size worth reporting; for standard input or a pipe log.size
        // keeps its initial value.
        if (log.path != u"-" && info.isFile())
            log.size = info.size();
        observer.beginLog(&log, several ? log.path : QString());
        // Set just around importLog(), so that a commit during it finds the log to show as
        // running.
        m_current = &log;
        log.run = run.importLog(log.path);
        m_current = nullptr;
        // Releases the rejected lines still held into this log's entry, so it must come before the
        // entry is shown or the next log begins.
        observer.endLog();
        log.state = LogResult::State::Imported;
        log.exitCode = logExitCode(log.run, m_options.follow);
        exitCode = worstExitCode(exitCode, log.exitCode);
        malformedLines += log.run.malformedLines;
        observer.clearProgress();
        if (observer.rejectsFailed()) {
            // The run was stopped for it: what was read is committed, and the
            // failure is told when the file is finished.
            writeLine(m_streams.out, summaryText(log.run.recordCount, log.run.successCount), m_streams.outIsTerminal);
            // log.exitCode was set from the import's outcome alone, which does not tell that the
            // rejects file failed.
            log.exitCode = worstExitCode(log.exitCode, kExitRunFailed);
            exitCode = worstExitCode(exitCode, kExitRunFailed);
            break;
        }
        // Logs after a break keep the state they were created with and are not read.
        if (!showLog(log, observer))
            break;
    }
    // The limit applies to the sum over the logs and is checked only after them, so it changes the
    // exit code without stopping the import. With a limit of 10, two logs with 6 malformed lines
    // each make 12 and exceed it; exactly 10 would pass.
    if (m_options.maxMalformed && malformedLines > *m_options.maxMalformed) {
        fail(QStringLiteral("%1 malformed packet lines, more than --max-malformed %2 allows")
                 .arg(malformedLines)
                 .arg(*m_options.maxMalformed));
        exitCode = worstExitCode(exitCode, kExitRecordsRefused);
    }
    return exitCode;
}

// Tells one finished log and returns whether the next one should be read. The summary line is
// written even in a quiet run.
bool ImportCommand::showLog(const LogResult& log, const CommandObserver& observer)
{
    const RunReport& run = log.run;
    writeLine(m_streams.out, summaryText(run.recordCount, run.successCount), m_streams.outIsTerminal);
    std::fflush(m_streams.out);
    if (run.outcome == RunOutcome::Failed) {
        // The records of the batch that was rolled back, which the next run
        // reads again, on the failure's one line.
        fail(run.notCommitted > 0 ? QStringLiteral("%1 (records not committed: %2)").arg(run.error).arg(run.notCommitted)
                                  : run.error);
        // Only this log failed, so the next ones still get their turn; its exit code already
        // carries the failure.
        if (run.logFailed)
            return true;
        // The database failed: the next logs would fail the same way.
        m_report.failure = run.error;
        return false;
    }
    if (!m_options.quiet) {
        if (m_report.logs.size() > 1)
            writeLine(m_streams.err, QStringLiteral("Log %1:").arg(log.path));
        writeCounts(m_streams.err, run, observer.elapsed());
    }
    // A stop ends the whole run in either mode, but only outside following does it count as an
    // interruption in the report.
    if (run.outcome == RunOutcome::Stopped && m_options.follow) {
        if (!m_options.quiet)
            writeLine(m_streams.err, QStringLiteral("Stopped following: every line read is committed."));
        return false;
    }
    if (run.outcome == RunOutcome::Stopped) {
        writeLine(m_streams.err, QStringLiteral("Interrupted: the records stored so far are kept."));
        m_report.interrupted = true;
        return false;
    }
    return true;
}

void ImportCommand::writeLiveReport()
{
    if (!m_current || !m_running || !m_observing)
        return;
    const auto interval = std::chrono::duration_cast<std::chrono::milliseconds>(m_options.reportInterval);
    // The timer is not valid before the first call, so the first commit writes at once. A commit
    // within the interval is skipped without a later catch-up; the next commit after it, or
    // finish(), brings the files up to date.
    if (m_sinceLiveReport.isValid() && m_sinceLiveReport.elapsed() < interval.count())
        return;
    m_sinceLiveReport.start();
    // Changes go into a copy, so the running marks never reach the final report.
    ImportReport live = m_report;
    live.running = true;
    live.notices = m_observing->notices();
    for (LogResult& entry : live.logs) {
        if (entry.path != m_current->path)
            continue;
        entry = *m_current;
        entry.state = LogResult::State::Imported;
        entry.running = true;
        // The entry's own `run` is assigned only when importLog() returns; until then the figures
        // have to come from the run itself.
        entry.run = m_running->progress();
    }
    const bool reportFile = m_outputs.reportFile() && m_options.reportPath != u"-";
    const struct {
        const QString& path;
        const char* what;
        QByteArray content;
    } outputs[] = {
        {m_options.reportPath, "report", reportFile ? reportJson(live) : QByteArray()},
        {m_options.metricsPath, "metrics", m_outputs.metricsFile() ? metricsText(live) : QByteArray()},
    };
    for (const auto& output : outputs) {
        QString error;
        // Empty content marks an output that is not wanted. The rewrite is tried before
        // m_liveReportFailed is looked at, so after a failure later attempts still go on and only
        // the warning is not repeated.
        if (output.content.isEmpty() || m_outputs.rewrite(output.path, output.content, &error) || m_liveReportFailed)
            continue;
        m_liveReportFailed = true;
        m_observing->clearProgress();
        writeLine(m_streams.err, QStringLiteral("logimport: warning: cannot write the %1 file %2 while following: %3")
                                     .arg(QLatin1String(output.what), output.path, error));
    }
}

int ImportCommand::finish(int exitCode)
{
    std::fflush(m_streams.out);
    if (m_options.dryRun && !m_options.quiet)
        writeLine(m_streams.err, QStringLiteral("Dry run: nothing was written to the database."));
    // The rejects file comes first, so that its failure still gets into the report and the
    // metrics.
    if (m_outputs.rejectsFile() && !m_outputs.rejectsFile()->commit()) {
        // A rejects file that lacks a line is not put in place of the last one.
        const QString message =
            QStringLiteral("cannot write the rejects file %1: %2").arg(m_options.rejectsPath, m_outputs.rejectsFile()->errorString());
        fail(message);
        // An earlier failure is kept, being what ended the import.
        if (m_report.failure.isEmpty())
            m_report.failure = message;
        exitCode = worstExitCode(exitCode, kExitRunFailed);
    }
    m_report.ended = QDateTime::currentDateTime();
    if (OutputFile* reportFile = m_outputs.reportFile()) {
        // Holds what is known so far: a failure to write the report itself can only show in the
        // metrics and the returned code.
        m_report.exitCode = exitCode;
        // The report may go to the same descriptor as this stream, so buffered text has to leave
        // first to keep the order.
        std::fflush(m_reportOut);
        reportFile->write(reportJson(m_report));
        if (!reportFile->commit()) {
            fail(QStringLiteral("cannot write the report file %1: %2")
                     .arg(m_options.reportPath, reportFile->errorString()));
            exitCode = worstExitCode(exitCode, kExitRunFailed);
        }
    }
    if (OutputFile* metricsFile = m_outputs.metricsFile()) {
        // Set again because writing the report may have changed the code. A failure of the metrics
        // file below reaches only the returned code.
        m_report.exitCode = exitCode;
        metricsFile->write(metricsText(m_report));
        if (!metricsFile->commit()) {
            fail(QStringLiteral("cannot write the metrics file %1: %2")
                     .arg(m_options.metricsPath, metricsFile->errorString()));
            exitCode = worstExitCode(exitCode, kExitRunFailed);
        }
    }
    return exitCode;
}

}  // namespace att
