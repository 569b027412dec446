#pragma once

// Quitting must never cut an installation in half. The engine runs each step
// that changes the installation through runToCompletion, which counts it here
// while it runs; the application's shutdown raises
// `quitting` and waits until the count is back to zero. A step that would start
// after that refuses to. Both sides store first and load second (sequentially
// consistent), so at least one of them sees the other: either the step sees
// `quitting` and never starts, or the shutdown sees the step and waits for it.

#include <juce_core/juce_core.h>

#include <atomic>

namespace kelvo::patcher
{

/** How many installation steps are running now, process-wide. */
extern std::atomic<int> runningInstallSteps;

/** Raised once by waitForInstallSteps: no installation step starts after it. */
extern std::atomic<bool> quitting;

/** Runs `step` (a callable returning juce::Result) to its end, counted in
    runningInstallSteps; fails with "Cancelled." without running it once the
    application is quitting. Any thread. */
template <typename Step>
juce::Result runToCompletion (Step&& step)
{
    ++runningInstallSteps;

    if (quitting.load())
    {
        --runningInstallSteps;
        return juce::Result::fail ("Cancelled.");
    }

    auto result = step();
    --runningInstallSteps;
    return result;
}

/** Raises `quitting` and returns once no installation step runs any more.
    Blocks: the application calls it once, as it shuts down. */
void waitForInstallSteps();

} // namespace kelvo::patcher
