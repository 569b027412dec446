#include "EndpointFile.h"
#include "JsonGuard.h"
#include "SystemCalls.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>

namespace kelvo::assistant
{

namespace
{
const char* const endpointNote = "Written by Kelvo while its AI assistant connection is on. Keep this key private.";
constexpr int shortestToken = 32;
constexpr int longestToken = 512;

EndpointProblem problemOfOpening (int error)
{
    if (error == ENOENT || error == ENOTDIR)
        return EndpointProblem::missing;

    return error == ELOOP ? EndpointProblem::symbolicLink : EndpointProblem::unreadable;
}

// What the file's own status rules out, before a byte of it is read.
EndpointProblem problemOfStatus (const struct stat& info)
{
    if (! S_ISREG (info.st_mode))
        return EndpointProblem::notRegularFile;

    if (info.st_uid != ::geteuid())
        return EndpointProblem::anotherUsersFile;

    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return EndpointProblem::writableByOthers;

    return info.st_size > maxEndpointFileBytes ? EndpointProblem::tooLarge : EndpointProblem::none;
}

// Reads at most `limit` + 1 bytes, so that a file that grew since it was
// looked at shows as too large without being read in full.
EndpointProblem readBounded (int fd, size_t limit, std::string& bytes)
{
    const auto read = readAtMost (fd, limit + 1);

    if (! read)
        return EndpointProblem::unreadable;

    bytes = *read;
    return bytes.size() > limit ? EndpointProblem::tooLarge : EndpointProblem::none;
}

// A token goes into a header line as it stands: only visible ASCII, so it
// cannot end the line or add one.
bool isUsableToken (const juce::String& token)
{
    if (token.length() < shortestToken || token.length() > longestToken)
        return false;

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
    parseJson (text, size, json);

    // The port is range-checked before it is narrowed to int, so that a huge number
    // such as 4294967297 is refused rather than wrapping round to a valid port.
    const auto port = static_cast<double> (json["port"]);
    const auto token = json["token"].toString();

    if (! (port >= 1.0 && port < 65536.0) || token.isEmpty())
        return EndpointProblem::noPortAndToken;

    if (! isUsableToken (token))
        return EndpointProblem::badToken;

    endpoint = { static_cast<int> (port), token };
    return EndpointProblem::none;
}
} // namespace

std::optional<Endpoint> readEndpoint (const juce::File& file, EndpointProblem& problem)
{
    // Without waiting: a FIFO put in the file's place would otherwise hold the
    // open until someone writes to it.
    const FileDescriptor handle (::open (file.getFullPathName().toRawUTF8(),
                                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));

    if (! handle.isOpen())
    {
        problem = problemOfOpening (errno);
        return std::nullopt;
    }

    struct stat info {};
    problem = ::fstat (handle.get(), &info) == 0 ? problemOfStatus (info) : EndpointProblem::unreadable;

    std::string bytes;

    if (problem == EndpointProblem::none)
        problem = readBounded (handle.get(), maxEndpointFileBytes, bytes);

    Endpoint endpoint;

    if (problem == EndpointProblem::none)
        problem = parseEndpoint (bytes, endpoint);

    if (problem != EndpointProblem::none)
        return std::nullopt;

    return endpoint;
}

std::optional<Endpoint> readEndpoint (const juce::File& file)
{
    EndpointProblem ignored;
    return readEndpoint (file, ignored);
}

namespace
{
juce::String endpointText (const Endpoint& endpoint)
{
    auto* object = new juce::DynamicObject();
    object->setProperty ("port", endpoint.port);
    object->setProperty ("token", endpoint.token);
    object->setProperty ("note", endpointNote);
    return juce::JSON::toString (juce::var (object), false, 15);
}
} // namespace

bool writeEndpoint (const Endpoint& endpoint, const juce::File& file)
{
    const auto text = endpointText (endpoint).toStdString();
    file.getParentDirectory().createDirectory(); // a failure shows when the file is created

    // A new file renamed into place: a link put where the file goes is
    // replaced, never written through, and a crash never leaves an empty file.
    // The new file's name can't be guessed, so no one else can have put
    // anything there first.
    const auto temporary = file.getSiblingFile ("." + file.getFileName() + "." + makeToken().substring (0, 16));
    return writeNewThenRename (temporary, file, text.data(), text.size(), S_IRUSR | S_IWUSR);
}

juce::String makeToken()
{
    std::random_device source;
    juce::String token;

    for (int i = 0; i < 8; ++i)
        token << juce::String::toHexString (static_cast<juce::uint32> (source())).paddedLeft ('0', 8);

    return token;
}

bool tokensMatch (const juce::String& first, const juce::String& second)
{
    // Every byte is visited whatever it holds, so the time taken says nothing
    // about how much of a guessed token was right.
    const auto* a = first.toRawUTF8();
    const auto* b = second.toRawUTF8();
    const auto lengthA = first.getNumBytesAsUTF8();
    const auto lengthB = second.getNumBytesAsUTF8();

    auto difference = static_cast<juce::uint32> (lengthA ^ lengthB);

    for (size_t i = 0; i < std::min (lengthA, lengthB); ++i)
        difference |= static_cast<juce::uint8> (a[i] ^ b[i]);

    for (size_t i = lengthB; i < lengthA; ++i)
        difference |= static_cast<juce::uint8> (a[i]);

    return lengthA > 0 && difference == 0;
}

} // namespace kelvo::assistant
