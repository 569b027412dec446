/*
 * Builds the JSON values that the assistant connection exchanges, and handles the endpoint file
 * that tells a client where the DAW listens. The reply helpers wrap results and errors in JSON-RPC
 * 2.0 envelopes. handshakeResult picks a protocol revision and bundles capabilities, server
 * information and instructions. toolDefinitions assembles the tool catalogue from small schema
 * builders. writeEndpoint writes port and token into an exclusively created owner-only sibling
 * file and renames it into place, while readEndpoint opens without following links, checks
 * ownership, mode and size, then reads a bounded number of bytes and validates them.
 */
#include "AssistantShared.h"
#include "JsonGuard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>

namespace kelvo::assistant
{

//==============================================================================
// Settings location

juce::File settingsFolder()
{
    // Only a path is built on each call; nothing on disk is created or checked.
    return juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory).getChildFile ("Kelvo");
}

juce::File endpointFile()
{
    return settingsFolder().getChildFile ("assistant.json");
}

//==============================================================================
// JSON-RPC envelopes and MCP replies

juce::var rpcResult (const juce::var& id, const juce::var& result)
{
    // The var takes ownership of the reference-counted object, so the bare new needs no delete,
    // and properties keep their insertion order, which gives the jsonrpc, id, result order the
    // header promises.
    auto* object = new juce::DynamicObject();
    object->setProperty ("jsonrpc", "2.0");
    object->setProperty ("id", id);
    object->setProperty ("result", result);
    return juce::var (object);
}

juce::var rpcError (const juce::var& id, int code, const juce::String& message)
{
    // The error object is built first and nested under "error", so its members come out as code,
    // then message.
    auto* error = new juce::DynamicObject();
    error->setProperty ("code", code);
    error->setProperty ("message", message);

    auto* object = new juce::DynamicObject();
    object->setProperty ("jsonrpc", "2.0");
    object->setProperty ("id", id);
    object->setProperty ("error", juce::var (error));
    return juce::var (object);
}

juce::var rpcError (const juce::var& id, int code, const juce::String& message, const juce::var& data)
{
    // The getDynamicObject call cannot give null here, because the overload above always stores an
    // object under "error"; adding data afterwards puts it after message.
    auto envelope = rpcError (id, code, message);
    envelope["error"].getDynamicObject()->setProperty ("data", data);
    return envelope;
}

juce::StringArray protocolVersions()
{
    // Newest first, and the entry at index zero is the fallback that handshakeResult answers when
    // the client asks for a revision not in handshakeVersions.
    return { "2025-06-18", "2025-03-26", "2024-11-05" };
}

juce::StringArray handshakeVersions()
{
    auto versions = protocolVersions();
    // Inserting at the front keeps the accepted list newest first, while protocolVersions keeps
    // its own first entry, so the added revision is accepted when asked for but never chosen as
    // the fallback.
    versions.insert (0, "2025-11-25");
    return versions;
}

juce::String instructions()
{
    return "Kelvo is a small DAW (digital audio workstation). These tools read the project that is open in Kelvo "
           "and control its transport. Positions are in bars (1-based) and beats. A MIDI track's notes go through "
           "its plug-ins in order: a generator plug-in (one that makes its own notes, like an arpeggiator or a "
           "sequencer) comes before the instrument it drives. A MIDI track can take its notes from another MIDI "
           "track, and an audio track can take another track's sound; tracks that take their input from somewhere "
           "only hear it while armed or with monitoring set to In.";
}

juce::var toolText (const juce::String& text, bool isError)
{
    // The content array always holds exactly one text item; isError marks a failed tool call
    // inside an ordinary result instead of a JSON-RPC error envelope.
    auto* content = new juce::DynamicObject();
    content->setProperty ("type", "text");
    content->setProperty ("text", text);

    auto* object = new juce::DynamicObject();
    object->setProperty ("content", juce::Array<juce::var> { juce::var (content) });
    object->setProperty ("isError", isError);
    return juce::var (object);
}

juce::var serverCapabilities()
{
    auto* tools = new juce::DynamicObject();
    // False because toolDefinitions builds the same fixed array on every call, so the list never
    // changes while connected.
    tools->setProperty ("listChanged", false);

    auto* capabilities = new juce::DynamicObject();
    capabilities->setProperty ("tools", juce::var (tools));
    return juce::var (capabilities);
}

