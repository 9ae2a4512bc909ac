#include "platform/process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>

namespace att {
namespace {

// Ctrl-C and SIGTERM ask the run to stop; they do not end the process.
TEST(StopOnInterrupt, SignalsSetTheStopRequest)
{
    static std::atomic<bool> stop{false};
    setStopOnInterrupt(stop);
    for (const int signal : {SIGINT, SIGTERM}) {
        stop = false;
        ASSERT_EQ(std::raise(signal), 0);
        EXPECT_TRUE(stop.load()) << signal;
    }
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
}

TEST(IsTerminal, AFileIsNoTerminal)
{
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    EXPECT_FALSE(isTerminal(file));
    std::fclose(file);
}

}  // namespace
}  // namespace att
