/*
 * Runs the system's tar, with gzip as its compressor, as a child process to pack a build folder
 * the same way every time. The output goes to "<target>.part" and is renamed onto `target` only
 * after tar exits with 0.
 */
#include "ReleaseArchive.h"

namespace kelvo::release
{

juce::Result packArchive (const juce::File& buildDir, const juce::String& rootName, const juce::File& target)
{
    // A .part file left from an earlier run is removed first, so tar starts from nothing.
    const auto partial = target.getSiblingFile (target.getFileName() + ".part");
    partial.deleteFile();

    // "./x" becomes "<root>/x"; a symbolic link's target is left as it is
    // (flag S). Files with several names are stored once under each.
    const juce::StringArray command {
        "tar", "--create", "--file=" + partial.getFullPathName(), "--directory=" + buildDir.getFullPathName(),
        "--format=gnu", "--sort=name", "--hard-dereference", "--owner=0", "--group=0", "--numeric-owner",
        "--mtime=@" + juce::String (archiveEntryTime), "--mode=ug-s,o-t",
        "--transform=s,^\\.,"  + rootName + ",S",
        "--use-compress-program=gzip -n -" + juce::String (archiveGzipLevel),
        "." };

    juce::ChildProcess tar;

    if (! tar.start (command, juce::ChildProcess::wantStdErr | juce::ChildProcess::wantStdOut))
        return juce::Result::fail ("Couldn't pack " + target.getFileName() + ": tar couldn't be run.");

    // Standard output and error are read together until tar closes them, and only then is its exit
    // code taken. Only the first line of what tar said goes into the failure sentence.
    const auto said = tar.readAllProcessOutput().trim();
    tar.waitForProcessToFinish (-1);

    if (tar.getExitCode() != 0 || ! partial.moveFileTo (target))
    {
        partial.deleteFile();
        return juce::Result::fail ("Couldn't pack " + target.getFileName() + ": "
                                   + (said.isEmpty() ? juce::String ("tar failed.") : said.upToFirstOccurrenceOf ("\n", false, false)));
    }

    return juce::Result::ok();
}

} // namespace kelvo::release