juce::var serverInformation (const juce::String& serverVersion)
{
    auto* serverInfo = new juce::DynamicObject();
    serverInfo->setProperty ("name", "kelvo");
    serverInfo->setProperty ("title", "Kelvo");
    serverInfo->setProperty ("version", serverVersion);
    return juce::var (serverInfo);
}

juce::var handshakeResult (const juce::var& params, const juce::String& serverVersion)
{
    // A requested revision outside handshakeVersions, a missing one included, is not echoed; the
    // newest of protocolVersions is answered instead, and the client decides whether to go on.
    const auto requested = params.getProperty ("protocolVersion", {}).toString();

    auto* result = new juce::DynamicObject();
    result->setProperty ("protocolVersion", handshakeVersions().contains (requested) ? requested : protocolVersions()[0]);
    result->setProperty ("capabilities", serverCapabilities());
    result->setProperty ("serverInfo", serverInformation (serverVersion));
    result->setProperty ("instructions", instructions());
    return juce::var (result);
}

//==============================================================================
// Tool catalogue

namespace
{
// One JSON Schema property, a type name and a description, used as a value inside schema's
// properties.
juce::var prop (const char* type, const char* description)
{
    auto* object = new juce::DynamicObject();
    object->setProperty ("type", type);
    object->setProperty ("description", description);
    return juce::var (object);
}

// Builds an object schema from name and property pairs; a repeated name keeps only its last
// property, since setProperty replaces.
juce::var schema (std::initializer_list<std::pair<const char*, juce::var>> parameters,
                  const juce::StringArray& required)
{
    auto* properties = new juce::DynamicObject();

    for (const auto& [name, description] : parameters)
        properties->setProperty (name, description);

    auto* object = new juce::DynamicObject();
    object->setProperty ("type", "object");
    object->setProperty ("properties", juce::var (properties));

    // The member is left out entirely when nothing is required, so argument-free tools carry only
    // type and properties.
    if (! required.isEmpty())
        object->setProperty ("required", juce::var (required));

    return juce::var (object);
}

juce::var tool (const char* name, const char* title, const char* description,
                const juce::var& inputSchema, bool readOnly)
{
    // Read-only tools are also marked idempotent and the transport tools are not; no tool is
    // marked destructive or as reaching beyond the DAW.
    auto* annotations = new juce::DynamicObject();
    annotations->setProperty ("readOnlyHint", readOnly);
    annotations->setProperty ("destructiveHint", false);
    annotations->setProperty ("idempotentHint", readOnly);
    annotations->setProperty ("openWorldHint", false);

    auto* object = new juce::DynamicObject();
    object->setProperty ("name", name);
    object->setProperty ("title", title);
    object->setProperty ("description", description);
    object->setProperty ("inputSchema", inputSchema);
    object->setProperty ("annotations", juce::var (annotations));
    return juce::var (object);
}

// The tools that read the session: nothing in Kelvo changes.
void addReadingTools (juce::Array<juce::var>& tools)
{
    // Each reading tool passes readOnly true; this one takes no arguments, so its schema has empty
    // properties and no required member.
    tools.add (tool ("describe_session", "Describe the session",
                     "Overview of the project open in Kelvo: tempo, time signature, transport (playing, recording, "
                     "position), every track with its kind, input, output, monitoring, arm/mute/solo, volume and pan, "
                     "plug-ins in signal order (and which ones generate notes), number of clips, the returns and the "
                     "master. Also lists likely reasons a track can't be heard. Start here.",
                     schema ({}, {}), true));

    tools.add (tool ("describe_track", "Describe a track",
                     "Everything about one track (or a return, or \"Master\"): input, output, monitoring, plug-ins in "
                     "signal order, sends, EQ, and every clip with its id, position in bars and length (MIDI clips: "
                     "note count and pitch range; audio clips: file and gain).",
                     schema ({ { "track", prop ("string", "Track name (as shown in Kelvo) or numeric id") } },
                             { "track" }),
                     true));

    tools.add (tool ("get_notes", "Get MIDI notes",
                     "The notes in a MIDI track's clips, in time order: pitch (MIDI number and name, middle C = C3 as "
                     "in Kelvo), start as a song position in bars (1-based; 3.5 is halfway through bar 3) and in beats "
                     "from the song start, length in beats, and velocity 1-127. Optionally one clip, or only notes "
                     "between two bars. Returns at most 2000 notes.",
                     schema ({ { "track", prop ("string", "MIDI track name or id") },
                               { "clip", prop ("integer", "Only this clip (id from describe_track)") },
                               { "from_bar", prop ("number", "Only notes starting at or after this bar (1-based)") },
                               { "to_bar", prop ("number", "Only notes starting before this bar (1-based)") } },
                             { "track" }),
                     true));
}

// The tools that drive the transport.
void addTransportTools (juce::Array<juce::var>& tools)
{
    // Every play parameter is optional, so the required list passed is empty and schema omits the
    // member.
    tools.add (tool ("play", "Play",
                     "Starts playback, from the given bar or from Kelvo's insert marker. With to_bar, Kelvo stops by "
                     "itself exactly when the playhead gets there. With loop_times, it plays the loop that many times "
                     "and stops at the loop end (the loop must be on: see set_loop). When it stops, the playhead goes "
                     "back to the insert marker, as with Stop. Without from_bar or to_bar it does nothing if Kelvo is "
                     "already playing; from_bar jumps there, to_bar alone sets where the current playback stops.",
                     schema ({ { "from_bar", prop ("number", "Bar to start from (1-based)") },
                               { "to_bar", prop ("number", "Stop when the playhead reaches this bar (1-based; 5 = the "
                                                           "start of bar 5)") },
                               { "loop_times", prop ("integer", "Play the loop this many times, then stop at its end. "
                                                                "Starts at the loop start unless from_bar is inside "
                                                                "the loop") } },
                             {}),
                     false));

    tools.add (tool ("set_loop", "Set the loop",
                     "Sets the loop region and turns looping on, or turns it off. The loop is saved with the project, "
                     "like moving the loop brackets in Kelvo. Bars are 1-based: from_bar 1 to_bar 5 loops the first "
                     "four bars.",
                     schema ({ { "from_bar", prop ("number", "Loop start (1-based)") },
                               { "to_bar", prop ("number", "Loop end: the bar it jumps back from") },
                               { "on", prop ("boolean", "false turns the loop off (the region is kept). Default true") } },
                             {}),
                     false));

    tools.add (tool ("stop", "Stop",
                     "Stops playback, like pressing Stop. If Kelvo is recording, this finishes the recording and keeps "
                     "the take, exactly as the Stop button does.",
                     schema ({}, {}), false));
}
} // namespace

