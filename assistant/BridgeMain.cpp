// KelvoMCP: the stdio MCP server that hands every message to the running DAW.
#include "AssistantShared.h"
#include "JsonGuard.h"
#include "KelvoVersion.h"
#include "ModernEra.h"

#include <unistd.h>

#include <cstring>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace
{
// Writes one line of JSON text and flushes it at once, so the client sees
// every reply while the process keeps running. The line feed goes into the
// same write, so a long line still leaves in a single system call.
void sendText (std::string text)
{
    text += '\n';
    std::cout.write (text.data(), (std::streamsize) text.size());
    std::cout.flush();
}

// Writes one value as one line of single-line JSON.
void send (const juce::var& value)
{
    sendText (juce::JSON::toString (value, true, 15).toStdString());
}

// Writes a diagnostic line to standard error the first time it comes up:
// the endpoint file is read for every message, and one line says enough.
void tellOnce (const std::string& line)
{
    static std::set<std::string> told;

    if (told.insert (line).second)
    {
        std::cerr << line << "\n";
        std::cerr.flush();
    }
}

std::string whyEndpointIsRefused (kelvo::assistant::EndpointProblem problem)
{
    using kelvo::assistant::EndpointProblem;

    switch (problem)
    {
        case EndpointProblem::symbolicLink:     return "it is a symbolic link";
        case EndpointProblem::notRegularFile:   return "it is not a regular file";
        case EndpointProblem::unreadable:       return "it can't be read";
        case EndpointProblem::anotherUsersFile: return "it belongs to another user";
        case EndpointProblem::writableByOthers: return "other users may change it (it must be writable by you only)";
        case EndpointProblem::tooLarge:         return "it is larger than 64 KiB";
        case EndpointProblem::noPortAndToken:   return "it holds no usable port and token";
        case EndpointProblem::badToken:         return "its token is not 32 to 512 printable characters without spaces";
        case EndpointProblem::missing:
        case EndpointProblem::none:             break;
    }

    return {};
}

// The endpoint named by the endpoint file, if it is one to trust. A missing
// file is the usual state while Kelvo is closed and goes unmentioned.
std::optional<kelvo::assistant::Endpoint> trustedEndpoint()
{
    // The file's place is fixed for the life of the process (working it out
    // reads the desktop's folder settings), but its content is read anew for
    // every message, so a DAW that starts, stops or moves is picked up from
    // the next line on.
    static const auto file = kelvo::assistant::endpointFile();
    static const auto path = file.getFullPathName().toStdString();

    // While Kelvo is closed there is no file, for line after line: asking
    // whether it exists costs about half of a failed attempt to open it.
    if (::access (path.c_str(), F_OK) != 0)
        return std::nullopt;

    auto problem = kelvo::assistant::EndpointProblem::none;
    const auto endpoint = kelvo::assistant::readEndpoint (file, problem);
    const auto why = whyEndpointIsRefused (problem);

    if (! why.empty())
        tellOnce ("KelvoMCP: not using " + path + ": " + why + ".");

    return endpoint;
}

// The method as text. An object or array is shown as its JSON, not as the
// memory address that converting it to text would give.
juce::String methodText (const juce::var& method)
{
    if (method.isObject() || method.isArray())
        return juce::JSON::toString (method, true, 15);

    return method.toString();
}

// The DAW speaks the 2025 era: to a modern request, its result goes out with
// what the modern era requires added. Errors, and anything but an object
// holding a result, go out as they came.
void completeForModernRequest (const juce::var& request, juce::var& answer)
{
    auto* reply = answer.getDynamicObject();

    if (reply == nullptr || ! reply->hasProperty ("result"))
        return;

    // A copy of a var shares the object it holds: completing it completes the answer's.
    auto result = reply->getProperty ("result");
    kelvo::assistant::completeModernResult (methodText (request.getProperty ("method", {})), result);
}

// Offers a parsed message (object or batch) to the running DAW; true when that
// settled it. The message goes as it came; only the reply to a modern request
// is completed.
bool forwardToKelvo (const juce::var& message, kelvo::assistant::Era era)
{
    const auto endpoint = trustedEndpoint();

    if (! endpoint)
        return false;

    juce::String reply;
    const auto status = kelvo::assistant::postToKelvo (*endpoint, juce::JSON::toString (message, true, 15), reply, 20000);

    if (status == 200)
    {
        // JSON null and text that is not JSON both parse to void: nothing to relay.
        juce::var answer;
        kelvo::assistant::parseJson (reply.toRawUTF8(), reply.getNumBytesAsUTF8(), answer);

        if (era == kelvo::assistant::Era::modern)
            completeForModernRequest (message, answer);

        if (! answer.isVoid())
            send (answer);

        return true;
    }

    if (status == 202)
        return true;

    const auto listener = [&] { return "KelvoMCP: Kelvo can't be reached: the listener on 127.0.0.1:" + std::to_string (endpoint->port); };

    if (status == kelvo::assistant::peerOfAnotherUser)
        tellOnce (listener() + " belongs to another user, so the token was not sent.");
    else if (status == kelvo::assistant::peerNotFound)
        tellOnce (listener() + " is not one of this user's sockets, so the token was not sent.");
    else if (status != 0)
    {
        std::cerr << "KelvoMCP: Kelvo answered HTTP " << status << ": " << reply.toRawUTF8() << "\n";
        std::cerr.flush();
    }

    return false;
}

const char* const programVersion = KELVO_VERSION;

const char* const offlineToolError = "Kelvo isn't open, or its AI assistant connection is off. Open Kelvo and turn it "
                                     "on in Options > AI Assistant, then try again.";

bool isRequest (const juce::var& message)
{
    auto* object = message.getDynamicObject(); // null for arrays, which also claim to be objects
    return object != nullptr && object->hasProperty ("id");
}

// A value as single-line JSON text. Whole numbers, the usual ids, are written
// directly, as the JSON writer writes them.
std::string jsonText (const juce::var& value)
{
    if (value.isInt() || value.isInt64())
        return std::to_string (static_cast<juce::int64> (value));

    return juce::JSON::toString (value, true, 15).toStdString();
}

// The results of the bridge's own answers that never change, written to JSON
// text once per process, the first time one is needed.
struct LocalResults
{
    std::string pong;
    std::string toolList, modernToolList;
    std::string toolCallRefusal, modernToolCallRefusal;
    std::string discover;
    juce::StringArray revisions;
    std::vector<std::string> handshakes; // one per entry of `revisions`
    size_t unknownRevisionHandshake = 0; // the one for a revision not listed
};

// A local result as the modern era wants it.
std::string modernText (const juce::String& method, juce::var result)
{
    kelvo::assistant::completeModernResult (method, result);
    return jsonText (result);
}

const LocalResults& localResults()
{
    static const LocalResults results = []
    {
        using namespace kelvo::assistant;

        LocalResults r;
        r.pong = jsonText (new juce::DynamicObject());

        const auto toolList = [] { auto* list = new juce::DynamicObject();
                                   list->setProperty ("tools", toolDefinitions());
                                   return juce::var (list); };
        r.toolList = jsonText (toolList());
        r.modernToolList = modernText ("tools/list", toolList());

        r.toolCallRefusal = jsonText (toolText (offlineToolError, true));
        r.modernToolCallRefusal = modernText ("tools/call", toolText (offlineToolError, true));

        r.discover = jsonText (discoverResult (programVersion));

        r.revisions = handshakeVersions();

        for (const auto& revision : r.revisions)
        {
            auto* params = new juce::DynamicObject();
            params->setProperty ("protocolVersion", revision);
            r.handshakes.push_back (jsonText (handshakeResult (juce::var (params), programVersion)));
        }

        r.unknownRevisionHandshake = (size_t) r.revisions.indexOf (protocolVersions()[0]);

        return r;
    }();

    return results;
}

// The text that rpcResult (id, result) would be written as, around a result
// that is JSON text already.
std::string resultText (const juce::var& id, const std::string& result)
{
    const auto idText = jsonText (id);
    std::string text;
    text.reserve (40 + idText.size() + result.size());
    text += R"({"jsonrpc": "2.0", "id": )";
    text += idText;
    text += R"(, "result": )";
    text += result;
    text += '}';
    return text;
}

// The bridge's own answer to a request, as JSON text, for when the DAW does
// not answer it. A modern request's tool list and tool error take the modern
// shape; every other answer is the same in both eras.
std::string answerLocally (const juce::var& message, kelvo::assistant::Era era)
{
    using namespace kelvo::assistant;

    const auto& results = localResults();
    const auto id = message.getProperty ("id", {});
    const auto method = methodText (message.getProperty ("method", {}));

    if (method == "initialize")
    {
        const auto requested = message.getProperty ("params", {}).getProperty ("protocolVersion", {}).toString();
        const auto index = results.revisions.indexOf (requested);
        return resultText (id, results.handshakes[index >= 0 ? (size_t) index : results.unknownRevisionHandshake]);
    }

    const auto modern = era == Era::modern;

    if (method == "ping")
        return resultText (id, results.pong);

    if (method == "tools/list")
        return resultText (id, modern ? results.modernToolList : results.toolList);

    if (method == "tools/call")
        return resultText (id, modern ? results.modernToolCallRefusal : results.toolCallRefusal);

    return jsonText (rpcError (id, -32601, "Method not found: " + method));
}

// Answers every request of a batch in order; notifications and anything that
// is not an object get nothing, and a batch without requests gets no line.
// The answers are joined as the JSON writer writes an array on one line.
void answerBatchLocally (const juce::Array<juce::var>& batch)
{
    std::string answers;

    for (const auto& element : batch)
    {
        if (isRequest (element))
        {
            answers += answers.empty() ? "[" : ", ";
            answers += answerLocally (element, kelvo::assistant::Era::handshake);
        }
    }

    if (! answers.empty())
        sendText (answers + "]");
}

// A batch is of the 2025 era whatever its members carry (the modern era has
// no batches): it is forwarded as a whole, its reply relayed as it came, and
// when the DAW does not settle it, each request in it gets its 2025 answer.
void handleBatch (const juce::var& message, const juce::Array<juce::var>& batch)
{
    if (! forwardToKelvo (message, kelvo::assistant::Era::handshake))
        answerBatchLocally (batch);
}

// One message: offered to the DAW, and answered here when the DAW does not.
// A version KelvoMCP does not speak and the question which ones it speaks are
// answered here, Kelvo running or not, and never forwarded.
void handleMessage (const juce::var& message)
{
    using namespace kelvo::assistant;

    const auto era = eraOf (message);
    const auto askedHere = era == Era::unsupported
                        || (era == Era::modern && methodText (message.getProperty ("method", {})) == "server/discover");

    if (askedHere)
    {
        if (isRequest (message))
            sendText (era == Era::unsupported ? jsonText (unsupportedVersionError (message))
                                              : resultText (message.getProperty ("id", {}), localResults().discover));
        return;
    }

    if (forwardToKelvo (message, era))
        return;

    if (isRequest (message))
        sendText (answerLocally (message, era));
}

void handleLine (const std::string& line)
{
    // The bytes are checked before JUCE sees them: invalid UTF-8, nesting deep
    // enough to exhaust the parser's stack and numbers it cannot hold are all a
    // parse error. A line of nothing but white space parses to void.
    juce::var message;
    const auto parsed = kelvo::assistant::parseJson (line.data(), line.size(), message);

    if (parsed.wasOk() && message.isVoid())
        return;

    if (parsed.failed() || ! (message.isObject() || message.isArray()))
    {
        send (kelvo::assistant::rpcError ({}, -32700, "Parse error"));
        return;
    }

    if (auto* batch = message.getArray())
        handleBatch (message, *batch);
    else
        handleMessage (message);
}

void printHelp()
{
    std::cout << "KelvoMCP: lets an AI app (an MCP client) see and control Kelvo.\n"
                 "Add it to the app as a local (stdio) MCP server, then turn the connection on in\n"
                 "Kelvo: Options > AI Assistant. It reads "
              << kelvo::assistant::endpointFile().getFullPathName().toStdString() << "\n"
              << std::flush;
}
} // namespace

// The fuzz target compiles this file into itself with its own entry point.
#ifndef KELVO_BRIDGE_NO_MAIN
int main (int argc, char* argv[])
{
    // The first argument that is recognised decides; the others are ignored.
    for (int i = 1; i < argc; ++i)
    {
        if (std::strcmp (argv[i], "--version") == 0)
        {
            std::cout << "KelvoMCP " << programVersion << "\n" << std::flush;
            return 0;
        }

        if (std::strcmp (argv[i], "--help") == 0 || std::strcmp (argv[i], "-h") == 0)
        {
            printHelp();
            return 0;
        }
    }

    std::ios_base::sync_with_stdio (false);

    std::string line;

    while (std::getline (std::cin, line))
        handleLine (line);

    return 0;
}
#endif
