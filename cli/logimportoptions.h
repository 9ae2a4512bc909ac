#pragma once

#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>

namespace att {

// The command line of the headless importer, parsed and checked. A new option
// takes a field here and, in logimportoptions.cpp, its QCommandLineOption in
// OptionSet (name and help text, the only description of it) and the lines of
// parse (parseLogImportOptions() and the steps it calls) that fill and check it.
struct LogImportOptions {
    enum class Action {
        Import,         // import `logs` (or only create the tables)
        Help,           // print logImportHelpText()
        Version,        // print the version
        EncodeSetting,  // print the scrambled form of `encodeValue`
        ShowConnection, // print the connection string in force and where it came from; connect
    };
    Action action = Action::Import;

    QStringList logs;  // in the order given; "-" is standard input
    std::optional<QString> connection;      // --connection
    std::optional<QString> connectionFile;  // --connection-file
    bool createSchema = false;
    QString encodeValue;

    QString reportPath;   // --report; empty when not asked for
    // --report-interval: a follower rewrites its report after a commit at
    // most this often.
    std::chrono::seconds reportInterval{30};
    QString rejectsPath;  // --rejects; empty when not asked for
    QString metricsPath;  // --metrics; empty when not asked for
    std::optional<qint64> maxMalformed;
    bool dryRun = false;
    bool quiet = false;
    bool progress = false;

    // --resume: each log from where an earlier resumed run of it stopped.
    bool resume = false;
    // --follow (implies resume): one log, followed until a signal.
    bool follow = false;
    // --rotated-dir: folders besides each log's own where its rotated files are.
    QStringList rotatedDirs;
};

// Parses `arguments` (the program name first). False on a usage error, with a
// one-line reason in `error`.
bool parseLogImportOptions(const QStringList& arguments, LogImportOptions* options, QString* error);

// The text of --help: usage, every option with its description, and what the
// output and the exit codes mean.
QString logImportHelpText();

// The program's version, as the build defines it.
QString logImportVersion();

}  // namespace att