// Reading tools come before transport tools in the array, which converts to a var holding a JSON
// array.
juce::var toolDefinitions()
{
    juce::Array<juce::var> tools;
    addReadingTools (tools);
    addTransportTools (tools);
    return tools;
}

//==============================================================================
// Endpoint file and access token

namespace
{
// Written into the file's "note" member for a person who opens it; parseEndpoint reads only port
// and token.
const char* const endpointNote = "Written by Kelvo while its AI assistant connection is on. Keep this key private.";
// Bounds used by isUsableToken; the 64 hex digits from makeToken fall inside them.
constexpr int shortestToken = 32;
constexpr int longestToken = 512;
} // namespace

namespace
{
// An open file descriptor, closed when the object goes.
struct FileHandle
{
    // Owning the descriptor makes every early return in readEndpoint close it; copying is deleted
    // so that no two handles close the same descriptor, and a negative one from a failed open is
    // never closed.
    explicit FileHandle (int descriptor) : fd (descriptor) {}
    ~FileHandle() { if (fd >= 0) ::close (fd); }
    FileHandle (const FileHandle&) = delete;
    FileHandle& operator= (const FileHandle&) = delete;

    const int fd;
};

// ENOENT or ENOTDIR means nothing is at the path; ELOOP is what O_NOFOLLOW gives when the final
// name is a symbolic link; every other error counts as unreadable.
EndpointProblem problemOfOpening (int error)
{
    if (error == ENOENT || error == ENOTDIR)
        return EndpointProblem::missing;

    return error == ELOOP ? EndpointProblem::symbolicLink : EndpointProblem::unreadable;
}

// What the file's own status rules out, before a byte of it is read.
EndpointProblem problemOfStatus (const struct stat& info)
{
    // Checks run in a fixed order and the first failure is reported, so a directory owned by
    // another user reports notRegularFile.
    if (! S_ISREG (info.st_mode))
        return EndpointProblem::notRegularFile;

    if (info.st_uid != ::geteuid())
        return EndpointProblem::anotherUsersFile;

    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return EndpointProblem::writableByOthers;

    // The limit itself is allowed: 65536 bytes pass, 65537 give tooLarge.
    return info.st_size > maxEndpointFileBytes ? EndpointProblem::tooLarge : EndpointProblem::none;
}

// Reads at most `limit` + 1 bytes, so that a file that grew since it was
// looked at shows as too large without being read in full.
EndpointProblem readBounded (int fd, size_t limit, std::string& bytes)
{
    // With limit 65536 the buffer holds 65537 bytes; if all of them fill, filled exceeds the limit
    // and tooLarge comes back without reading any further.
    bytes.resize (limit + 1);
    size_t filled = 0;

    while (filled < bytes.size())
    {
        const auto count = ::read (fd, bytes.data() + filled, bytes.size() - filled);

        // An interrupted read is retried at the same offset; any other error stops the read as
        // unreadable.
        if (count < 0 && errno == EINTR)
            continue;

        if (count < 0)
            return EndpointProblem::unreadable;

        // Zero means end of file, ending the loop before the buffer is full.
        if (count == 0)
            break;

        filled += static_cast<size_t> (count);
    }

    // Trimmed to what was read, so the zero bytes left by the resize never reach the parser.
    bytes.resize (filled);
    return filled > limit ? EndpointProblem::tooLarge : EndpointProblem::none;
}

// A token goes into a header line as it stands: only visible ASCII, so it
// cannot end the line or add one.
bool isUsableToken (const juce::String& token)
{
    // Length counts characters, but since the loop below lets only ASCII through, characters and
    // bytes agree.
    if (token.length() < shortestToken || token.length() > longestToken)
        return false;

    // Anything outside this range, including space, line breaks, other control characters and any
    // non-ASCII character, rejects the whole token.
    for (auto c : token)
        if (c < 0x21 || c > 0x7e)
            return false;

    return true;
}

EndpointProblem parseEndpoint (const std::string& bytes, Endpoint& endpoint)
{
    // A byte order mark is skipped, as JUCE's reading of a file as text does.
    const auto* text = bytes.data();
    auto size = bytes.size();

    if (size >= 3 && std::memcmp (text, "\xef\xbb\xbf", 3) == 0)
    {
        text += 3;
        size -= 3;
    }

    juce::var json;
    // The parse outcome itself is not consulted; whatever json then holds must still pass the port
    // and token checks below.
    parseJson (text, size, json);

    // The port is range-checked before it is narrowed to int, so that a huge number
    // such as 4294967297 is refused rather than wrapping round to a valid port.
    const auto port = static_cast<double> (json["port"]);
    const auto token = json["token"].toString();

    // Written as a negated range test so that NaN is refused too, since every comparison with NaN
    // is false.
    if (! (port >= 1.0 && port < 65536.0) || token.isEmpty())
        return EndpointProblem::noPortAndToken;

    if (! isUsableToken (token))
        return EndpointProblem::badToken;

    // endpoint is assigned only on success, so a refused file leaves the caller's value untouched.
    endpoint = { static_cast<int> (port), token };
    return EndpointProblem::none;
}
} // namespace

