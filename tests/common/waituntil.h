#pragma once

#include <QElapsedTimer>

#include <chrono>
#include <thread>

// Waiting in tests for what another process or thread does: on the condition
// itself, never for a fixed time, with a deadline generous enough for a
// loaded machine and short enough that a hung program fails the test.
namespace att::test {

inline constexpr std::chrono::milliseconds kGenerousDeadline{60000};

// Polls `condition` until it holds or `deadline` has passed; whether it held.
template <typename Condition>
bool waitUntil(Condition&& condition, std::chrono::milliseconds deadline = kGenerousDeadline)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() >= deadline.count())
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace att::test
