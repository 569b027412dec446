#pragma once

// What MCP's 2026-07-28 revision asks of KelvoMCP beside the 2025 era's
// handshake: which era a message is of, the answer to "server/discover", the
// error for a revision it does not speak, and the members that the modern era
// requires in a result and a 2025-era result leaves out.

#include <juce_core/juce_core.h>

namespace kelvo::assistant
{

/** The revision of the modern era that KelvoMCP speaks. */
constexpr const char* modernRevision = "2026-07-28";

/** The error code of a request whose protocol version KelvoMCP does not speak. */
constexpr int unsupportedVersionCode = -32022;

/** How long a client may keep the discover result: an hour. It changes only
    with the program. */
constexpr int discoverTtlMs = 3600000;

/** How long a client may keep a tools/list result: five minutes. The list is
    the DAW's, which an update may change. */
constexpr int toolListTtlMs = 300000;

/** Every revision KelvoMCP speaks, newest first: modernRevision, then
    handshakeVersions(). */
juce::StringArray supportedVersions();

/** Which era a message is of, by the protocol version in its params' _meta. */
enum class Era
{
    handshake,  // no "io.modelcontextprotocol/protocolVersion": the 2025 era
    modern,     // one of supportedVersions(), as text
    unsupported // any other value
};

/** The era of `message` (an object): handshake when its "params" member is
    not an object holding an object "_meta" with the member
    "io.modelcontextprotocol/protocolVersion"; modern when that member is text
    equal to one of supportedVersions(); unsupported otherwise. */
Era eraOf (const juce::var& message);

/** The result of "server/discover", members in this order: "resultType"
    "complete", "supportedVersions", "capabilities" (serverCapabilities()),
    "_meta" holding "io.modelcontextprotocol/serverInfo"
    (serverInformation (serverVersion)), "instructions", and the cache hints
    "ttlMs" (discoverTtlMs) and "cacheScope" "public". */
juce::var discoverResult (const juce::String& serverVersion);

/** The error envelope for the request `message` whose protocol version is
    not spoken: code unsupportedVersionCode, "Unsupported protocol version",
    and "data" holding "supported" (supportedVersions()) and "requested" (the
    version the message named: itself when it is text, else its single-line
    JSON). */
juce::var unsupportedVersionError (const juce::var& message);

/** Completes, in place, the result of a modern request for `method` with what
    the modern era requires and a 2025-era result leaves out: "resultType"
    "complete" when it has none, and for "tools/list" the cache hints "ttlMs"
    (toolListTtlMs) and "cacheScope" ("public") when missing and the tools in
    the order of their names (a stable sort: equal names keep their order).
    Added members go after the others; nothing else changes. A result that is
    not an object is left as it is, and so are the results of "initialize"
    and "ping", methods the modern era does not have, which keep their 2025
    shape. */
void completeModernResult (const juce::String& method, juce::var& result);

} // namespace kelvo::assistant
