#include "cli/logimportcommand.h"

#include "store/attendancestore.h"
#include "settings/connectionsetting.h"
#include "import/importrun.h"

#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QFile>

namespace att {

namespace {

constexpr char kHelpText[] = R"(Usage: logimport [options] LOGFILE

Imports the attendance records of a terminal log file into the attendance
database, skipping records the database already holds.

Options:
  --connection STRING   Connection string of the database. Visible to other
                        users in the process list: prefer --connection-file
                        or ATT_CONNECTION for one that holds a password.
                        Example: "Provider=SQLite;Data Source=/var/att.db"
  --connection-file PATH
                        Read the connection string from the file PATH (its
                        first line).
  --create-schema       Create the attendance tables in a new, empty database
                        first (an SQLite file is created if missing). LOGFILE
                        may then be left out.
  --encode-setting STRING
                        Print the scrambled form of the connection string
                        STRING, to be put under DBConnection in section
                        [System] of Att.ini, and exit.
  -h, --help            Show this help and exit.
  -v, --version         Show the version and exit.

The connection string comes from --connection or --connection-file, else from
the environment variable ATT_CONNECTION, else from the DBConnection setting of
Att.ini beside the program, else DB/Tallybook.mdb beside the program.

Output:
  Standard output gets every message line (repeated and refused records),
  then the summary line "Records number:N ; Success:M". Standard error gets a
  progress bar when it is a terminal, the log line and the database's reason
  for each refused record, and a short report at the end.

Exit codes:
  0    the run completed
  1    the database connection failed
  2    usage error
  3    the run failed (log file missing or unreadable, tables missing, the
       database locked, read-only, removed or failing, ...); what was stored
       before is kept, and the summary says how much
  130  interrupted by Ctrl-C or SIGTERM; what was stored is kept
)";

void writeLine(std::FILE* stream, const QString& text)
{
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stream);
    std::fputc('\n', stream);
}

// Prints what the window would show: message lines and the summary on standard
// output, a progress bar on a terminal's standard error.
class CommandObserver final : public ImportObserver {
public:
    CommandObserver(const CommandStreams& streams, const std::atomic<bool>& stopRequested)
        : m_streams(streams), m_stopRequested(stopRequested)
    {
        m_sinceDraw.start();
    }

    void clearMessages() override {}
    void appendMessage(const QString& line) override
    {
        clearProgress();
        writeLine(m_streams.out, line);
    }
    void recordRefused(qint64 lineNumber, const QString& reason) override
    {
        clearProgress();
        writeLine(m_streams.err, QStringLiteral("logimport: log line %1: record refused: %2").arg(lineNumber).arg(reason));
    }
    void recordCutOff(qint64 lineNumber, int recordIndex) override
    {
        clearProgress();
        writeLine(m_streams.err, QStringLiteral("logimport: log line %1: record %2 is cut off by the end of the line; "
                                                "not read")
                                     .arg(lineNumber)
                                     .arg(recordIndex + 1));
    }
    void notice(const QString& text) override
    {
        clearProgress();
        writeLine(m_streams.err, QStringLiteral("logimport: warning: ") + text);
    }
    void setProgress(int) override {}
    void setSummary(const QString& text) override { m_summary = text; }
    void setBusy(bool) override {}
    bool stopRequested() override { return m_stopRequested.load(std::memory_order_relaxed); }

    void reportPosition(qint64 bytesRead, qint64 totalBytes) override
    {
        if (!m_streams.errIsTerminal || totalBytes <= 0 || m_sinceDraw.elapsed() < 100)
            return;
        m_sinceDraw.restart();
        const int percent = static_cast<int>(bytesRead * 100 / totalBytes);
        constexpr int kWidth = 40;
        const int filled = percent * kWidth / 100;
        std::fprintf(m_streams.err, "\r[%s%s] %3d%%", QByteArray(filled, '#').constData(),
                     QByteArray(kWidth - filled, '.').constData(), percent);
        std::fflush(m_streams.err);
        m_progressShown = true;
    }

    void clearProgress()
    {
        if (!m_progressShown)
            return;
        std::fputs("\r\033[K", m_streams.err);
        m_progressShown = false;
    }

    const QString& summary() const { return m_summary; }

private:
    const CommandStreams& m_streams;
    const std::atomic<bool>& m_stopRequested;
    QString m_summary;
    QElapsedTimer m_sinceDraw;
    bool m_progressShown = false;
};

int usageError(const CommandStreams& streams, const QString& message)
{
    writeLine(streams.err, QStringLiteral("logimport: ") + message);
    writeLine(streams.err, QStringLiteral("Try 'logimport --help' for more information."));
    return kExitUsage;
}

void writeReport(std::FILE* err, const RunReport& report)
{
    writeLine(err, QStringLiteral("Lines read: %1").arg(report.linesRead));
    writeLine(err, QStringLiteral("Packet lines: %1").arg(report.packetLines));
    writeLine(err, QStringLiteral("Malformed packet lines dropped: %1").arg(report.malformedLines));
    writeLine(err, QStringLiteral("Records repeated: %1").arg(report.repeatCount));
    writeLine(err, QStringLiteral("Records refused: %1").arg(report.refusedCount));
    if (report.cutOffRecords > 0)
        writeLine(err, QStringLiteral("Records cut off by the end of their line: %1").arg(report.cutOffRecords));
}

