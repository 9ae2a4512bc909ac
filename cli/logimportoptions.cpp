/*
 * Turns the importer's command line into a checked LogImportOptions, and builds the help text from
 * the same option descriptions. Parsing first looks for an action that prints and exits, which
 * also reads the connection options; only for an import do the remaining steps read the outputs,
 * check the logs, read the resume options and compare the output paths. The steps share the
 * options being filled and one error string, and later steps use fields set by earlier ones, so
 * their order matters. The first step that fails ends the parse, and its message is the one
 * reported.
 */
#include "cli/logimportoptions.h"

#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>

namespace att {

namespace {

// Converted with QString::fromLatin1(), as kHelpEpilog is too, so both texts must keep to Latin-1
// characters; a UTF-8 sequence would come out as several wrong ones.
constexpr char kDescription[] =
    "Imports the attendance records of terminal log files into the attendance\n"
    "database, skipping records the database already holds.";

// Printed after the options: what no single option says.
constexpr char kHelpEpilog[] = R"(
The logs are imported over one connection. A log that cannot be opened or
read is reported and the others are still imported.

The connection string comes from --connection or --connection-file, else from
the environment variable ATT_CONNECTION, else from the DBConnection setting of
Att.ini beside the program, else DB/Tallybook.mdb beside the program. Example:
  --connection "Provider=SQLite;Data Source=/var/att.db"

Output:
  Standard output gets, for each log in turn, its message lines (repeated and
  refused records) and then its summary line "Records number:N ; Success:M".
  Standard error gets the progress, the log line and the database's reason for
  each refused record, a short report for each log, and one line for each
  failure. Control characters in what it echoes are escaped (\x1b, \u009b),
  and so they are on standard output when it is a terminal.

Exit codes:
  0    the run completed: every record was stored or was already there
  1    the database connection failed; nothing was imported
  2    usage error, a connection file or Att.ini that cannot be read (not a
       regular file, or too large), or a --report or --rejects path that
       cannot be written or names the database, a log, or no regular file
  3    the run failed: a log missing or unreadable, tables missing, the
       database locked, read-only, removed or failing, the report or rejects
       file not written whole, ...; what was stored before is kept, and the
       failure's line ends with the count of records not committed: those
       of the batch that was rolled back, which the next run reads again
  4    the run completed, but the database refused one or more records (in a
       dry run: would refuse), or there were more malformed packet lines than
       --max-malformed allows
  5    part of a log could not be read (--resume, --follow): a rotated part
       was not found, so a byte range was never imported (the report and
       standard error name it); the rest was imported
  130  interrupted by Ctrl-C or SIGTERM; what was stored is kept (--follow:
       0, its normal end)
  With several logs the worst outcome decides, from the worst: 1, 3, 5, 130,
  4, 0.

Resumed and followed imports:
  The checkpoint of each log (its path, digests of its first bytes and of the
  bytes before the checkpoint, the offset after the last line imported) is
  kept in the table LogCheckpoint of the database (SQLite or PostgreSQL),
  committed together with the records of the lines it covers, so that no
  crash loses or doubles a record. A log rotated, truncated or rewritten since
  is read from its beginning, with a notice; the rest of a rotated log, found
  beside it or in a --rotated-dir under another name, gzip-compressed or not,
  is read first, and then the logs rotated after it. A rotated part that is
  not found is a gap: exit code 5. A Ctrl-Z is read past, with a warning.
  Standard error adds the byte ranges read: "Bytes read: FROM to TO".
)";

// Every option of the command, each described once; the help is made from them.
struct OptionSet {
    // The last argument, the name of the value, is what makes an option take a value. An option
    // without it is a plain flag, for which only parser.isSet() is asked.
    QCommandLineOption connection{
        QStringLiteral("connection"),
        QStringLiteral("Connection string of the database (see below). Visible to other users in the process "
                       "list: prefer --connection-file or ATT_CONNECTION for one that holds a password."),
        QStringLiteral("STRING")};
    QCommandLineOption connectionFile{QStringLiteral("connection-file"),
                                      QStringLiteral("Read the connection string from the first line of the file "
                                                     "PATH."),
                                      QStringLiteral("PATH")};
    // Not an action of its own: the run stays an import, and checkLogs() accepts an empty list of
    // logs only when this flag is set.
    QCommandLineOption createSchema{QStringLiteral("create-schema"),
                                    QStringLiteral("Create the attendance tables in a new, empty database first (an "
                                                   "SQLite file is created if missing). LOG may then be left out.")};
    QCommandLineOption dryRun{QStringLiteral("dry-run"),
                              QStringLiteral("Do everything but write: the repeat check reads the database, the "
                                             "messages, summary, report and exit code say what an import would do, "
                                             "and nothing is written to the database.")};
    QCommandLineOption report{QStringLiteral("report"),
                              QStringLiteral("When the run ends, however it ends, write a JSON report to FILE "
                                             "(replaced as a whole, never left half written; \"-\": standard "
                                             "output, which then holds the report only): version, times, each "
                                             "log with its counts and outcome, the first 1000 refused records and "
                                             "malformed lines with their line number, text and reason, and the "
                                             "totals."),
                              QStringLiteral("FILE")};
    // The default named in this text is not set here. It is the initial value of
    // LogImportOptions::reportInterval, which stays in force when the option is absent, so the two
    // must be changed together.
    QCommandLineOption reportInterval{
        QStringLiteral("report-interval"),
        QStringLiteral("With --follow: rewrite the --report file (outcome \"running\") and the --metrics file after "
                       "a commit at most every SECONDS seconds (default 30; 0: after every commit), so that a "
                       "monitor can read them while the follower runs."),
        QStringLiteral("SECONDS")};
    QCommandLineOption metrics{
        QStringLiteral("metrics"),
        QStringLiteral("Write the run's counters to FILE in the Prometheus text format (for node exporter's "
                       "textfile collector) when the run ends, and while following as often as the report; "
                       "replaced as a whole, never left half written."),
        QStringLiteral("FILE")};
    QCommandLineOption rejects{QStringLiteral("rejects"),
                               QStringLiteral("Write to FILE the original text of every log line that held a "
                                              "refused record or was a malformed packet line, in log order, so it "
                                              "can be fixed and imported again. Replaced when the run ends; with "
                                              "--resume or --follow, added to with each commit."),
                               QStringLiteral("FILE")};
    QCommandLineOption maxMalformed{QStringLiteral("max-malformed"),
                                    QStringLiteral("Exit with 4 when the logs hold more than N malformed packet "
                                                   "lines in all. Without it malformed lines do not change the exit "
                                                   "code."),
                                    QStringLiteral("N")};
    QCommandLineOption quiet{QStringLiteral("quiet"),
                             QStringLiteral("Print no message lines and no per-record lines, only each log's "
                                            "summary line and the failures.")};
    // The 10 seconds in this text are the default of CommandStreams::progressInterval, so a change
    // of one needs a change of the other.
    QCommandLineOption progress{QStringLiteral("progress"),
                                QStringLiteral("Show progress even when standard error is not a terminal: a plain "
                                               "line every 10 seconds. On a terminal a progress bar is always "
                                               "shown.")};
    QCommandLineOption resume{QStringLiteral("resume"),
                              QStringLiteral("Start each LOG after the last complete line that an earlier resumed "
                                             "run of it imported (see below); a last line still being written is "
                                             "left for the next run.")};
    QCommandLineOption follow{QStringLiteral("follow"),
                              QStringLiteral("--resume, then keep importing the lines added to LOG, within a second "
                                             "of their arrival, across rotation and truncation, until Ctrl-C or "
                                             "SIGTERM, which commit and exit with 0. One LOG only.")};
    // The option that may be repeated: it is left out of the once-only list in
    // readConnectionOptions(), and readResumeOptions() takes all its values.
    QCommandLineOption rotatedDir{QStringLiteral("rotated-dir"),
                                  QStringLiteral("With --resume or --follow: also look for the rotated files of "
                                                 "each LOG in DIR (logrotate's olddir); may be given more than "
                                                 "once."),
                                  QStringLiteral("DIR")};
    QCommandLineOption encodeSetting{QStringLiteral("encode-setting"),
                                     QStringLiteral("Print the scrambled form of the connection string STRING, to be "
                                                    "put under DBConnection in section [System] of Att.ini, and "
                                                    "exit."),
                                     QStringLiteral("STRING")};
    QCommandLineOption showConnection{
        QStringLiteral("show-connection"),
        QStringLiteral("Print the connection string that an import would use (password masked) and where it "
                       "comes from (option, file, environment, Att.ini or the default), connect to check it, and "
                       "exit: 0 when it connects, 1 when not, as a run would.")};
    QCommandLineOption help{QStringList{QStringLiteral("h"), QStringLiteral("help")},
                            QStringLiteral("Show this help and exit.")};
    QCommandLineOption version{QStringList{QStringLiteral("v"), QStringLiteral("version")},
                               QStringLiteral("Show the version and exit.")};

