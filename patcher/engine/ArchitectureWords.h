#pragma once

// Which machines a release's file is for, by the architecture words in its
// name ("Kelvo-1.2-Linux-arm64.tar.gz"): the lookup chooses the archive and
// the delta with these. The engine's own: not for use outside it.

#include <juce_core/juce_core.h>

#include <vector>

namespace kelvo::updater
{

/** The machine that `word` (in lower case) names, as one of x86_64, x86,
    arm64, arm, ppc64el, ppc64, ppc, riscv64, s390x, mips, mipsel, mips64,
    mips64el, loong64 or sparc64 ("aarch64" names arm64, "amd64" x86_64,
    "i686" x86, ...); null when it names none. Pure. */
const char* machineNamedBy (const juce::String& word);

/** How a name fits the machine this program was built for. */
enum class Fit
{
    otherMachine, // names another architecture (perhaps beside this one's)
    thisMachine,  // names this machine's architecture and no other
    anyMachine    // names none
};

/** Looks at the words of `name`, split at "-", "_" and ".", letter case
    aside; "x86" followed by "64" is x86_64. Pure. */
Fit fitOf (const juce::String& name);

/** The first of `candidates` whose name (`nameOf`) names this machine, else
    the first that names no machine; never one that names another; null when
    none fits. Pure. */
template <typename Item, typename NameOf>
const Item* bestFor (const std::vector<const Item*>& candidates, NameOf nameOf)
{
    const Item* first = nullptr;

    for (const auto* item : candidates)
    {
        const auto fit = fitOf (nameOf (*item));

        if (fit == Fit::thisMachine)
            return item;

        if (fit == Fit::anyMachine && first == nullptr)
            first = item;
    }

    return first;
}

} // namespace kelvo::updater
