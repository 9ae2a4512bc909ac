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

// Polls until `done` holds, giving up only once `progress` (a count that
// grows while the other side works) has stood still for `deadline`: a slow
// but working program on a loaded machine is waited for, a stuck one is not.
template <typename Done, typename Progress>
bool waitWhileProgressing(Done&& done, Progress&& progress, std::chrono::milliseconds deadline = kGenerousDeadline)
{
    for (;;) {
        const auto before = progress();
        if (waitUntil([&] { return done() || progress() != before; }, deadline)) {
            if (done())
                return true;
        } else {
            return false;
        }
    }
}

}  // namespace att::test
