#pragma once

// The word every layer of the patcher uses for how an installation is laid
// out: the installation moves releases in by it, the engine plans and runs
// updates by it, and the screen and the app pass it along.

namespace kelvo::updater
{

/** How an installation is laid out: a folder holding the program "Kelvo",
    or a Mac bundle "<name>.app" holding Contents/MacOS/Kelvo. */
enum class Layout
{
    macBundle = 0,
    folder = 1
};

} // namespace kelvo::updater
