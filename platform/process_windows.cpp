#include "platform/process.h"

#include <io.h>
#include <windows.h>

namespace att {

namespace {

std::atomic<bool>* g_stop = nullptr;

// Runs on a thread of its own that the system starts for the event.
BOOL WINAPI requestStop(DWORD event)
{
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        g_stop->store(true);
        return TRUE;
    case CTRL_CLOSE_EVENT:
        // The system ends the process once this returns (or after a few
        // seconds): until then the run stops in order, and its end ends the
        // process first.
        g_stop->store(true);
        Sleep(INFINITE);
        return TRUE;
    default:
        return FALSE;
    }
}

}  // namespace

void setStopOnInterrupt(std::atomic<bool>& stop)
{
    g_stop = &stop;
    SetConsoleCtrlHandler(requestStop, TRUE);
}

void failWritesPastFileSizeLimit() {}

bool isTerminal(std::FILE* stream)
{
    // Only a console has a console mode; _isatty() takes any character
    // device for one, NUL included.
    DWORD mode = 0;
    return GetConsoleMode(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream))), &mode) != 0;
}

}  // namespace att
