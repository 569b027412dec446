/*
 * Drives the minisign program for the signature tests: it makes key pairs and signatures through
 * run (Command (...)), then reads back or rewrites the text lines of the key and signature files.
 * A KeyPair from makeKeyPair or pinnedKeyPair is only a pair of paths. sign() reads its secret key
 * file and publicKey() reads its public key file, so makeKeyPair must have run, or the pinned
 * files must exist, before either is used.
 */
#include "Minisign.h"

#include "PatcherHarness.h"

namespace kelvo::test
{

juce::String KeyPair::publicKey() const
{
    return juce::StringArray::fromLines (publicKeyFile.loadFileAsString())[1].trim();
}

KeyPair pinnedKeyPair()
{
    // The pinned secret key is looked for beside the pinned public key file, under the name
    // minisign.key.
    return { juce::File (KELVO_PINNED_PUBLIC_KEY_FILE),
             juce::File (KELVO_PINNED_PUBLIC_KEY_FILE).getSiblingFile ("minisign.key") };
}

KeyPair makeKeyPair (const juce::File& folder)
{
    KeyPair keys { folder.getChildFile ("minisign.pub"), folder.getChildFile ("minisign.key") };
    // The folder is created first so minisign has somewhere to write; -W makes the key without a
    // password and -f lets it overwrite an existing pair.
    folder.createDirectory();
    run (Command ({ KELVO_MINISIGN, "-G", "-W", "-f", "-p", keys.publicKeyFile.getFullPathName(),
                    "-s", keys.secretKeyFile.getFullPathName() }));
    return keys;
}

juce::String releaseComment (const juce::String& version, const juce::String& fileName)
{
    return "timestamp:1700000000\tversion:" + version + " file:" + fileName;
}

bool sign (const KeyPair& keys, const juce::File& file, const juce::File& signature, Signing signing,
           const juce::String& trustedComment)
{
    juce::StringArray command { KELVO_MINISIGN, "-S", "-s", keys.secretKeyFile.getFullPathName(),
                                "-m", file.getFullPathName(), "-x", signature.getFullPathName() };
    if (trustedComment.isNotEmpty())
        command.addArray ({ "-t", trustedComment });

    if (signing == Signing::legacy)
        command.add ("-l");

    // The old signature is deleted first, and the result also needs the file to exist, so a
    // leftover from an earlier call can't pass off a failed run as a success.
    signature.deleteFile();
    return run (Command (command)).succeeded() && signature.existsAsFile();
}

bool sign (const KeyPair& keys, const juce::File& file, const juce::File& signature, Signing signing)
{
    return sign (keys, file, signature, signing, releaseComment (KELVO_NEXT_VERSION, file.getFileName()));
}

void editLines (const juce::File& signature, const std::function<void (juce::StringArray&)>& edit)
{
    auto lines = juce::StringArray::fromLines (signature.loadFileAsString());
    edit (lines);
    // The lines are always joined and written with LF ends, whatever line ends the file had
    // before.
    signature.replaceWithText (lines.joinIntoString ("\n"), false, false, "\n");
}

} // namespace kelvo::test