// Each stage runs only while problem is still none, so the reported problem is the first to occur:
// open, then status, then read, then parse.
std::optional<Endpoint> readEndpoint (const juce::File& file, EndpointProblem& problem)
{
    // Without waiting: a FIFO put in the file's place would otherwise hold the
    // open until someone writes to it.
    const FileHandle handle (::open (file.getFullPathName().toRawUTF8(),
                                     O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));

    if (handle.fd < 0)
    {
        problem = problemOfOpening (errno);
        return std::nullopt;
    }

    struct stat info {};
    // fstat on the open descriptor checks the very file that will be read, not whatever the name
    // may point to a moment later.
    problem = ::fstat (handle.fd, &info) == 0 ? problemOfStatus (info) : EndpointProblem::unreadable;

    std::string bytes;

    if (problem == EndpointProblem::none)
        problem = readBounded (handle.fd, maxEndpointFileBytes, bytes);

    Endpoint endpoint;

    if (problem == EndpointProblem::none)
        problem = parseEndpoint (bytes, endpoint);

    if (problem != EndpointProblem::none)
        return std::nullopt;

    return endpoint;
}

// For callers that only need the endpoint; the reason is discarded.
std::optional<Endpoint> readEndpoint (const juce::File& file)
{
    EndpointProblem ignored;
    return readEndpoint (file, ignored);
}

