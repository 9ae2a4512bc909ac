#pragma once

#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <cstdio>

namespace att {

// Exit codes of the headless importer. With several logs the program answers
// the worst outcome, in the order of worstExitCode().
enum ExitCode : int {
    kExitCompleted = 0,
    kExitConnectionFailed = 1,
    kExitUsage = 2,
    kExitRunFailed = 3,
    kExitRecordsRefused = 4,
    // Part of a log could not be read: a rotated part was not found, so a byte
    // range was never imported (the report names it).
    kExitLogGap = 5,
    kExitInterrupted = 130,
};

// Of two outcomes, the one a scheduler must hear about first: connection
// failed, run failed, a part of a log never read, interrupted, records
// refused, completed. A failure is never hidden by a later stop, nor a stop by
// refused records.
int worstExitCode(int a, int b);

// Where the command writes, and how it may show progress.
struct CommandStreams {
    std::FILE* out = stdout;  // message lines and the summaries
    std::FILE* err = stderr;  // progress, the closing reports, errors
    bool errIsTerminal = false;  // draw a progress bar on `err`
    // Escape control characters in what `out` echoes (on `err` they always are).
    bool outIsTerminal = false;
    // How often --progress writes a line when `err` is no terminal.
    std::chrono::milliseconds progressInterval{10000};
};

// Runs the headless importer with `arguments` (the program name first).
// `appDir` is where the default database and Att.ini are looked for. Setting
// `stopRequested` makes a running import stop at the next record.
int runLogImport(const QStringList& arguments, const QString& appDir, const CommandStreams& streams,
                 const std::atomic<bool>& stopRequested);

}  // namespace att
