#pragma once

#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdio>

namespace att {

// Exit codes of the headless importer.
enum ExitCode : int {
    kExitCompleted = 0,
    kExitConnectionFailed = 1,
    kExitUsage = 2,
    kExitRunFailed = 3,
    kExitInterrupted = 130,
};

struct CommandStreams {
    std::FILE* out = stdout;  // message lines and the summary
    std::FILE* err = stderr;  // progress, the closing report, errors
    bool errIsTerminal = false;  // draw a progress bar on `err`
};

// Runs the headless importer with `arguments` (the program name first).
// `appDir` is where the default database and Att.ini are looked for. Setting
// `stopRequested` makes a running import stop at the next record.
int runLogImport(const QStringList& arguments, const QString& appDir, const CommandStreams& streams,
                 const std::atomic<bool>& stopRequested);

}  // namespace att
