/*
 * Maps the architecture words in a release file's name to machines and judges whether the name
 * fits the machine this program was compiled for. fitOf lowercases the name and splits it into
 * words. It looks each word up in the architectureWords table through machineNamedBy and compares
 * the result with builtFor, which the compiler's predefined macros fix at build time.
 */
#include "ArchitectureWords.h"

#include <cstring>

namespace kelvo::updater
{

namespace
{
    // Architecture words as they appear in release names, each with the
    // machine it names.
    struct ArchitectureWord
    {
        const char* word;
        const char* machine;
    };

    // Words match only whole and exactly, so entries must be lower case; several words may name
    // one machine.
    constexpr ArchitectureWord architectureWords[] {
        { "x86_64", "x86_64" }, { "amd64", "x86_64" }, { "x64", "x86_64" },
        { "x86", "x86" }, { "i386", "x86" }, { "i486", "x86" }, { "i586", "x86" }, { "i686", "x86" }, { "ia32", "x86" },
        { "arm64", "arm64" }, { "aarch64", "arm64" },
        { "arm", "arm" }, { "armhf", "arm" }, { "armel", "arm" }, { "armv6", "arm" }, { "armv6l", "arm" },
        { "armv7", "arm" }, { "armv7l", "arm" }, { "armv7hl", "arm" },
        { "ppc64el", "ppc64el" }, { "ppc64le", "ppc64el" }, { "ppc64", "ppc64" }, { "ppc", "ppc" }, { "powerpc", "ppc" },
        { "riscv64", "riscv64" }, { "s390x", "s390x" },
        { "mips", "mips" }, { "mipsel", "mipsel" }, { "mips64", "mips64" }, { "mips64el", "mips64el" },
        { "loongarch64", "loong64" }, { "loong64", "loong64" }, { "sparc64", "sparc64" },
    };

    // The machine this program was built for, as architectureWords names it.
    constexpr const char* builtFor =
       #if defined (__x86_64__)
        "x86_64";
       #elif defined (__aarch64__)
        "arm64";
       #elif defined (__i386__)
        "x86";
       #elif defined (__arm__)
        "arm";
       #elif defined (__powerpc64__) && defined (__LITTLE_ENDIAN__)
        "ppc64el";
       #elif defined (__powerpc64__)
        "ppc64";
       #elif defined (__powerpc__)
        "ppc";
       #elif defined (__riscv) && __riscv_xlen == 64
        "riscv64";
       #elif defined (__s390x__)
        "s390x";
       #elif defined (__loongarch64)
        "loong64";
       #elif defined (__mips64) && defined (__MIPSEL__)
        "mips64el";
       #elif defined (__mips64)
        "mips64";
       #elif defined (__mips__) && defined (__MIPSEL__)
        "mipsel";
       #elif defined (__mips__)
        "mips";
       #elif defined (__sparc__) && defined (__arch64__)
        "sparc64";
       #else
        "";
       #endif
} // namespace

const char* machineNamedBy (const juce::String& word)
{
    for (const auto& known : architectureWords)
        if (word == known.word)
            return known.machine;

    return nullptr;
}

Fit fitOf (const juce::String& name)
{
    // Since "_" splits too, "x86_64" arrives as the two words "x86" and "64".
    const auto words = juce::StringArray::fromTokens (name.toLowerCase(), "-_.", "");
    bool named = false;

    for (int i = 0; i < words.size(); ++i)
    {
        // Rejoins that pair; past the last word, StringArray's operator[] gives an empty string,
        // so a trailing "x86" stays x86.
        const bool x86_64 = words[i] == "x86" && words[i + 1] == "64";
        const auto* machine = machineNamedBy (x86_64 ? juce::String ("x86_64") : words[i]);
        i += x86_64 ? 1 : 0;

        if (machine == nullptr)
            continue;

        // One foreign word is enough: "arm64" on an x86_64 build returns otherMachine at once.
        // When builtFor is empty, every known word counts as foreign.
        if (std::strcmp (machine, builtFor) != 0)
            return Fit::otherMachine;

        named = true;
    }

    // Example: "Kelvo-1.2-Linux-arm64.tar.gz" on an arm64 build gives thisMachine; a name with no
    // machine word gives anyMachine.
    return named ? Fit::thisMachine : Fit::anyMachine;
}

} // namespace kelvo::updater
