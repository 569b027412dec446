/*
 * Both paths derive from JUCE's user application data directory, so endpointFile() always sits
 * inside settingsFolder().
 */
#include "SettingsPaths.h"

namespace kelvo::assistant
{

juce::File settingsFolder()
{
    return juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory).getChildFile ("Kelvo");
}

juce::File endpointFile()
{
    return settingsFolder().getChildFile ("assistant.json");
}

} // namespace kelvo::assistant
