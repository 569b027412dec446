#pragma once

// Who started the patcher, which the screen's last state depends on and the
// command line tells.

namespace kelvo::patcher
{

/** Who started the patcher: once an update is done, Kelvo's own start asks
    for a restart of Kelvo, any other offers to open it. */
enum class StartedBy
{
    user,
    kelvo
};

} // namespace kelvo::patcher