namespace
{
// Members come out as port, token, note by insertion order; false asks for multi-line text and 15
// is the number of decimal places kept for doubles.
juce::String endpointText (const Endpoint& endpoint)
{
    auto* object = new juce::DynamicObject();
    object->setProperty ("port", endpoint.port);
    object->setProperty ("token", endpoint.token);
    object->setProperty ("note", endpointNote);
    return juce::JSON::toString (juce::var (object), false, 15);
}

// Loops because write may accept fewer bytes than asked; a zero return counts as failure, so the
// loop cannot spin forever.
bool writeBytes (int fd, const char* data, size_t size)
{
    while (size > 0)
    {
        const auto written = ::write (fd, data, size);

        if (written < 0 && errno == EINTR)
            continue;

        if (written <= 0)
            return false;

        data += written;
        size -= static_cast<size_t> (written);
    }

    return true;
}

// A new file beside `file` that nobody else has held: created exclusively,
// never through a link, owner-only from its first moment. -1 when none could be made.
int createPrivateFile (const juce::File& file, juce::String& path)
{
    // Each attempt names a hidden sibling, ".assistant.json." followed by 16 hex digits from a
    // fresh token for the usual file. Only a name clash leads to another try; any other open error
    // returns -1 at once, as do eight clashes in a row.
    for (int attempt = 0; attempt < 8; ++attempt)
    {
        path = file.getSiblingFile ("." + file.getFileName() + "." + makeToken().substring (0, 16)).getFullPathName();
        // O_CREAT with O_EXCL fails when the name already exists, even as a dangling link, so a
        // descriptor returned here always refers to a file this call made.
        const auto fd = ::open (path.toRawUTF8(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);

        if (fd >= 0 || errno != EEXIST)
            return fd;
    }

    return -1;
}
} // namespace

bool writeEndpoint (const Endpoint& endpoint, const juce::File& file)
{
    const auto text = endpointText (endpoint);
    file.getParentDirectory().createDirectory(); // a failure shows when the file is created

    juce::String path;
    const auto fd = createPrivateFile (file, path);

    if (fd < 0)
        return false;

    // The umask may have taken the owner's bits too; the mode is set exactly
    // before the token goes in. fsync, so that the rename never leaves an
    // empty file in place after a crash.
    auto written = ::fchmod (fd, S_IRUSR | S_IWUSR) == 0
                && writeBytes (fd, text.toRawUTF8(), text.getNumBytesAsUTF8())
                && ::fsync (fd) == 0;
    // The descriptor is closed whatever happened before, and a failing close also makes the write
    // fail.
    written = (::close (fd) == 0) && written;

    // rename replaces whatever has the name, a link included, and never touches a link's target.
    if (written && ::rename (path.toRawUTF8(), file.getFullPathName().toRawUTF8()) == 0)
        return true;

    ::unlink (path.toRawUTF8());
    // Reached only after the temporary file was removed, so a failed step leaves neither a stray
    // hidden file nor a changed target.
    return false;
}

juce::String makeToken()
{
    std::random_device source;
    juce::String token;

    // Each of eight draws gives 32 bits as up to eight hex digits, padded with zeros on the left,
    // so the token is always 64 characters; a draw of 0x1f becomes 0000001f.
    for (int i = 0; i < 8; ++i)
        token << juce::String::toHexString (static_cast<juce::uint32> (source())).paddedLeft ('0', 8);

    return token;
}

// An empty first token never matches, not even another empty one.
bool tokensMatch (const juce::String& first, const juce::String& second)
{
    // Every byte is visited whatever it holds, so the time taken says nothing
    // about how much of a guessed token was right.
    const auto* a = first.toRawUTF8();
    const auto* b = second.toRawUTF8();
    const auto lengthA = first.getNumBytesAsUTF8();
    const auto lengthB = second.getNumBytesAsUTF8();

    // Differing lengths already set bits here: lengths 64 and 63 give 64 ^ 63 = 127, so the answer
    // is false whatever the bytes hold.
    auto difference = static_cast<juce::uint32> (lengthA ^ lengthB);

    for (size_t i = 0; i < std::min (lengthA, lengthB); ++i)
        difference |= static_cast<juce::uint8> (a[i] ^ b[i]);

    // The first token's extra bytes are still visited, so a longer first token takes time in
    // proportion to its length rather than stopping at the shorter one's end.
    for (size_t i = lengthB; i < lengthA; ++i)
        difference |= static_cast<juce::uint8> (a[i]);

    return lengthA > 0 && difference == 0;
}

} // namespace kelvo::assistant
