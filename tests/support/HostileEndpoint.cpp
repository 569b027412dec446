/*
 * Makes the kinds of endpoint file KelvoMCP must refuse, each by its own maker function. It also
 * finds the ids of nobody and nogroup, and reports when the file that needs them cannot be made
 * because this run lacks root or those names.
 */
#include "HostileEndpoint.h"

#include <iostream>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvo::test
{
namespace
{
const char* path (const juce::File& file) { return file.getFullPathName().toRawUTF8(); }

// The chmod after writing sets the exact mode whatever the umask; either step failing answers
// false.
bool writeWithMode (const juce::File& file, const juce::String& text, mode_t mode)
{
    return file.replaceWithText (text) && ::chmod (path (file), mode) == 0;
}
} // namespace

juce::String endpointJson (int port, const juce::String& token)
{
    // The token goes in unescaped, so a token holding JSON escapes carries them into the text as
    // written.
    return "{\"port\": " + juce::String (port) + ", \"token\": \"" + token + "\"}";
}

bool nobodyIds (uid_t& uid, gid_t& gid)
{
    // Both calls return pointers to library storage; the ids are copied out at once.
    const auto* user = ::getpwnam ("nobody");
    const auto* group = ::getgrnam ("nogroup");

    if (user == nullptr || group == nullptr)
        return false;

    uid = user->pw_uid;
    gid = group->gr_gid;
    return true;
}

std::string whyNoSecondUser()
{
    uid_t uid;
    gid_t gid;

    if (::geteuid() != 0)
        return "needs root, to act as the user nobody";

    // Root is checked first, so a non-root run reports that reason even when nobody exists.
    return nobodyIds (uid, gid) ? std::string() : "there is no user nobody or group nogroup";
}

std::vector<HostileEndpointFile> hostileEndpointFiles()
{
    return {
        { "a FIFO", [] (const juce::File& file, const juce::String&) { return ::mkfifo (path (file), 0600) == 0; } },
        { "a link to /dev/zero", [] (const juce::File& file, const juce::String&)
          { return ::symlink ("/dev/zero", path (file)) == 0; } },
        { "a file of 600 MB", [] (const juce::File& file, const juce::String& text)
          { return writeWithMode (file, text, 0600) && ::truncate (path (file), 600LL << 20) == 0; } },
        { "a file of another user", [] (const juce::File& file, const juce::String& text)
          {
              uid_t uid;
              gid_t gid;
              // The file is written while still owned by this process, then handed over; each step
              // must succeed.
              return nobodyIds (uid, gid) && writeWithMode (file, text, 0644) && ::chown (path (file), uid, gid) == 0;
          }, true },
        { "a file anyone may write (0666)", [] (const juce::File& file, const juce::String& text)
          { return writeWithMode (file, text, 0666); } },
        { "a link to a good file", [] (const juce::File& file, const juce::String& text)
          {
              const auto target = file.getSiblingFile ("elsewhere.json");
              // The good text sits under another name, so only the fact that the endpoint is a
              // link differs.
              return writeWithMode (target, text, 0600) && ::symlink (path (target), path (file)) == 0;
          } },
        { "a token with CR LF", [] (const juce::File& file, const juce::String& text)
          {
              // The good token, then a header line and a request of the file's choosing.
              const auto token = juce::JSON::parse (text)["token"].toString();
              // The inserted "\\r\\n" are JSON escapes in the file text, so the parsed token holds
              // real CR and LF characters.
              return writeWithMode (file, text.replace (token, token + "\\r\\nX-Injected: 1\\r\\n\\r\\nGET /x HTTP/1.1"), 0600);
          } },
    };
}

bool cannotMakeHere (const HostileEndpointFile& file)
{
    // Files that need no root are always makeable; the rest only when no reason comes back.
    if (! file.needsRoot || whyNoSecondUser().empty())
        return false;

    // Asked a second time only to print the reason.
    std::cout << "[ SKIPPED  ] " << file.name << ": " << whyNoSecondUser() << "\n";
    return true;
}

} // namespace kelvo::test
