/*
 * Turns one HTTP request into its MCP reply. respondTo checks, in order, the Origin header, the
 * path, the method, the bearer token, whether the body arrived completely and whether it is JSON,
 * then passes the parsed body to answerMessage. answerMessage sends a single message, or each
 * member of a batch, through answerOne, which picks the reply by method. Tool calls take the
 * Host's projectLock around the shared Project. A void reply becomes an empty 202, and anything
 * else is sent as JSON with status 200.
 */
#include "McpHost.h"
#include "EndpointFile.h"
#include "McpMessages.h"
#include "ToolCatalogue.h"

namespace kelvo::standin
{
namespace
{
using namespace kelvo::assistant;

// One mebibyte, the figure quoted in the 413 text; it is used only to tell an oversized body from
// a truncated one.
constexpr juce::int64 largestBody = 1048576;

// The var holds the new DynamicObject by reference count, so nothing here frees it.
juce::var object (std::initializer_list<std::pair<const char*, juce::var>> members)
{
    auto* o = new juce::DynamicObject();
    for (auto& [name, value] : members)
        o->setProperty (name, value);
    return juce::var (o);
}

// The name is checked before locking, so a bad call gets -32602 without waiting for the project.
juce::var callToolReply (Host& host, const juce::var& id, const juce::var& params)
{
    auto name = params["name"].toString();
    if (name.isEmpty())
        return rpcError (id, -32602, "Invalid params: tools/call needs the name of a tool");
    if (! isKnownTool (name))
        return rpcError (id, -32602, "Unknown tool: " + name);

    std::lock_guard<std::mutex> lock (host.projectLock);
    // A tool's own failure comes back as an ordinary result carrying the error flag, not as a
    // JSON-RPC error.
    auto outcome = callTool (host.project, name, params["arguments"], host.version, juce::Time::getMillisecondCounter());
    return rpcResult (id, toolText (outcome.text, outcome.isError));
}

// One message of a batch, or a message on its own.
juce::var answerOne (Host& host, const juce::var& message)
{
    // A number, string or nested array is not an object, so it gets an error with a null id.
    auto* fields = message.getDynamicObject();
    if (fields == nullptr)
        return rpcError ({}, -32600, "Invalid Request");

    auto id = message["id"];
    if (! fields->hasProperty ("method"))
    {
        // A client's response to a request of ours: nothing is owed for it.
        if (fields->hasProperty ("result") || fields->hasProperty ("error"))
            return {};
        return rpcError (id, -32600, "Invalid Request");
    }
    // This is tested only after "method" is found, so a message with a method but no id gets no
    // reply, even when the method is unknown.
    if (! fields->hasProperty ("id"))
        return {}; // notification

    auto method = message["method"].toString();
    auto params = message["params"];
    if (method == "initialize") return rpcResult (id, handshakeResult (params, host.version));
    if (method == "ping")       return rpcResult (id, new juce::DynamicObject());
    if (method == "tools/list") return rpcResult (id, object ({ { "tools", toolDefinitions() } }));
    if (method == "tools/call") return callToolReply (host, id, params);
    return rpcError (id, -32601, "Method not found: " + method);
}

juce::String plainText (int status, const juce::String& text)
{
    return httpResponse (status, text, "text/plain; charset=utf-8");
}

bool presentsToken (const HttpMessage& request, const juce::String& token)
{
    // Header names are looked up in lower case; substring (7) drops "Bearer ".
    auto authorization = request.headers["authorization"].trim();
    if (! authorization.startsWithIgnoreCase ("Bearer "))
        return false;
    // Our own token goes first: the comparison's work then depends only on its length.
    return tokensMatch (token, authorization.substring (7).trim());
}
} // namespace

juce::var answerMessage (Host& host, const juce::var& message)
{
    if (! message.isArray())
        return answerOne (host, message);

    // An empty batch gets one error object, not an array.
    if (message.size() == 0)
        return rpcError ({}, -32600, "Invalid Request");

    juce::Array<juce::var> replies;
    // Void replies are dropped, so a batch of only notifications and responses returns void and
    // respondTo sends 202.
    for (auto& element : *message.getArray())
        if (auto reply = answerOne (host, element); ! reply.isVoid())
            replies.add (reply);
    return replies.isEmpty() ? juce::var() : juce::var (replies);
}

juce::String respondTo (Host& host, const HttpMessage& request, bool complete)
{
    if (request.method.isEmpty())
        return {}; // no request line arrived: nobody to answer

    // A browser adds Origin to every cross-site request; a web page must not drive the DAW.
    if (request.headers.containsKey ("origin"))
        return plainText (403, "Requests from web pages are not accepted.");
    if (request.path != "/mcp")
        return plainText (404, "Only /mcp is served here.");
    if (request.method != "POST")
        return plainText (405, "Use POST.");
    if (! presentsToken (request, host.token))
        return plainText (401, "Missing or wrong access token.");

    // With Content-Length 2000000 the reply is 413; a shorter declared body that still fell short
    // gets 400.
    if (! complete)
    {
        if (request.headers["content-length"].getLargeIntValue() > largestBody)
            return plainText (413, "The body is larger than 1048576 bytes.");
        return plainText (400, "The body did not arrive completely.");
    }

    juce::var message;
    // A valid JSON scalar such as 42 is refused here before any JSON-RPC handling.
    if (juce::JSON::parse (request.body, message).failed() || ! (message.isObject() || message.isArray()))
        return plainText (400, "The body is not a JSON object or array.");

    auto reply = answerMessage (host, message);
    if (reply.isVoid())
        return httpResponse (202, {}, {});
    // The reply is written on one line, with numbers kept to at most 15 decimal places.
    return httpResponse (200, juce::JSON::toString (reply, true, 15), "application/json");
}

} // namespace kelvo::standin
