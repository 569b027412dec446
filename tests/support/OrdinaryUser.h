#pragma once

// Running the engine as an ordinary user would: without root's rights, with
// the usual umask 022. The tests run as root, so the engine's child program
// runs as the user nobody; a name that the engine wrongly resolved to
// someone's home folder (root's own /root among them) then can't be written.

#include "Process.h"

namespace kelvo::test
{

/** `command` run with umask 022 by the user nobody (group nogroup, no other
    groups) when this process is root, by this process's user otherwise. */
Command asOrdinaryUser (const Command& command);

/** Gives everything at and below `folder` to the user that asOrdinaryUser
    runs as (nothing to do when this process is not root); false when that
    failed. */
bool handToOrdinaryUser (const juce::File& folder);

} // namespace kelvo::test
