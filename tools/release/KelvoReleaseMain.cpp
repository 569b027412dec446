// KelvoRelease make ... | publish ...: cuts a release from a build folder and
// publishes it. See usage() and the README's vendor section.
#include "ReleaseMaker.h"
#include "ReleasePublisher.h"

#include <cstdlib>
#include <iostream>
#include <map>

namespace
{
    using namespace kelvo::release;

    // The text printed to standard error, with exit code 2, whenever the command line doesn't
    // parse or names no known subcommand.
    const char* usage()
    {
        return "usage: KelvoRelease make --version V --build DIR --notes NOTES.md --out OUT\n"
               "                         [--previous DIR | --previous-from OWNER/NAME [--api URL]]\n"
               "                         [--deltas N] [--key KEYFILE] [--arch ARCH]\n"
               "       KelvoRelease publish OUT --repo OWNER/NAME [--api URL] [--token-file FILE]\n"
               "  The key's password comes from KELVO_KEY_PASSWORD or the terminal; the token from\n"
               "  GITHUB_TOKEN or --token-file.\n";
    }

    // "--name value" pairs; false when one has no value, is unknown or comes twice.
    bool readOptions (const juce::StringArray& args, int from, const juce::StringArray& known,
                      std::map<juce::String, juce::String>& options, juce::StringArray& positional)
    {
        // Every argument not starting with "--" is positional, and each caller decides how many it
        // accepts. An option always takes the next argument as its value, whatever that argument
        // is, so "--out --deltas" sets --out to "--deltas".
        for (int i = from; i < args.size(); ++i)
        {
            if (! args[i].startsWith ("--"))
            {
                positional.add (args[i]);
                continue;
            }

            // Fails on an unknown name, a missing value or a repeat: "--version 1.2.0 --version
            // 1.3.0" fails on the second.
            if (! known.contains (args[i]) || i + 1 >= args.size() || options.count (args[i]) != 0)
                return false;

            options[args[i]] = args[i + 1];
            ++i;
        }

        return true;
    }

    bool isRepoName (const juce::String& repo)
    {
        const auto allowed = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_";
        // OWNER is what comes before the first "/" and NAME is everything after it. A further "/"
        // in NAME fails the character check, so "a/b/c" is refused, and "." and ".." are refused
        // as names.
        const auto owner = repo.upToFirstOccurrenceOf ("/", false, false);
        const auto name = repo.fromFirstOccurrenceOf ("/", false, false);
        return repo.containsChar ('/') && owner.isNotEmpty() && name.isNotEmpty() && owner.containsOnly (allowed)
               && name.containsOnly (allowed) && name != "." && name != "..";
    }

    bool isApiAddress (const juce::String& api)
    {
        // A trailing slash is refused because paths such as "/repos/..." are appended directly to
        // this address.
        return (api.startsWith ("https://") || api.startsWith ("http://")) && ! api.endsWithChar ('/');
    }

    int fail (const juce::String& sentence)
    {
        // Checked failures exit with 1, leaving 2 for usage errors.
        std::cerr << "KelvoRelease: " << sentence << "\n";
        return 1;
    }

