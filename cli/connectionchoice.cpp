/*
 * Settles which database connection a run uses, and can try it out without importing.
 * findConnectionString() takes the first source that is present and does not fall back to a later
 * one when that source cannot be read. showConnection() prints the choice with its secrets masked
 * and then connects in dry-run mode. Failures go through writeConnectionFailure(), which import
 * runs share.
 */
#include "cli/connectionchoice.h"

#include "cli/commandobserver.h"
#include "import/outcometext.h"
#include "settings/connectionsetting.h"
#include "settings/settingfile.h"
#include "store/attendancestore.h"
#include "store/connectiontarget.h"

#include <algorithm>

namespace att {

namespace {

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
    // The line is cut from the raw bytes before decoding, at most 64 KiB of it; without a line end
    // the whole file counts as the line. For "DSN=a\r\n" the line end is at index 6, so 7 bytes
    // are taken and trimmed() leaves "DSN=a".
    const QByteArray firstLine = text.first(std::min(lineEnd < 0 ? text.size() : lineEnd + 1, kLineBytes));
    *connectionString = QString::fromLocal8Bit(firstLine).trimmed();
    // A blank first line is an error even if later lines hold text.
    if (connectionString->isEmpty()) {
        *error = QStringLiteral("the connection file %1 holds no connection string").arg(path);
        return false;
    }
    return true;
}

}  // namespace

bool findConnectionString(const LogImportOptions& options, const QString& appDir, ConnectionChoice* choice,
                          QString* error)
{
    // An option that was given wins even with an empty text, whereas an empty ATT_CONNECTION below
    // counts as not set.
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
    // A problem is not a failure here: the caller gets true and must look at choice->problem, as
    // showConnection() does before it connects.
    if (!setting.problem.isEmpty())
        choice->problem = QStringLiteral("%1: %2").arg(setting.iniPath, setting.problem);
    return true;
}

int showConnection(const ConnectionChoice& choice, const CommandStreams& streams)
{
    const QString masked = maskSecrets(choice.connectionString);
    writeLine(streams.out, QStringLiteral("Connection string: ") + masked, streams.outIsTerminal);
    writeLine(streams.out, QStringLiteral("From: ") + choice.source, streams.outIsTerminal);
    if (!choice.problem.isEmpty()) {
        writeConnectionFailure(streams, QString(), choice.problem);
        return kExitConnectionFailed;
    }
    ConnectionTarget target;
    // A string that does not resolve only loses its description line; the connection attempt below
    // decides the exit code.
    if (resolveConnection(choice.connectionString, &target).ok())
        writeLine(streams.out, QStringLiteral("Database: ") + target.description, streams.outIsTerminal);
    AttendanceStore store;
    // Set before Connect(), so that the connection is made in dry-run mode from the start.
    store.setDryRun(true);
    if (const StoreError error = store.Connect(choice.connectionString); !error.ok()) {
        writeConnectionFailure(streams, choice.connectionString, error.message());
        return error.kind() == StoreError::Kind::ConnectionFailed ? kExitConnectionFailed : kExitRunFailed;
    }
    store.Disconnect();
    writeLine(streams.out, QStringLiteral("Connected."), streams.outIsTerminal);
    return kExitCompleted;
}

void writeConnectionFailure(const CommandStreams& streams, const QString& connectionString, const QString& detail)
{
    // Both lines use writeLine()'s default escaping, so control characters in a driver's message
    // are escaped even when standard error is a file.
    writeLine(streams.err, connectionFailedText(connectionString, detail));
    writeLine(streams.err, QStringLiteral("Detail: ") + detail);
}

}  // namespace att
