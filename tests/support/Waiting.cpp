/*
 * Polls a condition until a steady-clock deadline, running a caller-chosen step between failed
 * checks; the pausing overload only supplies a sleep as that step.
 */
#include "Waiting.h"

#include <chrono>
#include <thread>

namespace kelvo::test
{

bool waitUntil (const std::function<bool()>& condition, int timeoutMs, const std::function<void()>& between)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);

    while (std::chrono::steady_clock::now() < deadline)
    {
        if (condition())
            return true;

        between();
    }

    // A final check after the deadline, so even a timeout of 0 evaluates the condition once.
    return condition();
}

bool waitUntil (const std::function<bool()>& condition, int timeoutMs, int pauseMs)
{
    return waitUntil (condition, timeoutMs, [pauseMs] { std::this_thread::sleep_for (std::chrono::milliseconds (pauseMs)); });
}

} // namespace kelvo::test
