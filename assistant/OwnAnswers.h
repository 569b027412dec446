#pragma once

// KelvoMCP's own answers: what it says by itself when the DAW does not settle
// a request (the handshake, ping, the six tools, and the tool error that says
// how to switch the connection on), and what it always says itself
// (server/discover). Each answer is a whole JSON-RPC response written as
// single-line JSON text, without the line feed.
//
// Threads: the texts that never change are made once per process, the first
// time one is needed; any thread may call any function.

#include "ModernEra.h"

#include <juce_core/juce_core.h>

#include <string>

namespace kelvo::assistant
{

/** A message's "method" as text. An object or array is written as its JSON,
    not as the memory address that converting it to text would give. */
juce::String methodText (const juce::var& method);

/** True for an object holding an "id": a request, which is owed an answer.
    Arrays, which also claim to be objects, are not. */
bool isRequest (const juce::var& message);

/** A value as single-line JSON text, as the JSON writer writes it; whole
    numbers, the usual ids, are written directly. */
std::string jsonText (const juce::var& value);

/** KelvoMCP's answer to `request`, for when the DAW does not answer it: the
    handshake (the revision asked for when it is one of handshakeVersions(),
    else the newest of protocolVersions()), an empty result to "ping", the six
    tools to "tools/list", the tool error that says how to switch the
    connection on to "tools/call", and -32601 "Method not found: <method>" to
    anything else. A modern request's tool list and tool error take the modern
    shape (completeModernResult); every other answer is the same in both eras. */
std::string answerLocally (const juce::var& request, Era era);

/** The 2025 era's answers to every request of a batch, in order, as one JSON
    array on one line, as the JSON writer writes it. Notifications and anything
    that is not an object get nothing; empty when the batch holds no request. */
std::string answerBatchLocally (const juce::Array<juce::var>& batch);

/** The answer to a modern "server/discover" request (discoverResult). */
std::string discoverAnswer (const juce::var& request);

} // namespace kelvo::assistant
