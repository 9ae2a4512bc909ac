/*
 * Runs one command line of the headless importer from its arguments to an exit code. The arguments
 * are parsed first; help, version and the encoded setting are answered at once, without a
 * connection lookup. Showing the connection and importing share one lookup, so both work from the
 * same choice. Usage errors go to the error stream with a hint.
 */
#include "cli/logimportcommand.h"

#include "cli/commandobserver.h"
#include "cli/connectionchoice.h"
#include "cli/importcommand.h"
#include "cli/logimportoptions.h"
#include "settings/connectionsetting.h"

namespace att {

namespace {

// Exit codes are not numbered by gravity, so they are ranked here: 130 (interrupted) ranks 2,
// below 3 (run failed), which ranks 4. A new exit code needs its own case, or it ranks as the
// worst.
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

}  // namespace

// For 4 (refused, rank 1) and 130 (interrupted, rank 2) the answer is 130.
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
    // This comes after the lookup, so that a setting that cannot be read fails here just as it
    // would for an import.
    if (options.action == LogImportOptions::Action::ShowConnection)
        return showConnection(choice, streams);
    return ImportCommand(options, streams, stopRequested).run(choice.connectionString, choice.problem);
}

}  // namespace att