    // Used for parsing and for the help text, so what is accepted and what is described cannot
    // drift apart. An option declared above but not added to the list here would be refused as
    // unknown.
    void addTo(QCommandLineParser& parser) const
    {
        parser.setApplicationDescription(QString::fromLatin1(kDescription));
        // With this mode "-resume" means the same as "--resume". The parser's default would read
        // it as the short options r, e, s, u, m and e.
        parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
        // The help lists the options in the order of this list.
        parser.addOptions({connection, connectionFile, createSchema, dryRun, report, reportInterval, metrics, rejects,
                           maxMalformed, quiet, progress, resume, follow, rotatedDir, encodeSetting, showConnection,
                           help, version});
        parser.addPositionalArgument(QStringLiteral("LOG"), QStringLiteral("Log files to import, in this order; "
                                                                           "\"-\" reads standard input."),
                                     QStringLiteral("LOG..."));
    }
};

// Makes two spellings of a path comparable as text: in /var, both "out.json" and
// "logs/../out.json" become "/var/out.json". Symbolic links are not resolved, so two links to one
// file still compare as different.
QString absolute(const QString& path)
{
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

// The report and the rejects file are not each other. That they replace no
// log and not the database the command checks by the files themselves.
bool checkOutputPaths(const LogImportOptions& options, QString* error)
{
    // Tested before the comparisons below, which treat the rejects path as the name of a file.
    if (options.rejectsPath == u"-") {
        *error = QStringLiteral("--rejects needs a file: standard output (\"-\") takes only --report");
        return false;
    }
    // Both options are optional, so an empty report path means there is nothing to compare. Run in
    // /var, "--report a.json --rejects /var/a.json" is refused here.
    if (!options.reportPath.isEmpty() && absolute(options.reportPath) == absolute(options.rejectsPath)) {
        *error = QStringLiteral("--report and --rejects name the same file");
        return false;
    }
    // The metrics path is compared with both other paths, since each of the three outputs is
    // written on its own and one would overwrite another.
    if (!options.metricsPath.isEmpty() && (absolute(options.metricsPath) == absolute(options.reportPath) ||
                                           absolute(options.metricsPath) == absolute(options.rejectsPath))) {
        *error = QStringLiteral("--metrics names the same file as --report or --rejects");
        return false;
    }
    return true;
}

// --connection and --connection-file, each given once at most, not both; and
// no other option that takes a value given twice.
bool readConnectionOptions(const QCommandLineParser& parser, const OptionSet& set, LogImportOptions* options,
                           QString* error)
{
    // An option given twice would silently drop one of its values.
    for (const QCommandLineOption* option : {&set.connection, &set.connectionFile, &set.report, &set.rejects,
                                             &set.maxMalformed, &set.reportInterval, &set.metrics}) {
        // QCommandLineParser::value() returns only the last value given, so repeats have to be
        // counted with values(). A repeat is an error even when both values are equal.
        if (parser.values(*option).size() > 1) {
            *error = QStringLiteral("--%1 may be given once").arg(option->names().constLast());
            return false;
        }
    }
    // The optional is filled only when the option was given, which keeps an absent option apart
    // from one given with an empty value.
    if (parser.isSet(set.connection))
        options->connection = parser.value(set.connection);
    if (parser.isSet(set.connectionFile))
        options->connectionFile = parser.value(set.connectionFile);
    // Tests whether the optionals are filled, not what they hold, so an empty value for one option
    // still conflicts with the other.
    if (options->connection && options->connectionFile) {
        *error = QStringLiteral("give --connection or --connection-file, not both");
        return false;
    }
    return true;
}

// --report, --rejects, --metrics and --max-malformed.
bool readOutputOptions(const QCommandLineParser& parser, const OptionSet& set, LogImportOptions* options,
                       QString* error)
{
    // value() returns an empty string both for an absent option and for one given as "--report=".
    // The isSet() tests below tell the two apart: the first is fine, the second is an error.
    options->reportPath = parser.value(set.report);
    options->rejectsPath = parser.value(set.rejects);
    if ((parser.isSet(set.report) && options->reportPath.isEmpty()) ||
        (parser.isSet(set.rejects) && options->rejectsPath.isEmpty())) {
        *error = QStringLiteral("--report and --rejects need a file name");
        return false;
    }
    options->metricsPath = parser.value(set.metrics);
    // "-" is refused here although --report accepts it, because standard output can carry the
    // report but not the metrics.
    if (parser.isSet(set.metrics) && (options->metricsPath.isEmpty() || options->metricsPath == u"-")) {
        *error = QStringLiteral("--metrics needs a file name");
        return false;
    }
    // Without the option maxMalformed stays empty, which means no limit. That differs from a limit
    // of 0, which one malformed line already exceeds.
    if (parser.isSet(set.maxMalformed)) {
        bool ok = false;
        const qint64 limit = parser.value(set.maxMalformed).toLongLong(&ok);
        // The conversion fails on empty text, on "1.5" and on a number too large for 64 bits. "-1"
        // converts well, so the sign needs its own test.
        if (!ok || limit < 0) {
            *error = QStringLiteral("--max-malformed needs a number of lines, 0 or more");
            return false;
        }
        options->maxMalformed = limit;
    }
    return true;
}

// What the logs allow: at least one unless only the tables are created,
// standard input once, and nothing to create in a dry run.
bool checkLogs(const LogImportOptions& options, QString* error)
{
    // An empty list passes only together with --create-schema, where creating the tables is all
    // the work there is.
    if (options.logs.isEmpty() && !options.createSchema) {
        *error = QStringLiteral("no LOG given");
        return false;
    }
    // Standard input cannot be rewound, so a second "-" would find nothing left to read. "- a.log
    // -" counts two and is refused, while "- a.log" passes.
    if (options.logs.count(QStringLiteral("-")) > 1) {
        *error = QStringLiteral("standard input (\"-\") may be read once");
        return false;
    }
    if (options.dryRun && options.createSchema) {
        *error = QStringLiteral("--dry-run writes nothing, so it cannot --create-schema");
        return false;
    }
    return true;
}

// --report-interval, which only a follower with a file to rewrite takes.
bool readReportInterval(const QCommandLineParser& parser, const OptionSet& set, LogImportOptions* options,
                        QString* error)
{
    // Returning here keeps the default of 30 seconds and asks for neither --follow nor an output
    // file.
    if (!parser.isSet(set.reportInterval))
        return true;
    bool ok = false;
    const qint64 seconds = parser.value(set.reportInterval).toLongLong(&ok);
    // Both ends are allowed: 24 * 3600 is 86400, so 86400 passes and 86401 is refused. 0 is a
    // valid interval and means after every commit.
    if (!ok || seconds < 0 || seconds > 24 * 3600) {
        *error = QStringLiteral("--report-interval needs a number of seconds, 0 to 86400");
        return false;
    }
    // A report on standard output cannot be replaced by a newer one, so "-" does not count as a
    // file to rewrite. "--report -" is still accepted beside an interval when a metrics file is
    // named.
    const bool reportFile = !options->reportPath.isEmpty() && options->reportPath != u"-";
    // Relies on fields filled earlier: `follow` by readResumeOptions() just before its call, and
    // the two paths by readOutputOptions(). Called sooner, this would refuse a correct command
    // line.
    if (!options->follow || (!reportFile && options->metricsPath.isEmpty())) {
        *error = QStringLiteral("--report-interval is for a follower's report or metrics file: give --follow and "
                                "--report FILE or --metrics FILE");
        return false;
    }
    options->reportInterval = std::chrono::seconds(seconds);
    return true;
}

// --resume, --follow and --rotated-dir, and the logs they can read.
bool readResumeOptions(const QCommandLineParser& parser, const OptionSet& set, LogImportOptions* options,
                       QString* error)
{
    // These two are set first because readReportInterval() and all the checks below read them.
    options->follow = parser.isSet(set.follow);
    // Following implies resuming, so later code can test `resume` alone for anything that holds in
    // both modes. The checks on "-" and on --rotated-dir below do so.
    options->resume = parser.isSet(set.resume) || options->follow;
    if (!readReportInterval(parser, set, options, error))
        return false;
    // Resuming starts at a stored offset of a named file, which a stream does not have. One "-"
    // among several real logs is enough to refuse the whole command line.
    if (options->resume && options->logs.contains(QStringLiteral("-"))) {
        *error = QStringLiteral("--resume and --follow need log files: standard input has no place to resume from");
        return false;
    }
    // This refuses an empty list as well: "--create-schema --follow" without a LOG passes
    // checkLogs() but ends here.
    if (options->follow && options->logs.size() != 1) {
        *error = QStringLiteral("--follow follows one LOG");
        return false;
    }
    options->rotatedDirs = parser.values(set.rotatedDir);
    if (!options->rotatedDirs.isEmpty() && !options->resume) {
        *error = QStringLiteral("--rotated-dir needs --resume or --follow");
        return false;
    }
    // Checked before the import begins, so that a mistyped folder is a usage error and not a
    // rotated part that seems to be missing later. A path that does not exist fails this test too.
    for (const QString& dir : options->rotatedDirs) {
        if (!QFileInfo(dir).isDir()) {
            *error = QStringLiteral("--rotated-dir %1 is not a folder").arg(dir);
            return false;
        }
    }
    return true;
}

// The actions that print and exit: --help, --version, --encode-setting,
// --show-connection. True when `options->action` is one of them, or on an
// error (`error` then set).
bool readPrintingAction(const QCommandLineParser& parser, const OptionSet& set, LogImportOptions* options,
                        QString* error)
{
    // Help and then version win over everything after them, so "--help --report=" still prints the
    // help. Only a command line that the parser itself rejects, such as one with an unknown
    // option, fails before this point.
    if (parser.isSet(set.help)) {
        options->action = LogImportOptions::Action::Help;
        return true;
    }
    if (parser.isSet(set.version)) {
        options->action = LogImportOptions::Action::Version;
        return true;
    }
    if (parser.isSet(set.encodeSetting)) {
        // optionNames() lists an option once for each time it was given, so a repeated
        // --encode-setting counts 2 and is refused like any other extra option.
        if (parser.optionNames().size() > 1 || !options->logs.isEmpty())
            *error = QStringLiteral("--encode-setting takes no other arguments");
        // The action is set even when the test above failed. That does no harm, since the caller
        // looks at the error before it reports success.
        options->action = LogImportOptions::Action::EncodeSetting;
        options->encodeValue = parser.value(set.encodeSetting);
        return true;
    }
    // Runs for a plain import too, and is the only place where the connection fields are filled.
    // On failure the action is still Import, but returning true stops the parse and the message
    // set in `error` makes it a failure.
    if (!readConnectionOptions(parser, set, options, error))
        return true;
    if (parser.isSet(set.showConnection)) {
        // Counts the connection options that were given, so that they can be allowed for.
        // "--show-connection --connection X" has 2 names against 1 + 1 and passes; with --quiet
        // added there are 3, and it is refused.
        const qsizetype connectionOptions = (options->connection ? 1 : 0) + (options->connectionFile ? 1 : 0);
        if (parser.optionNames().size() > 1 + connectionOptions || !options->logs.isEmpty())
            *error = QStringLiteral("--show-connection takes no LOG and no other option than --connection or "
                                    "--connection-file");
        options->action = LogImportOptions::Action::ShowConnection;
        return true;
    }
    return false;
}

}  // namespace

// The options are reset first, so a reused object keeps nothing from an earlier parse. After a
// failure they may be partly filled and must not be used.
bool parseLogImportOptions(const QStringList& arguments, LogImportOptions* options, QString* error)
{
    *options = LogImportOptions{};
    QCommandLineParser parser;
    const OptionSet set;
    set.addTo(parser);
    // parse() only reports an error, whereas QCommandLineParser::process() would print it and end
    // the program, leaving the caller no say in the message or the exit code.
    if (!parser.parse(arguments)) {
        *error = parser.errorText();
        return false;
    }
    // Needed before readPrintingAction(), which refuses logs beside --encode-setting and
    // --show-connection.
    options->logs = parser.positionalArguments();
    // An empty `error` is how success is told from failure after readPrintingAction(), so text
    // left by the caller would turn a good command line into an error.
    error->clear();
    if (readPrintingAction(parser, set, options, error))
        return error->isEmpty();
    options->createSchema = parser.isSet(set.createSchema);
    options->dryRun = parser.isSet(set.dryRun);
    options->quiet = parser.isSet(set.quiet);
    options->progress = parser.isSet(set.progress);
    // The order is needed: the paths are read before readResumeOptions() checks the interval
    // against them, and before checkOutputPaths() compares them. The && stops at the first
    // failure, so a later step cannot overwrite its message.
    return readOutputOptions(parser, set, options, error) && checkLogs(*options, error) &&
           readResumeOptions(parser, set, options, error) && checkOutputPaths(*options, error);
}

// Builds a parser of its own, so the help needs no parsed command line. The parser's text supplies
// the usage and the options, and the epilog adds what belongs to no single option.
QString logImportHelpText()
{
    QCommandLineParser parser;
    OptionSet().addTo(parser);
    QString text = parser.helpText();
    // The parser names the program by the path it was started with.
    const qsizetype usageEnd = text.indexOf(QStringLiteral(" [options]"));
    // "Usage: /opt/att/logimport [options] LOG..." becomes "Usage: logimport [options] LOG...", as
    // everything before " [options]" is replaced. A text that does not begin this way, a
    // translated one for instance, is left as it is.
    if (text.startsWith(QStringLiteral("Usage: ")) && usageEnd > 0)
        text.replace(0, usageEnd, QStringLiteral("Usage: logimport"));
    return text + QString::fromLatin1(kHelpEpilog);
}

// ATT_VERSION must expand to a string literal, because QStringLiteral does not accept a bare
// number or a variable.
QString logImportVersion()
{
    return QStringLiteral(ATT_VERSION);
}

}  // namespace att
