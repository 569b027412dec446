#include "Installation.h"
#include "Names.h"
#include "RemoveTree.h"
#include "SwapRecord.h"

#include <sys/stat.h>

namespace kelvo::updater
{

//==============================================================================
// Installation layout

Layout defaultLayout()
{
    return Layout::folder;
}

bool isInstall (const juce::File& dir, Layout layout)
{
    if (! dir.isDirectory())
        return false;

    const auto executable = layout == Layout::macBundle
                              ? dir.getChildFile ("Contents").getChildFile ("MacOS").getChildFile ("Kelvo")
                              : dir.getChildFile ("Kelvo");
    return executable.existsAsFile();
}

namespace
{
    // JUCE derives the current executable from argv[0] and resolves one link only,
    // which misses a start by bare name through PATH or through a chain of links.
    juce::File ownExecutable()
    {
       #if JUCE_LINUX
        const juce::File self ("/proc/self/exe");

        if (self.isSymbolicLink())
            return self.getLinkedTarget();
       #endif

        auto executable = juce::File::getSpecialLocation (juce::File::currentExecutableFile);

        for (int hops = 0; hops < 40 && executable.isSymbolicLink(); ++hops)
            executable = executable.getLinkedTarget();

        return executable;
    }
} // namespace

juce::File findInstall()
{
    // A folder whose "Kelvo" an interrupted update moved aside is still the
    // installation: the clean-up at start puts it right.
    const auto folder = ownExecutable().getParentDirectory();
    return isInstall (folder, Layout::folder) || hasUnfinishedInstall (folder, Layout::folder) ? folder : juce::File();
}

bool makeStagingDir (const juce::File& staging)
{
    removeTree (staging);

    const auto path = staging.getFullPathName().toRawUTF8();

    // chmod as well: the umask may have cleared bits, never added any.
    return mkdir (path, 0700) == 0 && chmod (path, 0700) == 0;
}

juce::File stagingDirFor (const juce::File& installRoot, Layout layout)
{
    return layout == Layout::macBundle ? siblingNamed (installRoot, ".kelvo-update")
                                       : childNamed (installRoot, ".kelvo-update");
}

juce::File unpackedDirIn (const juce::File& staging)
{
    return staging.getChildFile ("unpacked");
}

//==============================================================================
// The clean-up at start

void cleanUpOldFiles (const juce::File& installRoot, Layout layout)
{
    // While an installation that was cut short can't be undone, its backups
    // may hold the only copy of an entry, and a record that can't be used may
    // be the only sign of one: nothing is deleted then.
    if (finishInterrupted (installRoot, layout) != Interrupted::none)
        return;

    if (layout == Layout::macBundle)
    {
        siblingNamed (installRoot, "." + installRoot.getFileName() + ".old").deleteRecursively (false);
        removeTree (stagingDirFor (installRoot, Layout::macBundle));
        return;
    }

    for (const auto& leftOver : installRoot.findChildFiles (juce::File::findFilesAndDirectories, false, "*.old",
                                                            juce::File::FollowSymlinks::no))
        leftOver.deleteRecursively (false);
}

} // namespace kelvo::updater
