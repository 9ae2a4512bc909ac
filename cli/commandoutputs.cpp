#include "cli/commandoutputs.h"

#include "cli/commandobserver.h"
#include "store/connectiontarget.h"

#include <QDir>
#include <QFileInfo>

#include <utility>

namespace att {

namespace {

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

}  // namespace

bool CommandOutputs::open(const LogImportOptions& options, const QString& connectionString, std::FILE* reportOut,
                          const CommandStreams& streams)
{
    // Checked and opened before anything is read or written, so that a path
    // that cannot be written stops the run before it begins.
    std::vector<std::pair<QString, QString>> guardedPaths;
    m_guarded = guardedFiles(options, connectionString, &guardedPaths);
    const std::vector<GuardedFile>& guarded = m_guarded;
    // A resumed run's rejects file grows with each run and each commit: what
    // a commit stored has its rejected lines on the disk, and after a crash
    // the lines read again are added again. Any other run, and a dry run,
    // which commits nothing, replaces it whole.
    const bool appendRejects = options.resume && !options.dryRun;
    const OutputFile::Mode rejectsMode = appendRejects ? OutputFile::Mode::Append : OutputFile::Mode::Replace;
    const struct {
        const QString& path;
        std::unique_ptr<OutputFile>& file;
        const char* what;
        OutputFile::Mode mode;
    } outputs[] = {{options.reportPath, m_reportFile, "report", OutputFile::Mode::Replace},
                   {options.rejectsPath, m_rejectsFile, "rejects", rejectsMode},
                   {options.metricsPath, m_metricsFile, "metrics", OutputFile::Mode::Replace}};
    std::vector<OutputTarget> targets;
    for (const auto& output : outputs) {
        if (output.path.isEmpty())
            continue;
        output.file = std::make_unique<OutputFile>();
        if (output.path == u"-") {
            output.file->openDescriptor(fileno(reportOut));
            continue;
        }
        const auto refuse = [&](const QString& reason) {
            writeLine(streams.err, QStringLiteral("logimport: cannot write the %1 file %2: %3")
                                       .arg(QLatin1String(output.what), output.path, reason));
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

bool CommandOutputs::rewrite(const QString& path, const QByteArray& content, QString* error) const
{
    OutputTarget target;
    OutputFile file;
    if (!checkOutputPath(path, m_guarded, &target, error) || !file.open(target, OutputFile::Mode::Replace, error))
        return false;
    file.write(content);
    if (file.commit())
        return true;
    *error = file.errorString();
    return false;
}

}  // namespace att
