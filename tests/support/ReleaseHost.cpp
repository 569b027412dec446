/*
 * Runs the release host script as a child process whose files (port, script, request log, sent
 * log) live in this object's private folder, then reads those files back. Every constructor only
 * chooses the extra arguments handed to start; the https ones set the scheme first, so url names
 * https. script rewrites the file the host answers from, while requests and replies parse its logs
 * line by line, and downloads and bytesSentFor are derived from them. closedPort and
 * SilentListener give loopback ports that refuse or ignore connections.
 */
#include "ReleaseHost.h"
#include "Waiting.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kelvo::test
{

ReleaseHost::ReleaseHost()
{
    start ({});
}

ReleaseHost::ReleaseHost (const juce::File& releaseDir, const juce::String& tag, const juce::String& notes)
{
    // The notes travel joined to their option as one argument, so empty notes still reach the host
    // as "--notes=".
    start ({ "--release-dir", releaseDir.getFullPathName(), "--tag", tag, "--notes=" + notes });
}

namespace
{
juce::StringArray tlsArguments (const TlsIdentity& identity)
{
    return { "--tls-cert", identity.certificate.getFullPathName(), "--tls-key", identity.key.getFullPathName() };
}
} // namespace

ReleaseHost::ReleaseHost (const TlsIdentity& identity) : scheme ("https")
{
    start (tlsArguments (identity));
}

ReleaseHost::ReleaseHost (const juce::File& releaseDir, const juce::String& tag, const TlsIdentity& identity)
    : scheme ("https")
{
    auto arguments = tlsArguments (identity);
    // The TLS options come first, then the release folder and tag.
    arguments.addArray ({ "--release-dir", releaseDir.getFullPathName(), "--tag", tag });
    start (arguments);
}

ReleaseHost::ReleaseHost (const juce::var& releases)
{
    const auto list = work / "releases.json";
    // A list that cannot be written counts as a failure, but the host is still started.
    EXPECT_TRUE (list.replaceWithText (juce::JSON::toString (releases)));
    start ({ "--releases", list.getFullPathName() });
}

ReleaseHost::ReleaseHost (const Options& options)
{
    start (options.arguments);
}

void ReleaseHost::start (const juce::StringArray& arguments)
{
    // The work folder is declared before process, so it exists by the time the constructor body
    // calls start.
    const auto portFile = work / "port";
    juce::StringArray command { KELVO_PYTHON3, KELVO_RELEASE_HOST,
                                "--port-file", portFile.getFullPathName(),
                                "--lifetime", "120",
                                "--script", (work / "script.json").getFullPathName(),
                                "--log", (work / "log.jsonl").getFullPathName(),
                                "--sent-log", (work / "sent.jsonl").getFullPathName() };
    command.addArray (arguments);
    // The child uses file streams, so its output waits in files and nothing has to be read while
    // it runs.
    process = std::make_unique<Child> (Command (command));

    // The host writes the file through a rename once it listens, so a number read is whole.
    waitUntil ([&]
    {
        // An absent or empty file reads as 0, which means the port is not known yet.
        portNumber = portFile.loadFileAsString().getIntValue();
        // Stops waiting early when the child has already ended, for example after rejecting its
        // arguments.
        return portNumber != 0 || ! process->isRunning();
    }, 20000, 25);

    // The failure is only recorded, so the object lives on with port 0.
    if (portNumber == 0)
        ADD_FAILURE() << "the release host never reported its port";
}

juce::String ReleaseHost::url (const juce::String& path) const
{
    return scheme + "://127.0.0.1:" + juce::String (portNumber) + path;
}

void ReleaseHost::script (const juce::String& json) const
{
    // replaceWithText writes a temporary file and renames it, so the host never reads half a script.
    ASSERT_TRUE (juce::JSON::parse (json).isObject()) << "script is not a JSON object";
    // ASSERT_TRUE returns from this function on failure, so text that is not an object never
    // replaces the current script.
    ASSERT_TRUE ((work / "script.json").replaceWithText (json));
}

void ReleaseHost::script (const juce::var& responses) const
{
    script (juce::JSON::toString (responses));
}

namespace
{
// Blank lines are dropped, so a trailing line feed or a missing file adds nothing; a line that
// fails to parse gives a void var.
juce::Array<juce::var> jsonLines (const juce::File& file)
{
    juce::StringArray lines;
    lines.addLines (file.loadFileAsString());
    lines.removeEmptyStrings();

    juce::Array<juce::var> result;
    for (const auto& line : lines)
        result.add (juce::JSON::parse (line));

    return result;
}
} // namespace

juce::Array<juce::var> ReleaseHost::requests() const
{
    return jsonLines (work / "log.jsonl");
}

juce::StringArray ReleaseHost::downloads() const
{
    juce::StringArray names;

    for (const auto& request : requests())
        if (const auto path = request["path"].toString(); path.startsWith ("/download/"))
            names.add (path.fromFirstOccurrenceOf ("/download/", false, false));

    return names;
}

juce::Array<juce::var> ReleaseHost::replies() const
{
    return jsonLines (work / "sent.jsonl");
}

juce::int64 ReleaseHost::bytesSentFor (const juce::String& path, int waitMs) const
{
    juce::int64 sent = -1;

    // The sent log is read anew every 20 ms, and the earliest matching reply in the file wins;
    // sent stays -1 on timeout.
    waitUntil ([&]
    {
        for (const auto& reply : replies())
            if (reply["path"].toString() == path)
            {
                sent = (juce::int64) reply["sent"];
                return true;
            }

        return false;
    }, waitMs, 20);

    return sent;
}

int closedPort()
{
    // Binding port 0 lets the system pick a free port, and closing the socket leaves nothing
    // listening there.
    const int fd = socket (AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    socklen_t length = sizeof (address);
    bind (fd, reinterpret_cast<sockaddr*> (&address), sizeof (address));
    getsockname (fd, reinterpret_cast<sockaddr*> (&address), &length);
    close (fd);
    return ntohs (address.sin_port);
}

SilentListener::SilentListener()
{
    // SOCK_CLOEXEC keeps programs the test starts from holding the socket open.
    fd = socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    socklen_t length = sizeof (address);

    // The chain stops at the first step that fails; any failure leaves the port at 0.
    const bool listening = fd >= 0
                           && bind (fd, reinterpret_cast<sockaddr*> (&address), sizeof (address)) == 0
                           && listen (fd, 16) == 0
                           && getsockname (fd, reinterpret_cast<sockaddr*> (&address), &length) == 0;

    EXPECT_TRUE (listening) << "the silent listener could not listen";
    portNumber = listening ? ntohs (address.sin_port) : 0;
}

SilentListener::~SilentListener()
{
    if (fd >= 0)
        close (fd);
}

bool SilentListener::hasBeenConnectedTo (int waitMs) const
{
    pollfd waiting { fd, POLLIN, 0 };
    // Connections are never accepted, so once one arrives the socket stays readable and later
    // calls return true at once.
    return poll (&waiting, 1, waitMs) > 0 && (waiting.revents & POLLIN) != 0;
}

} // namespace kelvo::test
