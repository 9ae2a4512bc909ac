#include "platform/changenotifier.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <chrono>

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

// A change made before the wait is kept for it, as a wake() is.
TEST(ChangeNotifier, AWriteToTheWatchedFileEndsTheWait)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("att.log"));
    QFile log(path);
    ASSERT_TRUE(log.open(QIODevice::WriteOnly));
    ChangeNotifier notifier;
    notifier.watchPath(path);
    notifier.watchFile(path);
    ASSERT_EQ(log.write("line\n"), 5);
    ASSERT_TRUE(log.flush());
    const Clock::time_point start = Clock::now();
    notifier.wait(kNever);
    EXPECT_LT(Clock::now() - start, kNever);
}

}  // namespace
}  // namespace att
