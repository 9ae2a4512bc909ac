/*
 * Turns signals into a flag or a failed write, and tells terminals from other streams.
 */
#include "platform/process.h"

#include <csignal>
#include <unistd.h>

namespace att {

namespace {

std::atomic<bool>* g_stop = nullptr;

extern "C" void requestStop(int)
{
    g_stop->store(true);
}

}  // namespace

void setStopOnInterrupt(std::atomic<bool>& stop)
{
    // Set before the handlers are installed, since they use it unchecked.
    g_stop = &stop;
    std::signal(SIGINT, requestStop);
    std::signal(SIGTERM, requestStop);
}

void failWritesPastFileSizeLimit()
{
    std::signal(SIGXFSZ, SIG_IGN);
}

bool isTerminal(std::FILE* stream)
{
    return ::isatty(::fileno(stream)) != 0;
}

}  // namespace att
