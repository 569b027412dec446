// KelvoMCP's loop: every line of standard input offered to the running DAW,
// and answered here when the DAW does not settle it.
#include "Bridge.h"
#include "EndpointFile.h"
#include "JsonGuard.h"
#include "LocalHttp.h"
#include "McpMessages.h"
#include "ModernEra.h"
#include "OwnAnswers.h"
#include "SettingsPaths.h"

#include <unistd.h>

#include <iostream>
#include <optional>
#include <set>
#include <string>

namespace kelvo::assistant
{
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

std::string whyEndpointIsRefused (EndpointProblem problem)
{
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
std::optional<Endpoint> trustedEndpoint()
{
    // The file's place is fixed for the life of the process (working it out
    // reads the desktop's folder settings), but its content is read anew for
    // every message, so a DAW that starts, stops or moves is picked up from
    // the next line on.
    static const auto file = endpointFile();
    static const auto path = file.getFullPathName().toStdString();

    // While Kelvo is closed there is no file, for line after line: asking
    // whether it exists costs about half of a failed attempt to open it.
    if (::access (path.c_str(), F_OK) != 0)
        return std::nullopt;

    auto problem = EndpointProblem::none;
    const auto endpoint = readEndpoint (file, problem);
    const auto why = whyEndpointIsRefused (problem);

    if (! why.empty())
        tellOnce ("KelvoMCP: not using " + path + ": " + why + ".");

    return endpoint;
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
    completeModernResult (methodText (request.getProperty ("method", {})), result);
}

// Offers a parsed message (object or batch) to the running DAW; true when that
// settled it. The message goes as it came; only the reply to a modern request
// is completed.
bool forwardToKelvo (const juce::var& message, Era era)
{
    const auto endpoint = trustedEndpoint();

    if (! endpoint)
        return false;

    juce::String reply;
    const auto status = postToKelvo (*endpoint, juce::JSON::toString (message, true, 15), reply, 20000);

    if (status == 200)
    {
        // JSON null and text that is not JSON both parse to void: nothing to relay.
        juce::var answer;
        parseJson (reply.toRawUTF8(), reply.getNumBytesAsUTF8(), answer);

        if (era == Era::modern)
            completeForModernRequest (message, answer);

        if (! answer.isVoid())
            send (answer);

        return true;
    }

    if (status == 202)
        return true;

    const auto listener = [&] { return "KelvoMCP: Kelvo can't be reached: the listener on 127.0.0.1:" + std::to_string (endpoint->port); };

    if (status == peerOfAnotherUser)
        tellOnce (listener() + " belongs to another user, so the token was not sent.");
    else if (status == peerNotFound)
        tellOnce (listener() + " is not one of this user's sockets, so the token was not sent.");
    else if (status != 0)
    {
        std::cerr << "KelvoMCP: Kelvo answered HTTP " << status << ": " << reply.toRawUTF8() << "\n";
        std::cerr.flush();
    }

    return false;
}

// A batch is of the 2025 era whatever its members carry (the modern era has
// no batches): it is forwarded as a whole, its reply relayed as it came, and
// when the DAW does not settle it, each request in it gets its 2025 answer.
void handleBatch (const juce::var& message, const juce::Array<juce::var>& batch)
{
    if (forwardToKelvo (message, Era::handshake))
        return;

    if (const auto answers = answerBatchLocally (batch); ! answers.empty())
        sendText (answers);
}

// One message: offered to the DAW, and answered here when the DAW does not.
// A version KelvoMCP does not speak and the question which ones it speaks are
// answered here, Kelvo running or not, and never forwarded.
void handleMessage (const juce::var& message)
{
    const auto era = eraOf (message);
    const auto askedHere = era == Era::unsupported
                        || (era == Era::modern && methodText (message.getProperty ("method", {})) == "server/discover");

    if (askedHere)
    {
        if (isRequest (message))
            sendText (era == Era::unsupported ? jsonText (unsupportedVersionError (message))
                                              : discoverAnswer (message));
        return;
    }

    if (forwardToKelvo (message, era))
        return;

    if (isRequest (message))
        sendText (answerLocally (message, era));
}
} // namespace

void handleLine (const std::string& line)
{
    // The bytes are checked before JUCE sees them: invalid UTF-8, nesting deep
    // enough to exhaust the parser's stack and numbers it cannot hold are all a
    // parse error. A line of nothing but white space parses to void.
    juce::var message;
    const auto parsed = parseJson (line.data(), line.size(), message);

    if (parsed.wasOk() && message.isVoid())
        return;

    if (parsed.failed() || ! (message.isObject() || message.isArray()))
    {
        send (rpcError ({}, -32700, "Parse error"));
        return;
    }

    if (auto* batch = message.getArray())
        handleBatch (message, *batch);
    else
        handleMessage (message);
}

void serveLines (std::istream& input)
{
    std::string line;

    while (std::getline (input, line))
        handleLine (line);
}

} // namespace kelvo::assistant
