#pragma once

#include <atomic>
#include <cstdio>

namespace att {

// What the headless program arranges with the system at its start.

// Sets `stop` when the program is asked from outside to end: Ctrl-C (SIGINT)
// or SIGTERM; on Windows Ctrl-C, Ctrl-Break or the console window closed. The
// program then ends its run in order. `stop` must live as long as the program.
void setStopOnInterrupt(std::atomic<bool>& stop);

// A write past the process's file size limit fails (EFBIG), and is reported
// like any failed write, instead of ending the program with its output half
// written. Nothing to do where there is no such limit.
void failWritesPastFileSizeLimit();

// Whether `stream` is a terminal (a console window) rather than a file or a pipe.
bool isTerminal(std::FILE* stream);

}  // namespace att
