#pragma once

// Endpoint files that KelvoMCP must not trust, put where the endpoint file
// goes: the kinds of file a careless or hostile local user can leave there.

#include <juce_core/juce_core.h>

#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace kelvo::test
{

// The text of a well-formed endpoint file naming this port and token.
juce::String endpointJson (int port, const juce::String& token);

struct HostileEndpointFile
{
    const char* name;
    // Makes the file at `path` around the given endpoint text; false when it could not.
    std::function<bool (const juce::File& path, const juce::String& goodText)> make;
    bool needsRoot = false; // chowns to another user
};

// A FIFO, a link to /dev/zero, a sparse file of 600 MB, a file of another user,
// one that anyone may write, a link to a good file, and a token carrying CR LF.
std::vector<HostileEndpointFile> hostileEndpointFiles();

// The uid and gid of the user "nobody" and the group "nogroup"; false when
// either is missing.
bool nobodyIds (uid_t& uid, gid_t& gid);

// Why a test that needs root or a second user cannot run here; empty when it can.
std::string whyNoSecondUser();

// True, after a "[ SKIPPED  ]" line with the reason, when `file` needs root
// and a second user that this run doesn't have.
bool cannotMakeHere (const HostileEndpointFile& file);

} // namespace kelvo::test
