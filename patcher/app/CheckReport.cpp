/*
 * Turns a CheckReport into an exit status, a one-line sentence or a JSON object. The helpers map
 * an absent optional or an empty string to a void var, which the JSON writes as null.
 */
#include "CheckReport.h"
#include "ProgressText.h"

namespace kelvo::patcher
{

namespace
{
    template <typename Value>
    juce::var valueOrNull (const std::optional<Value>& value)
    {
        return value.has_value() ? juce::var (*value) : juce::var();
    }

    juce::var textOrNull (const juce::String& text)
    {
        return text.isNotEmpty() ? juce::var (text) : juce::var();
    }

    juce::var notesOf (const std::vector<kelvo::updater::VersionNotes>& releases)
    {
        juce::Array<juce::var> list;

        for (const auto& release : releases)
        {
            auto* entry = new juce::DynamicObject();
            entry->setProperty ("version", release.version);
            entry->setProperty ("date", textOrNull (release.date));
            entry->setProperty ("notes", release.notes);
            list.add (juce::var (entry));
        }

        return list;
    }
} // namespace

int exitStatusOf (const CheckReport& report)
{
    // An available update wins over an error, so a report with both still gives 100, for instance
    // when the update can't be installed by this account.
    if (report.updateAvailable)
        return 100;

    return report.error.has_value() ? 1 : 0;
}

juce::String availabilityLine (const CheckReport& report)
{
    if (! report.latest.has_value())
        return {};

    // When the latest release is known but not newer, the line names only the installed version.
    if (! report.updateAvailable)
        return "Kelvo " + report.installed + " is up to date.";

    auto line = "Kelvo " + *report.latest + " is available (you have " + report.installed + ")";

    // With both sizes known the line ends ": <archive>, or <delta> as a delta."; with only the
    // delta known, the else branch leaves out the "or".
    if (report.archiveSize.has_value())
    {
        line << ": " << kelvo::updater::sizeText (*report.archiveSize);

        if (report.deltaSize.has_value())
            line << ", or " << kelvo::updater::sizeText (*report.deltaSize) << " as a delta";
    }
    else if (report.deltaSize.has_value())
    {
        line << ": " << kelvo::updater::sizeText (*report.deltaSize) << " as a delta";
    }

    return line + ".";
}

juce::String toJson (const CheckReport& report)
{
    auto* object = new juce::DynamicObject();
    object->setProperty ("installed", report.installed);
    object->setProperty ("latest", valueOrNull (report.latest));
    object->setProperty ("update_available", report.updateAvailable);
    object->setProperty ("archive_size", valueOrNull (report.archiveSize));
    object->setProperty ("delta_size", valueOrNull (report.deltaSize));
    object->setProperty ("release_page", textOrNull (report.releasePage));
    object->setProperty ("notes", notesOf (report.notes));
    object->setProperty ("can_install", report.canInstall);
    object->setProperty ("error", valueOrNull (report.error));
    // The second argument of juce::JSON::toString asks for single-line output; from here on the
    // var holds the reference-counted DynamicObject.
    return juce::JSON::toString (juce::var (object), true);
}

} // namespace kelvo::patcher
