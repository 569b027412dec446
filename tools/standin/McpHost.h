#pragma once

// The host's answers: the HTTP rules every request passes through, and the
// JSON-RPC / MCP replies to the messages that get through them.

#include "LocalHttp.h"
#include "DemoProject.h"

#include <mutex>

namespace kelvo::standin
{

struct Host
{
    Project project;
    juce::String version;   // reported in "initialize" and describe_session
    juce::String token;     // the access token written to the endpoint file
    std::mutex projectLock; // each connection runs on its own thread
};

/** The reply to one JSON-RPC message or batch; void when nothing is owed
    (notifications, a client's responses, a batch of only those). Nothing is
    kept from one request to the next, so a request of MCP's 2026-07-28 era,
    which comes without a handshake and carries its version in its params'
    _meta, is answered like any other, in the 2025 era's shape, as Kelvo
    answers it; KelvoMCP adds what the modern era wants. */
juce::var answerMessage (Host& host, const juce::var& message);

/** The complete HTTP response to one request. `complete` is what readHttp
    returned; an empty result means: close the connection without answering. */
juce::String respondTo (Host& host, const assistant::HttpMessage& request, bool complete);

} // namespace kelvo::standin
