#pragma once

#include "cli/logimportcommand.h"
#include "cli/logimportoptions.h"

#include <QString>

namespace att {

// The connection string a run uses, and where it was found: --connection,
// the first line of --connection-file, the environment variable
// ATT_CONNECTION, Att.ini's DBConnection, or the default beside the program.
struct ConnectionChoice {
    QString connectionString;
    QString source;   // for --show-connection: "--connection", "Att.ini (PATH)", ...
    QString problem;  // an Att.ini setting that gives no connection string; empty when none
};

// Finds the connection string in force for `options`, with `appDir` where
// Att.ini and the default database are. False, with a one-line `error`, for a
// connection file or an Att.ini that cannot be read.
bool findConnectionString(const LogImportOptions& options, const QString& appDir, ConnectionChoice* choice,
                          QString* error);

// --show-connection: what an import would connect to, from where, and whether
// it can; nothing is written (an SQLite file is opened read-only). The exit code.
int showConnection(const ConnectionChoice& choice, const CommandStreams& streams);

// The connection failure's text (connectionFailedText() of
// `connectionString`) and its detail on standard error, as both a run and
// --show-connection tell it.
void writeConnectionFailure(const CommandStreams& streams, const QString& connectionString, const QString& detail);

}  // namespace att
