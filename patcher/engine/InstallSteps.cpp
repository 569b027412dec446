/*
 * Marks quitting, then polls every 5 ms until the running install-step count reaches zero.
 */
#include "InstallSteps.h"

namespace kelvo::patcher
{

std::atomic<int> runningInstallSteps { 0 };
std::atomic<bool> quitting { false };

void waitForInstallSteps()
{
    quitting.store (true);

    while (runningInstallSteps.load() > 0)
        juce::Thread::sleep (5);
}

} // namespace kelvo::patcher
