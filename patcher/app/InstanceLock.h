#pragma once

// One Kelvo Patcher per user. JUCE's own single-instance rule is one lock file
// for the whole machine, which any other user could create and hold; this lock
// lives in the user's own settings folder instead.

namespace kelvo::patcher
{

/** What holdInstanceLock found. */
enum class InstanceLock
{
    held,          // this process holds it until it ends
    heldByAnother, // another patcher of this user runs
    unavailable    // no lock could be had (no folder, a link, another user's file...)
};

/** Takes the lock ~/.config/Kelvo/patcher.lock (made, mode 0600, when missing)
    for as long as the process runs. The file is opened without following a
    link or waiting on a FIFO, and only a regular file of the user's own is
    locked. Its descriptor is closed when a program is started (Kelvo, tar), so
    only the patcher itself holds it. Call it once, from main. */
InstanceLock holdInstanceLock();

} // namespace kelvo::patcher