// The first line of the file at `path`, so the password stays out of the
// process list.
bool readConnectionFile(const QString& path, QString* connectionString, QString* error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read the connection file %1: %2").arg(path, file.errorString());
        return false;
    }
    const QByteArray firstLine = file.readLine(64 * 1024);
    *connectionString = QString::fromLocal8Bit(firstLine).trimmed();
    if (connectionString->isEmpty()) {
        *error = QStringLiteral("the connection file %1 holds no connection string").arg(path);
        return false;
    }
    return true;
}

}  // namespace

int runLogImport(const QStringList& arguments, const QString& appDir, const CommandStreams& streams,
                 const std::atomic<bool>& stopRequested)
{
    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption connectionOption(QStringLiteral("connection"), QString(), QStringLiteral("STRING"));
    const QCommandLineOption connectionFileOption(QStringLiteral("connection-file"), QString(), QStringLiteral("PATH"));
    const QCommandLineOption createSchemaOption(QStringLiteral("create-schema"));
    const QCommandLineOption encodeOption(QStringLiteral("encode-setting"), QString(), QStringLiteral("STRING"));
    const QCommandLineOption helpOption(QStringList{QStringLiteral("h"), QStringLiteral("help")});
    const QCommandLineOption versionOption(QStringList{QStringLiteral("v"), QStringLiteral("version")});
    parser.addOptions({connectionOption, connectionFileOption, createSchemaOption, encodeOption, helpOption, versionOption});
    parser.addPositionalArgument(QStringLiteral("LOGFILE"), QString());

    if (!parser.parse(arguments))
        return usageError(streams, parser.errorText());
    if (parser.isSet(helpOption)) {
        std::fputs(kHelpText, streams.out);
        return kExitCompleted;
    }
    if (parser.isSet(versionOption)) {
        writeLine(streams.out, QStringLiteral("logimport %1").arg(QStringLiteral(ATT_VERSION)));
        return kExitCompleted;
    }

    if (parser.isSet(encodeOption)) {
        if (!parser.positionalArguments().isEmpty() || parser.isSet(createSchemaOption))
            return usageError(streams, QStringLiteral("--encode-setting takes no other arguments"));
        writeLine(streams.out, encodeConnectionSetting(parser.value(encodeOption)));
        return kExitCompleted;
    }

    const QStringList positional = parser.positionalArguments();
    if (positional.size() > 1)
        return usageError(streams, QStringLiteral("only one LOGFILE may be given"));
    const bool createSchema = parser.isSet(createSchemaOption);
    if (positional.isEmpty() && !createSchema)
        return usageError(streams, QStringLiteral("no LOGFILE given"));

    if (parser.isSet(connectionOption) && parser.isSet(connectionFileOption))
        return usageError(streams, QStringLiteral("give --connection or --connection-file, not both"));
    QString connectionString;
    if (parser.isSet(connectionOption)) {
        connectionString = parser.value(connectionOption);
    } else if (parser.isSet(connectionFileOption)) {
        QString error;
        if (!readConnectionFile(parser.value(connectionFileOption), &connectionString, &error))
            return usageError(streams, error);
    } else if (const QString fromEnvironment = qEnvironmentVariable("ATT_CONNECTION"); !fromEnvironment.isEmpty()) {
        connectionString = fromEnvironment;
    } else {
        connectionString = LoadConnectionSetting(appDir);
    }

    if (createSchema) {
        if (StoreError error = AttendanceStore::createSchema(connectionString); !error.ok()) {
            writeLine(streams.err, QStringLiteral("logimport: cannot create the tables: ") + error.message());
            return error.kind() == StoreError::Kind::ConnectionFailed ? kExitConnectionFailed : kExitRunFailed;
        }
        writeLine(streams.err, QStringLiteral("Created the attendance tables."));
        if (positional.isEmpty())
            return kExitCompleted;
    }

    AttendanceStore store;
    CommandObserver observer(streams, stopRequested);
    ImportRun run(store, observer);
    const RunReport report = run.run(connectionString, positional.first());
    observer.clearProgress();

    switch (report.outcome) {
    case RunOutcome::ConnectionFailed:
        writeLine(streams.err, QString::fromLatin1(kConnectionFailedText));
        writeLine(streams.err, QStringLiteral("Detail: ") + report.error);
        return kExitConnectionFailed;
    case RunOutcome::Failed:
        if (!observer.summary().isEmpty())
            writeLine(streams.out, observer.summary());
        std::fflush(streams.out);
        writeLine(streams.err, QStringLiteral("logimport: ") + report.error);
        return kExitRunFailed;
    case RunOutcome::Stopped:
    case RunOutcome::Completed:
        break;
    }
    writeLine(streams.out, observer.summary());
    std::fflush(streams.out);
    writeReport(streams.err, report);
    if (report.outcome == RunOutcome::Stopped) {
        writeLine(streams.err, QStringLiteral("Interrupted: the records stored so far are kept."));
        return kExitInterrupted;
    }
    return kExitCompleted;
}

}  // namespace att