    int make (const juce::StringArray& args)
    {
        std::map<juce::String, juce::String> options;
        juce::StringArray positional;

        // These are usage errors: an unknown or repeated option, any positional argument, a
        // missing required option, or both sources of previous releases given at once.
        if (! readOptions (args, 1, { "--version", "--build", "--notes", "--previous", "--previous-from", "--api",
                                      "--deltas", "--key", "--out", "--arch" }, options, positional)
            || ! positional.isEmpty() || options.count ("--version") == 0 || options.count ("--build") == 0
            || options.count ("--notes") == 0 || options.count ("--out") == 0
            || (options.count ("--previous") != 0 && options.count ("--previous-from") != 0))
        {
            std::cerr << usage();
            return 2;
        }

        const auto cwd = juce::File::getCurrentWorkingDirectory();
        // Paths resolve against the working directory. An absent option gives the default
        // juce::File, which makeRelease reads as "not given" for --previous and --key.
        const auto file = [&] (const char* name) { return options.count (name) != 0 ? cwd.getChildFile (options[name]) : juce::File(); };
        MakeRequest request;
        request.version = options["--version"];
        request.buildDir = file ("--build");
        request.notes = file ("--notes");
        request.previousDir = file ("--previous");
        request.previousRepo = options["--previous-from"];
        request.key = file ("--key");
        request.out = file ("--out");
        request.architecture = options["--arch"];

        // --api replaces the request's address only when given, but the address is checked below
        // either way.
        if (options.count ("--api") != 0)
            request.api = options["--api"];

        if (options.count ("--deltas") != 0)
        {
            // Allowing only one to three digits bounds the count to 0..999 before getIntValue:
            // "-1", "+5" and "1000" are all refused.
            if (! options["--deltas"].containsOnly ("0123456789") || options["--deltas"].isEmpty() || options["--deltas"].length() > 3)
                return fail ("--deltas takes a number from 0 to 999.");

            request.deltas = options["--deltas"].getIntValue();
        }

        if (request.previousRepo.isNotEmpty() && ! isRepoName (request.previousRepo))
            return fail ("--previous-from takes OWNER/NAME.");

        if (! isApiAddress (request.api))
            return fail ("--api takes an http:// or https:// address without a slash at its end.");

        if (request.architecture.isNotEmpty() && ! request.architecture.containsOnly ("abcdefghijklmnopqrstuvwxyz0123456789_"))
            return fail ("--arch takes a machine's name such as x86_64.");

        MakeReport report;
        const auto made = makeRelease (request, passwordFromEnvironmentOrTerminal (request.key), report);

        // The notes are printed before the result is checked, so the reasons for leaving assets
        // out still show when making fails.
        for (const auto& note : report.notes)
            std::cout << note << "\n";

        if (made.failed())
            return fail (made.getErrorMessage());

        std::cout << madeTable (report) << "Kelvo " << request.version << " is in " << request.out.getFullPathName() << ".\n";
        return 0;
    }

    // The token from the first line of --token-file, else GITHUB_TOKEN; empty when neither has one.
    juce::String tokenFrom (const std::map<juce::String, juce::String>& options)
    {
        // --token-file wins over GITHUB_TOKEN. Only the file's first line counts, trimmed, so a
        // trailing newline or a second line stays out of the token. An unreadable file yields an
        // empty token, which is refused later.
        const auto file = options.find ("--token-file");

        if (file != options.end())
            return juce::File::getCurrentWorkingDirectory().getChildFile (file->second).loadFileAsString()
                       .upToFirstOccurrenceOf ("\n", false, false).trim();

        const char* fromEnvironment = std::getenv ("GITHUB_TOKEN");
        return fromEnvironment != nullptr ? juce::String (fromEnvironment).trim() : juce::String();
    }

    int publish (const juce::StringArray& args)
    {
        std::map<juce::String, juce::String> options;
        juce::StringArray positional;

        // Exactly one positional argument, the folder a make run wrote, and --repo are required.
        if (! readOptions (args, 1, { "--repo", "--api", "--token-file" }, options, positional) || positional.size() != 1
            || options.count ("--repo") == 0)
        {
            std::cerr << usage();
            return 2;
        }

        PublishRequest request;
        request.out = juce::File::getCurrentWorkingDirectory().getChildFile (positional[0]);
        request.repo = options["--repo"];
        request.token = tokenFrom (options);

        if (options.count ("--api") != 0)
            request.api = options["--api"];

        if (! isRepoName (request.repo))
            return fail ("--repo takes OWNER/NAME.");

        if (! isApiAddress (request.api))
            return fail ("--api takes an http:// or https:// address without a slash at its end.");

        // An empty token and one with any other character, such as a space or a stray carriage
        // return, are both reported as no token.
        if (request.token.isEmpty() || ! request.token.containsOnly ("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-."))
            return fail ("No token: set GITHUB_TOKEN or name a file that holds it with --token-file.");

        // Each progress line is flushed as it comes, so it shows while long uploads are still
        // running.
        const auto published = publishRelease (request, [] (const juce::String& line) { std::cout << line << "\n" << std::flush; });
        return published.failed() ? fail (published.getErrorMessage()) : 0;
    }
}

int main (int argc, char* argv[])
{
    juce::StringArray args;

    for (int i = 1; i < argc; ++i)
        args.add (juce::String::fromUTF8 (argv[i]));

    // args[0] is the subcommand. It is an empty string when no argument is given, since
    // StringArray returns an empty string out of range, and that falls through to usage.
    // readOptions starts at index 1 to skip it.
    if (args[0] == "make")
        return make (args);

    if (args[0] == "publish")
        return publish (args);

    std::cerr << usage();
    return 2;
}
