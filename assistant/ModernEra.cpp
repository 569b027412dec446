/*
 * Sorts messages into eras by the protocol version under params._meta, and builds the modern era's
 * discover result, its unsupported-version error and the members a modern result needs.
 * namedVersion is shared by eraOf and unsupportedVersionError, so both read the same member.
 * supportedVersions() puts modernRevision in front of handshakeVersions(), giving five revisions
 * from "2026-07-28" down to "2024-11-05". completeModernResult only adds missing members, apart
 * from reordering the tools of "tools/list".
 */
#include "ModernEra.h"
#include "McpMessages.h"

#include <algorithm>

namespace kelvo::assistant
{
namespace
{
const char* const versionKey = "io.modelcontextprotocol/protocolVersion";
const char* const serverInfoKey = "io.modelcontextprotocol/serverInfo";
const char* const publicScope = "public";

// The protocol version named in the message's params' _meta; nullptr when it names none.
const juce::var* namedVersion (const juce::var& message)
{
    const auto params = message.getProperty ("params", {});
    auto* paramsObject = params.getDynamicObject(); // null for arrays and for anything but an object
    auto* meta = paramsObject != nullptr ? paramsObject->getProperty ("_meta").getDynamicObject() : nullptr;

    if (meta == nullptr || ! meta->hasProperty (versionKey))
        return nullptr;

    // The pointer points into the message's own _meta object, so it stays valid only while
    // `message` holds that object unchanged.
    return meta->getProperties().getVarPointer (versionKey);
}

void addWhenMissing (juce::DynamicObject& object, const char* name, const juce::var& value)
{
    // An existing member keeps its value and place. A new one goes after the others because
    // DynamicObject keeps insertion order.
    if (! object.hasProperty (name))
        object.setProperty (name, value);
}

void sortByName (const juce::var& tools)
{
    // A "tools" value that is not an array is left as it is.
    if (auto* array = tools.getArray())
        std::stable_sort (array->begin(), array->end(), [] (const juce::var& a, const juce::var& b)
                          { return a.getProperty ("name", {}).toString() < b.getProperty ("name", {}).toString(); });
}
} // namespace

juce::StringArray supportedVersions()
{
    auto versions = handshakeVersions();
    versions.insert (0, modernRevision);
    return versions;
}

Era eraOf (const juce::var& message)
{
    const auto* version = namedVersion (message);

    if (version == nullptr)
        return Era::handshake;

    // A version given as a number, such as 20260728, is not text, so it counts as unsupported even
    // though its digits match.
    return version->isString() && supportedVersions().contains (version->toString()) ? Era::modern : Era::unsupported;
}

juce::var discoverResult (const juce::String& serverVersion)
{
    auto* meta = new juce::DynamicObject();
    meta->setProperty (serverInfoKey, serverInformation (serverVersion));

    auto* result = new juce::DynamicObject();
    result->setProperty ("resultType", "complete");
    result->setProperty ("supportedVersions", supportedVersions());
    result->setProperty ("capabilities", serverCapabilities());
    result->setProperty ("_meta", juce::var (meta));
    result->setProperty ("instructions", instructions());
    result->setProperty ("ttlMs", discoverTtlMs);
    result->setProperty ("cacheScope", publicScope);
    return juce::var (result);
}

juce::var unsupportedVersionError (const juce::var& message)
{
    const auto* version = namedVersion (message);
    // When no version is named, the void var is written as JSON rather than as text.
    const auto named = version == nullptr ? juce::var() : *version;

    auto* data = new juce::DynamicObject();
    data->setProperty ("supported", supportedVersions());
    // Text is kept as it is; anything else becomes single-line JSON, so the number 3 is given as
    // "3".
    data->setProperty ("requested", named.isString() ? named.toString() : juce::JSON::toString (named, true, 15));

    return rpcError (message.getProperty ("id", {}), unsupportedVersionCode, "Unsupported protocol version", juce::var (data));
}

void completeModernResult (const juce::String& method, juce::var& result)
{
    auto* object = result.getDynamicObject();

    if (object == nullptr || method == "initialize" || method == "ping")
        return;

    addWhenMissing (*object, "resultType", "complete");

    if (method != "tools/list")
        return;

    addWhenMissing (*object, "ttlMs", toolListTtlMs);
    addWhenMissing (*object, "cacheScope", publicScope);
    sortByName (object->getProperty ("tools"));
}

} // namespace kelvo::assistant
