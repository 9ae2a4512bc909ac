#include "cli/logimportcommand.h"

#include "cli/commandobserver.h"
#include "cli/importreport.h"
#include "cli/logimportoptions.h"
#include "cli/outputfile.h"
#include "cli/progressdisplay.h"
#include "import/importrun.h"
#include "settings/connectionsetting.h"
#include "settings/settingfile.h"
#include "store/attendancestore.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <memory>

namespace att {

namespace {

int severity(int exitCode)
{
    switch (exitCode) {
    case kExitCompleted: return 0;
    case kExitRecordsRefused: return 1;
    case kExitInterrupted: return 2;
    case kExitLogGap: return 3;
    case kExitRunFailed: return 4;
    case kExitConnectionFailed: return 5;
    default: return 6;  // usage: nothing ran
    }
}

int usageError(const CommandStreams& streams, const QString& message)
{
    writeLine(streams.err, QStringLiteral("logimport: ") + message);
    writeLine(streams.err, QStringLiteral("Try 'logimport --help' for more information."));
    return kExitUsage;
}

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
    const qint64 perSecond = elapsed.count() > 0 ? report.recordCount * qint64{1000} / elapsed.count() : 0;
    writeLine(err, QStringLiteral("Elapsed: %1, %2 records per second").arg(elapsedText(elapsed)).arg(perSecond));
}

// The first line of the file at `path`, so the password stays out of the
// process list. Only a regular file of a setting's size is read: a named pipe
// or a device would hold the program before the run could see a stop request.
bool readConnectionFile(const QString& path, QString* connectionString, QString* error)
{
    QByteArray text;
    QString why;
    if (readSettingFile(path, &text, &why) != SettingFileRead::Read) {
        *error = QStringLiteral("cannot read the connection file %1: %2").arg(path, why);
        return false;
    }
    constexpr qsizetype kLineBytes = 64 * 1024;
    const qsizetype lineEnd = text.indexOf('\n');
    const QByteArray firstLine = text.first(std::min(lineEnd < 0 ? text.size() : lineEnd + 1, kLineBytes));
    *connectionString = QString::fromLocal8Bit(firstLine).trimmed();
    if (connectionString->isEmpty()) {
        *error = QStringLiteral("the connection file %1 holds no connection string").arg(path);
        return false;
    }
    return true;
}

// The connection string in force, and where it was found.
struct ConnectionChoice {
    QString connectionString;
    QString source;   // for --show-connection: "--connection", "Att.ini (PATH)", ...
    QString problem;  // an Att.ini setting that gives no connection string; empty when none
};

bool findConnectionString(const LogImportOptions& options, const QString& appDir, ConnectionChoice* choice,
                          QString* error)
{
    if (options.connection) {
        choice->connectionString = *options.connection;
        choice->source = QStringLiteral("--connection");
        return true;
    }
    if (options.connectionFile) {
        choice->source = QStringLiteral("--connection-file %1").arg(*options.connectionFile);
        return readConnectionFile(*options.connectionFile, &choice->connectionString, error);
    }
    if (const QString fromEnvironment = qEnvironmentVariable("ATT_CONNECTION"); !fromEnvironment.isEmpty()) {
        choice->connectionString = fromEnvironment;
        choice->source = QStringLiteral("the environment variable ATT_CONNECTION");
        return true;
    }
    const ConnectionSetting setting = loadConnectionSetting(appDir);
    if (!setting.refused.isEmpty()) {
        *error = setting.refused;
        return false;
    }
    choice->connectionString = setting.connectionString;
    choice->source = setting.fromIni ? QStringLiteral("DBConnection in %1").arg(setting.iniPath)
                                     : QStringLiteral("the default (no DBConnection in %1)").arg(setting.iniPath);
    if (!setting.problem.isEmpty())
        choice->problem = QStringLiteral("%1: %2").arg(setting.iniPath, setting.problem);
    return true;
}

// --show-connection: what an import would connect to, from where, and whether
// it can; nothing is written (an SQLite file is opened read-only).
int showConnection(const ConnectionChoice& choice, const CommandStreams& streams)
{
    const QString masked = maskSecrets(choice.connectionString);
    writeLine(streams.out, QStringLiteral("Connection string: ") + masked, streams.outIsTerminal);
    writeLine(streams.out, QStringLiteral("From: ") + choice.source, streams.outIsTerminal);
    if (!choice.problem.isEmpty()) {
        writeLine(streams.err, QString::fromLatin1(kConnectionFailedText));
        writeLine(streams.err, QStringLiteral("Detail: ") + choice.problem);
        return kExitConnectionFailed;
    }
    ConnectionTarget target;
    if (resolveConnection(choice.connectionString, &target).ok())
        writeLine(streams.out, QStringLiteral("Database: ") + target.description, streams.outIsTerminal);
    AttendanceStore store;
    store.setDryRun(true);
    if (const StoreError error = store.Connect(choice.connectionString); !error.ok()) {
        writeLine(streams.err, QString::fromLatin1(kConnectionFailedText));
        writeLine(streams.err, QStringLiteral("Detail: ") + error.message());
        return error.kind() == StoreError::Kind::ConnectionFailed ? kExitConnectionFailed : kExitRunFailed;
    }
    store.Disconnect();
    writeLine(streams.out, QStringLiteral("Connected."), streams.outIsTerminal);
    return kExitCompleted;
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
    return kExitRunFailed;
}

QString absolutePath(const QString& path)
{
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

// The files no output may replace: the database (an SQLite file and the
// journal files beside it), every log of the run, and the connection file.
// `guardedPaths` gets the absolute paths of the database file and the logs,
// which a new output file must not take either (a database to create, a log
// still to come).
std::vector<GuardedFile> guardedFiles(const LogImportOptions& options, const QString& connectionString,
                                      std::vector<std::pair<QString, QString>>* guardedPaths)
{
    std::vector<GuardedFile> guarded;
    ConnectionTarget target;
    if (resolveConnection(connectionString, &target, DatabaseFile::MayBeCreated).ok() &&
        target.engine == Engine::Sqlite) {
        guardedPaths->emplace_back(absolutePath(target.databaseName), QStringLiteral("the database file"));
        const struct {
            const char* suffix;
            const char* what;
        } files[] = {{"", "the database file"},
                     {"-journal", "the database's journal"},
                     {"-wal", "the database's write-ahead log"},
                     {"-shm", "the database's shared-memory file"}};
        for (const auto& file : files) {
            FileIdentity identity;
            if (fileIdentity(target.databaseName + QLatin1String(file.suffix), &identity))
                guarded.push_back({QLatin1String(file.what), identity});
        }
    }
    for (const QString& log : options.logs) {
        if (log == u"-")
            continue;
        const QString what = QStringLiteral("a log of this run (%1)").arg(log);
        guardedPaths->emplace_back(absolutePath(log), what);
        FileIdentity identity;
        if (fileIdentity(log, &identity))
            guarded.push_back({what, identity});
    }
    FileIdentity identity;
    if (options.connectionFile && fileIdentity(*options.connectionFile, &identity))
        guarded.push_back({QStringLiteral("the connection file"), identity});
    return guarded;
}

// One import run of the command line: its outputs, its logs and its report.
class ImportCommand {
public:
    ImportCommand(const LogImportOptions& options, const CommandStreams& streams,
                  const std::atomic<bool>& stopRequested)
        : m_options(options), m_streams(streams), m_reportOut(streams.out), m_stopRequested(stopRequested)
    {
        // Standard output is the report's alone: what it would show goes to
        // standard error, so that a script reads the report as it is.
        if (options.reportPath == u"-") {
            m_streams.out = streams.err;
            m_streams.outIsTerminal = true;
        }
        m_report.version = logImportVersion();
        m_report.started = QDateTime::currentDateTime();
        m_report.dryRun = options.dryRun;
        m_report.maxMalformed = options.maxMalformed;
        for (const QString& path : options.logs) {
            LogResult& log = m_report.logs.emplace_back();
            log.path = path;
        }
    }

    // `settingProblem`: why the Att.ini setting gives no connection string,
    // which fails the run as a connection would.
    int run(const QString& connectionString, const QString& settingProblem);

private:
    bool openOutputs(const QString& connectionString);
    // Imports the logs over one connection; the exit code.
    int importLogs(const QString& connectionString);
    // Shows how one log went; false when the run cannot go on to the next log.
    bool showLog(const LogResult& log, const CommandObserver& observer);
    // Commits the rejects file and the report; the final exit code.
    int finish(int exitCode);
    // A follower's report while it runs, after a commit, at most every
    // --report-interval; `log` is being imported by `run`.
    void writeLiveReport(const ImportRun& run, const LogResult& log, CommandObserver& observer);
    void fail(const QString& message) { writeLine(m_streams.err, QStringLiteral("logimport: ") + message); }

    const LogImportOptions& m_options;
    CommandStreams m_streams;
    std::FILE* m_reportOut;  // standard output, for --report -
    const std::atomic<bool>& m_stopRequested;
    ImportReport m_report;
    std::unique_ptr<OutputFile> m_reportFile;
    std::unique_ptr<OutputFile> m_rejectsFile;
    std::unique_ptr<OutputFile> m_metricsFile;
    std::vector<GuardedFile> m_guarded;  // what no output may replace
    QElapsedTimer m_sinceLiveReport;      // invalid until the first live report
    bool m_liveReportFailed = false;      // told once
};

bool ImportCommand::openOutputs(const QString& connectionString)
{
    // Checked and opened before anything is read or written, so that a path
    // that cannot be written stops the run before it begins.
    std::vector<std::pair<QString, QString>> guardedPaths;
    m_guarded = guardedFiles(m_options, connectionString, &guardedPaths);
    const std::vector<GuardedFile>& guarded = m_guarded;
    // A resumed run's rejects file grows with each run and each commit: what
    // a commit stored has its rejected lines on the disk, and after a crash
    // the lines read again are added again. Any other run, and a dry run,
    // which commits nothing, replaces it whole.
    const bool appendRejects = m_options.resume && !m_options.dryRun;
    const OutputFile::Mode rejectsMode = appendRejects ? OutputFile::Mode::Append : OutputFile::Mode::Replace;
    const struct {
        const QString& path;
        std::unique_ptr<OutputFile>& file;
        const char* what;
        OutputFile::Mode mode;
    } outputs[] = {{m_options.reportPath, m_reportFile, "report", OutputFile::Mode::Replace},
                   {m_options.rejectsPath, m_rejectsFile, "rejects", rejectsMode},
                   {m_options.metricsPath, m_metricsFile, "metrics", OutputFile::Mode::Replace}};
    std::vector<OutputTarget> targets;
    for (const auto& output : outputs) {
        if (output.path.isEmpty())
            continue;
        output.file = std::make_unique<OutputFile>();
        if (output.path == u"-") {
            output.file->openDescriptor(fileno(m_reportOut));
            continue;
        }
        const auto refuse = [&](const QString& reason) {
            fail(QStringLiteral("cannot write the %1 file %2: %3").arg(QLatin1String(output.what), output.path, reason));
            return false;
        };
        OutputTarget target;
        QString error;
        if (!checkOutputPath(output.path, guarded, &target, &error))
            return refuse(error);
        for (const auto& [guardedPath, what] : guardedPaths) {
            if (!target.exists && absolutePath(target.path) == guardedPath)
                return refuse(QStringLiteral("it would replace %1").arg(what));
        }
        for (const OutputTarget& other : targets) {
            if (target.exists ? other.exists && other.identity == target.identity : other.path == target.path)
                return refuse(output.file == m_metricsFile
                                  ? QStringLiteral("--metrics names the same file as --report or --rejects")
                                  : QStringLiteral("--report and --rejects name the same file"));
        }
        targets.push_back(target);
        if (!output.file->open(target, output.mode, &error))
            return refuse(error);
    }
    return true;
}

int ImportCommand::run(const QString& connectionString, const QString& settingProblem)
{
    if (!openOutputs(connectionString))
        return kExitUsage;
    if (!settingProblem.isEmpty()) {
        writeLine(m_streams.err, QString::fromLatin1(kConnectionFailedText));
        writeLine(m_streams.err, QStringLiteral("Detail: ") + settingProblem);
        m_report.failure = QStringLiteral("the database connection failed: ") + settingProblem;
        return finish(kExitConnectionFailed);
    }
    // What is tried, also when it fails: a database file that is missing is
    // still named.
    ConnectionTarget target;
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
    if (m_report.logs.empty())
        return finish(kExitCompleted);
    return finish(importLogs(connectionString));
}

int ImportCommand::importLogs(const QString& connectionString)
{
    AttendanceStore store;
    store.setDryRun(m_options.dryRun);
    CommandObserver::Settings settings;
    settings.quiet = m_options.quiet;
    settings.plainProgress = m_options.progress;
    settings.syncRejects = m_options.resume && !m_options.dryRun;
    const LogResult* current = nullptr;
    const ImportRun* running = nullptr;
    CommandObserver* observing = nullptr;
    if (m_options.follow && ((m_reportFile && m_options.reportPath != u"-") || m_metricsFile)) {
        settings.committed = [&] {
            if (current && running && observing)
                writeLiveReport(*running, *current, *observing);
        };
    }
    CommandObserver observer(m_streams, settings, m_stopRequested, m_rejectsFile.get());
    ImportRun run(store, observer);
    running = &run;
    observing = &observer;
    run.setReadMode(m_options.follow ? ReadMode::Follow : m_options.resume ? ReadMode::Resume : ReadMode::WholeFile);
    run.setRotatedDirs(m_options.rotatedDirs);

    const RunReport opened = run.start(connectionString);
    m_report.notices = observer.notices();
    if (opened.outcome == RunOutcome::ConnectionFailed) {
        writeLine(m_streams.err, QString::fromLatin1(kConnectionFailedText));
        writeLine(m_streams.err, QStringLiteral("Detail: ") + opened.error);
        m_report.failure = QStringLiteral("the database connection failed: ") + opened.error;
        return kExitConnectionFailed;
    }
    if (opened.outcome == RunOutcome::Failed) {
        fail(opened.error);
        m_report.failure = opened.error;
        return kExitRunFailed;
    }
    // A stop while the database was waited for: nothing was read.
    if (opened.outcome == RunOutcome::Stopped) {
        if (!m_options.follow) {
            writeLine(m_streams.err, QStringLiteral("Interrupted: the records stored so far are kept."));
            m_report.interrupted = true;
        }
        return logExitCode(opened, m_options.follow);
    }

    int exitCode = kExitCompleted;
    qint64 malformedLines = 0;
    const bool several = m_report.logs.size() > 1;
    for (LogResult& log : m_report.logs) {
        const QFileInfo info(log.path);
        if (log.path != u"-" && info.isFile())
            log.size = info.size();
        observer.beginLog(&log, several ? log.path : QString());
        current = &log;
        log.run = run.importLog(log.path);
        current = nullptr;
        observer.endLog();
        log.state = LogResult::State::Imported;
        log.exitCode = logExitCode(log.run, m_options.follow);
        exitCode = worstExitCode(exitCode, log.exitCode);
        malformedLines += log.run.malformedLines;
        observer.clearProgress();
        if (observer.rejectsFailed()) {
            // The run was stopped for it: what was read is committed, and the
            // failure is told when the file is finished.
            writeLine(m_streams.out, observer.summary(), m_streams.outIsTerminal);
            log.exitCode = worstExitCode(log.exitCode, kExitRunFailed);
            exitCode = worstExitCode(exitCode, kExitRunFailed);
            break;
        }
        if (!showLog(log, observer))
            break;
    }
    m_report.notices = observer.notices();
    if (m_options.maxMalformed && malformedLines > *m_options.maxMalformed) {
        fail(QStringLiteral("%1 malformed packet lines, more than --max-malformed %2 allows")
                 .arg(malformedLines)
                 .arg(*m_options.maxMalformed));
        exitCode = worstExitCode(exitCode, kExitRecordsRefused);
    }
    return exitCode;
}

bool ImportCommand::showLog(const LogResult& log, const CommandObserver& observer)
{
    const RunReport& run = log.run;
    if (!observer.summary().isEmpty())
        writeLine(m_streams.out, observer.summary(), m_streams.outIsTerminal);
    std::fflush(m_streams.out);
    if (run.outcome == RunOutcome::Failed) {
        // The records of the batch that was rolled back, which the next run
        // reads again, on the failure's one line.
        fail(run.notCommitted > 0 ? QStringLiteral("%1 (records not committed: %2)").arg(run.error).arg(run.notCommitted)
                                  : run.error);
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

void ImportCommand::writeLiveReport(const ImportRun& run, const LogResult& log, CommandObserver& observer)
{
    const auto interval = std::chrono::duration_cast<std::chrono::milliseconds>(m_options.reportInterval);
    if (m_sinceLiveReport.isValid() && m_sinceLiveReport.elapsed() < interval.count())
        return;
    m_sinceLiveReport.start();
    ImportReport live = m_report;
    live.running = true;
    live.notices = observer.notices();
    for (LogResult& entry : live.logs) {
        if (entry.path != log.path)
            continue;
        entry = log;
        entry.state = LogResult::State::Imported;
        entry.running = true;
        entry.run = run.progress();
    }
    // Written as the final files are, to a new file renamed over the path,
    // and the path checked again: a monitor never reads half a file.
    const struct {
        const QString& path;
        const char* what;
        QByteArray content;
    } outputs[] = {
        {m_options.reportPath, "report", m_reportFile && m_options.reportPath != u"-" ? reportJson(live) : QByteArray()},
        {m_options.metricsPath, "metrics", m_metricsFile ? metricsText(live) : QByteArray()},
    };
    for (const auto& output : outputs) {
        if (output.content.isEmpty())
            continue;
        OutputTarget target;
        OutputFile file;
        QString error;
        if (checkOutputPath(output.path, m_guarded, &target, &error) &&
            file.open(target, OutputFile::Mode::Replace, &error)) {
            file.write(output.content);
            if (file.commit())
                continue;
            error = file.errorString();
        }
        if (!m_liveReportFailed) {
            m_liveReportFailed = true;
            observer.clearProgress();
            writeLine(m_streams.err, QStringLiteral("logimport: warning: cannot write the %1 file %2 while following: %3")
                                         .arg(QLatin1String(output.what), output.path, error));
        }
    }
}

int ImportCommand::finish(int exitCode)
{
    std::fflush(m_streams.out);
    if (m_options.dryRun && !m_options.quiet)
        writeLine(m_streams.err, QStringLiteral("Dry run: nothing was written to the database."));
    if (m_rejectsFile && !m_rejectsFile->commit()) {
        // A rejects file that lacks a line is not put in place of the last one.
        const QString message =
            QStringLiteral("cannot write the rejects file %1: %2").arg(m_options.rejectsPath, m_rejectsFile->errorString());
        fail(message);
        if (m_report.failure.isEmpty())
            m_report.failure = message;
        exitCode = worstExitCode(exitCode, kExitRunFailed);
    }
    m_report.ended = QDateTime::currentDateTime();
    if (m_reportFile) {
        m_report.exitCode = exitCode;
        std::fflush(m_reportOut);
        m_reportFile->write(reportJson(m_report));
        if (!m_reportFile->commit()) {
            fail(QStringLiteral("cannot write the report file %1: %2")
                     .arg(m_options.reportPath, m_reportFile->errorString()));
            exitCode = worstExitCode(exitCode, kExitRunFailed);
        }
    }
    if (m_metricsFile) {
        m_report.exitCode = exitCode;
        m_metricsFile->write(metricsText(m_report));
        if (!m_metricsFile->commit()) {
            fail(QStringLiteral("cannot write the metrics file %1: %2")
                     .arg(m_options.metricsPath, m_metricsFile->errorString()));
            exitCode = worstExitCode(exitCode, kExitRunFailed);
        }
    }
    return exitCode;
}

}  // namespace

int worstExitCode(int a, int b)
{
    return severity(a) >= severity(b) ? a : b;
}

int runLogImport(const QStringList& arguments, const QString& appDir, const CommandStreams& streams,
                 const std::atomic<bool>& stopRequested)
{
    LogImportOptions options;
    QString error;
    if (!parseLogImportOptions(arguments, &options, &error))
        return usageError(streams, error);

    switch (options.action) {
    case LogImportOptions::Action::Help:
        std::fputs(logImportHelpText().toLocal8Bit().constData(), streams.out);
        return kExitCompleted;
    case LogImportOptions::Action::Version:
        writeLine(streams.out, QStringLiteral("logimport ") + logImportVersion(), false);
        return kExitCompleted;
    case LogImportOptions::Action::EncodeSetting:
        writeLine(streams.out, encodeConnectionSetting(options.encodeValue), false);
        return kExitCompleted;
    case LogImportOptions::Action::Import:
    case LogImportOptions::Action::ShowConnection:
        break;
    }

    ConnectionChoice choice;
    if (!findConnectionString(options, appDir, &choice, &error)) {
        // A file that cannot be read, not a misused option: the help would not help.
        writeLine(streams.err, QStringLiteral("logimport: ") + error);
        return kExitUsage;
    }
    if (options.action == LogImportOptions::Action::ShowConnection)
        return showConnection(choice, streams);
    return ImportCommand(options, streams, stopRequested).run(choice.connectionString, choice.problem);
}

}  // namespace att
