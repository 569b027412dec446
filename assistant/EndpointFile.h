#pragma once

// The endpoint file, through which the DAW tells KelvoMCP its port and access
// token: reading it as a file anyone may have put there, writing it so that no
// reader sees half of it, and the token itself.
//
// Threads: nothing here keeps state between calls, so any thread may call any
// function. Failures are values (false, an empty optional), never exceptions.

#include <juce_core/juce_core.h>

#include <optional>

namespace kelvo::assistant
{

/** Where the DAW listens for the assistant connection, and the token it wants. */
struct Endpoint
{
    int port = 0;
    juce::String token;
};

/** Why readEndpoint gave nothing. */
enum class EndpointProblem
{
    none,             // the file named a usable endpoint
    missing,          // there is no file (Kelvo is not running, or never was)
    symbolicLink,     // the name is a link, which is not followed
    notRegularFile,   // a folder, a FIFO, a device or a socket
    unreadable,       // it could not be opened or read
    anotherUsersFile, // owned by someone other than this process's effective user
    writableByOthers, // its group or everyone may write to it
    tooLarge,         // more than maxEndpointFileBytes
    noPortAndToken,   // not a JSON object with a port from 1 to 65535 and a token
    badToken          // a token that is not 32 to 512 printable ASCII characters without spaces
};

/** The largest endpoint file that readEndpoint reads. */
constexpr int maxEndpointFileBytes = 65536;

/** The endpoint in `file`. The file is opened without following a final
    link and without waiting (a FIFO cannot block), and is taken only when it
    is a regular file of this process's effective user that neither the group
    nor others may write, of at most maxEndpointFileBytes (no more is ever
    read). Its text must be a JSON object whose "port" is a number (or numeric
    text) from 1 to 65535 and whose "token" is 32 to 512 printable ASCII
    characters without spaces, so it cannot carry line breaks into a request.
    An empty optional otherwise, with `problem` saying why (none on success):
    also for text that is not valid UTF-8, nested deeper than 512 levels or
    holding a number beyond 64 bits. */
std::optional<Endpoint> readEndpoint (const juce::File& file, EndpointProblem& problem);

/** readEndpoint without the reason. */
std::optional<Endpoint> readEndpoint (const juce::File& file);

/** Writes the endpoint to `file` as {"port", "token", "note"} JSON, making its
    folder. The text goes into a new file of mode 0600 in the same folder
    (created exclusively, never through a link), which is then renamed into
    place: a link or file at `file` is replaced, never written through, and a
    reader sees the old file or the whole new one. False when any step failed;
    `file` is then unchanged. */
bool writeEndpoint (const Endpoint& endpoint, const juce::File& file);

/** A new access token: 64 lower-case hex digits from std::random_device. */
juce::String makeToken();

/** True when both tokens are the same non-empty text. Takes the same time
    whatever the position of the first difference. */
bool tokensMatch (const juce::String& first, const juce::String& second);

} // namespace kelvo::assistant
