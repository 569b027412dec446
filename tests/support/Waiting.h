#pragma once

// Waiting in tests on a condition, never for a fixed time: the one loop that
// checks, pauses and gives up at a deadline.

#include <functional>

namespace kelvo::test
{

// Checks `condition` until it holds, calling `between` after each check that
// found it false (a short pause, or a step of the message loop), for at most
// `timeoutMs`. Answers whether it held: the condition is checked once more at
// the deadline.
bool waitUntil (const std::function<bool()>& condition, int timeoutMs, const std::function<void()>& between);

// waitUntil with a pause of `pauseMs` between checks.
bool waitUntil (const std::function<bool()>& condition, int timeoutMs, int pauseMs = 5);

} // namespace kelvo::test
