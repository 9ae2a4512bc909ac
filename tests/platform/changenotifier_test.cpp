#include "platform/changenotifier.h"
#include "platform/process.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

namespace att {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The deadline stands for "never": a wait that ends before it was woken.
constexpr auto kNever = 60s;

TEST(ChangeNotifier, AWakeBeforeTheWaitEndsIt)
{
    ChangeNotifier notifier;
    notifier.wake();
    const Clock::time_point start = Clock::now();
    notifier.wait(kNever);
    EXPECT_LT(Clock::now() - start, kNever);
}

TEST(ChangeNotifier, AWriteToTheWatchedFileEndsTheWait)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("att.log"));
    QFile log(path);
    ASSERT_TRUE(log.open(QIODevice::WriteOnly));
    ChangeNotifier notifier;
    notifier.watchPath(path);
    notifier.watchFile(path);
    std::thread writer([&] {
        std::this_thread::sleep_for(100ms);
        log.write("line\n");
        log.flush();
    });
    const Clock::time_point start = Clock::now();
    notifier.wait(kNever);
    EXPECT_LT(Clock::now() - start, kNever);
    writer.join();
}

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
