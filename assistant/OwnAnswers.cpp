/*
 * Answers requests from JSON text made once per process. localResults fills a static LocalResults
 * the first time it is needed, and the functions then only read it. Each answer puts a request's
 * id around one of these fixed results with resultText, so only the id is written to JSON per
 * call. answerLocally picks the result by method and era. answerBatchLocally joins answers for a
 * batch's requests, and discoverAnswer wraps the stored discover result.
 */
#include "OwnAnswers.h"
#include "KelvoVersion.h"
#include "McpMessages.h"
#include "ToolCatalogue.h"

#include <vector>

namespace kelvo::assistant
{
namespace
{
const char* const programVersion = KELVO_VERSION;

const char* const offlineToolError = "Kelvo isn't open, or its AI assistant connection is off. Open Kelvo and turn it "
                                     "on in Options > AI Assistant, then try again.";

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
    // The position in `handshakes` of the answer used when the requested revision is not in
    // `revisions`.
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
    // A function-local static is initialised once, and C++ makes that thread-safe, so every later
    // call just reads the finished texts.
    static const LocalResults results = []
    {
        LocalResults r;
        r.pong = jsonText (new juce::DynamicObject());

        // The lambda makes a new object on each call. modernText completes its argument in place,
        // and var copies share one DynamicObject, so the 2025 and modern texts each get their own
        // object.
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

        // revisions is "2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05", so this is 1.
        // handshakes[1] was built by asking for "2025-06-18", the same revision handshakeResult
        // falls back to.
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
    // The fixed text around the id and result is 38 characters, so 40 covers it without
    // reallocating.
    text.reserve (40 + idText.size() + result.size());
    text += R"({"jsonrpc": "2.0", "id": )";
    text += idText;
    text += R"(, "result": )";
    text += result;
    text += '}';
    return text;
}


} // namespace

juce::String methodText (const juce::var& method)
{
    if (method.isObject() || method.isArray())
        return juce::JSON::toString (method, true, 15);

    return method.toString();
}

bool isRequest (const juce::var& message)
{
    auto* object = message.getDynamicObject(); // null for arrays, which also claim to be objects
    return object != nullptr && object->hasProperty ("id");
}

std::string jsonText (const juce::var& value)
{
    // Whole numbers are written with std::to_string, so an id of 7 comes out as 7. Every other
    // value goes through the JSON writer on one line.
    if (value.isInt() || value.isInt64())
        return std::to_string (static_cast<juce::int64> (value));

    return juce::JSON::toString (value, true, 15).toStdString();
}

std::string answerLocally (const juce::var& message, kelvo::assistant::Era era)
{
    const auto& results = localResults();
    const auto id = message.getProperty ("id", {});
    const auto method = methodText (message.getProperty ("method", {}));

    if (method == "initialize")
    {
        const auto requested = message.getProperty ("params", {}).getProperty ("protocolVersion", {}).toString();
        const auto index = results.revisions.indexOf (requested);
        // handshakes was filled in the order of `revisions`, so the index fits both. "2025-03-26"
        // gives index 2 and its own handshake, while an unknown revision gives -1 and
        // handshakes[1].
        return resultText (id, results.handshakes[index >= 0 ? (size_t) index : results.unknownRevisionHandshake]);
    }

    // The era only decides between the two shapes of the tool list and of the tool error; the
    // handshake and ping answers are the same in both eras.
    const auto modern = era == Era::modern;

    if (method == "ping")
        return resultText (id, results.pong);

    if (method == "tools/list")
        return resultText (id, modern ? results.modernToolList : results.toolList);

    if (method == "tools/call")
        return resultText (id, modern ? results.modernToolCallRefusal : results.toolCallRefusal);

    // -32601 is JSON-RPC's "Method not found". This also answers "server/discover", which has its
    // own function, discoverAnswer.
    return jsonText (rpcError (id, -32601, "Method not found: " + method));
}

std::string answerBatchLocally (const juce::Array<juce::var>& batch)
{
    std::string answers;

    for (const auto& element : batch)
    {
        // Notifications, which have no id, and elements that are not objects are skipped and get
        // no answer.
        if (isRequest (element))
        {
            // The first answer opens the array and later ones are joined with ", ". For request,
            // notification, request this gives "[a, b]", and a batch with no requests gives empty
            // text with no brackets.
            answers += answers.empty() ? "[" : ", ";
            // Batch elements are always answered in the 2025 shape, whatever era their own _meta
            // names.
            answers += answerLocally (element, Era::handshake);
        }
    }

    return answers.empty() ? answers : answers + "]";
}

std::string discoverAnswer (const juce::var& request)
{
    return resultText (request.getProperty ("id", {}), localResults().discover);
}

} // namespace kelvo::assistant
