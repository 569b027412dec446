/*
 * Checks the tool catalogue that toolDefinitions builds: the tools' order, titles and hints, their
 * input schemas, the exact written text of two tools, and that each call gives a separate value.
 * Most checks parse the catalogue back from the JSON writer's text, so member order is tested as
 * it goes out on the wire. memberNames and toolNamed pull member names and single tools out of
 * that parsed value for the comparisons.
 */
#include "ToolCatalogue.h"

#include <gtest/gtest.h>

using namespace kelvo::assistant;

namespace
{
// Reads the catalogue back from its written JSON, so that every check below
// sees the member order that goes out on the wire.
juce::var writtenCatalogue()
{
    // The 15 is the writer's maximum number of decimal places, as used for the bridge's answers in
    // the other tests.
    return juce::JSON::parse (juce::JSON::toString (toolDefinitions(), true, 15));
}

juce::StringArray memberNames (const juce::var& object)
{
    juce::StringArray names;

    // A value that is not an object gives an empty list, so a missing schema or hints object fails
    // the order comparison instead of crashing.
    if (auto* o = object.getDynamicObject())
        for (const auto& member : o->getProperties())
            names.add (member.name.toString());

    return names;
}

juce::var toolNamed (const juce::var& catalogue, const juce::String& name)
{
    // Dereferences getArray without a check, so the catalogue must be an array; an unknown name
    // returns an empty var, and every member then read from it is empty.
    for (const auto& tool : *catalogue.getArray())
        if (tool["name"].toString() == name)
            return tool;

    return {};
}
} // namespace

TEST (Catalogue, ListsSixToolsInOrderWithTitlesAndHints)
{
    struct Row { const char* name; const char* title; bool readOnly; };
    const Row rows[] = {
        { "describe_session", "Describe the session", true },
        { "describe_track", "Describe a track", true },
        { "get_notes", "Get MIDI notes", true },
        { "play", "Play", false },
        { "set_loop", "Set the loop", false },
        { "stop", "Stop", false },
    };

    const auto catalogue = writtenCatalogue();
    ASSERT_TRUE (catalogue.isArray());
    ASSERT_EQ (catalogue.size(), 6);

    // Tools are compared by index, so the catalogue's order is checked along with each tool's
    // content.
    for (int i = 0; i < 6; ++i)
    {
        SCOPED_TRACE (rows[i].name);
        const auto& tool = catalogue[i];
        EXPECT_EQ (memberNames (tool), juce::StringArray ({ "name", "title", "description", "inputSchema", "annotations" }));
        EXPECT_EQ (tool["name"].toString(), rows[i].name);
        EXPECT_EQ (tool["title"].toString(), rows[i].title);
        EXPECT_TRUE (tool["description"].toString().isNotEmpty());

        const auto& hints = tool["annotations"];
        EXPECT_EQ (memberNames (hints), juce::StringArray ({ "readOnlyHint", "destructiveHint", "idempotentHint", "openWorldHint" }));
        EXPECT_EQ (hints["readOnlyHint"], juce::var (rows[i].readOnly));
        EXPECT_EQ (hints["destructiveHint"], juce::var (false));
        // idempotentHint follows readOnlyHint: describe_session, describe_track and get_notes are
        // both read-only and idempotent, while play, set_loop and stop are neither; no tool is
        // marked destructive or open-world.
        EXPECT_EQ (hints["idempotentHint"], juce::var (rows[i].readOnly));
        EXPECT_EQ (hints["openWorldHint"], juce::var (false));
        // Checks the hint's type, which the value comparison above does not pin down.
        EXPECT_TRUE (hints["readOnlyHint"].isBool());
    }
}

TEST (Catalogue, SchemasListParametersInOrderAndRequiredOnlyWhenSome)
{
    struct Row { const char* tool; juce::StringArray parameters; juce::StringArray types; juce::StringArray required; };
    const Row rows[] = {
        { "describe_session", {}, {}, {} },
        { "describe_track", { "track" }, { "string" }, { "track" } },
        { "get_notes", { "track", "clip", "from_bar", "to_bar" }, { "string", "integer", "number", "number" }, { "track" } },
        { "play", { "from_bar", "to_bar", "loop_times" }, { "number", "number", "integer" }, {} },
        { "set_loop", { "from_bar", "to_bar", "on" }, { "number", "number", "boolean" }, {} },
        { "stop", {}, {}, {} },
    };

    const auto catalogue = writtenCatalogue();

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.tool);
        // Looks each tool up by name, so this test does not depend on order; an absent tool yields
        // an empty schema and the checks below fail.
        const auto schema = toolNamed (catalogue, row.tool)["inputSchema"];
        const auto properties = schema["properties"];

        EXPECT_EQ (schema["type"].toString(), "object");
        EXPECT_NE (properties.getDynamicObject(), nullptr);
        // Parameter order is part of the check: get_notes must list track, clip, from_bar and
        // to_bar in that order.
        EXPECT_EQ (memberNames (properties), row.parameters);

        for (int i = 0; i < row.parameters.size(); ++i)
        {
            const auto parameter = properties[juce::Identifier (row.parameters[i])];
            EXPECT_EQ (memberNames (parameter), juce::StringArray ({ "type", "description" }));
            EXPECT_EQ (parameter["type"].toString(), row.types[i]);
            EXPECT_TRUE (parameter["description"].toString().isNotEmpty());
        }

        // A tool with no required parameter must leave out the "required" member entirely rather
        // than write an empty array.
        if (row.required.isEmpty())
        {
            EXPECT_EQ (memberNames (schema), juce::StringArray ({ "type", "properties" }));
        }
        else
        {
            EXPECT_EQ (memberNames (schema), juce::StringArray ({ "type", "properties", "required" }));
            EXPECT_TRUE (schema["required"].isArray());
            juce::StringArray required;
            // Collects the required names in written order; for get_notes the list must be exactly
            // track.
            if (auto* names = schema["required"].getArray())
                for (const auto& name : *names)
                    required.add (name.toString());
            EXPECT_EQ (required, row.required);
        }
    }
}

// Two tools, one with a required parameter and one with none, are pinned character for character,
// so any change to their wording, member order or spacing shows up here.
TEST (Catalogue, WholeToolsAreWrittenWordForWord)
{
    const auto catalogue = toolDefinitions();

    // Index 1 is describe_track and index 5 is stop, the order the first test fixes.
    EXPECT_EQ (juce::JSON::toString (catalogue[1], true),
               R"({"name": "describe_track", "title": "Describe a track", "description": "Everything about one track )"
               R"((or a return, or \"Master\"): input, output, monitoring, plug-ins in signal order, sends, EQ, and )"
               R"(every clip with its id, position in bars and length (MIDI clips: note count and pitch range; audio )"
               R"(clips: file and gain).", "inputSchema": {"type": "object", "properties": {"track": {"type": )"
               R"("string", "description": "Track name (as shown in Kelvo) or numeric id"}}, "required": ["track"]}, )"
               R"("annotations": {"readOnlyHint": true, "destructiveHint": false, "idempotentHint": true, )"
               R"("openWorldHint": false}})");

    EXPECT_EQ (juce::JSON::toString (catalogue[5], true),
               R"({"name": "stop", "title": "Stop", "description": "Stops playback, like pressing Stop. If Kelvo is )"
               R"(recording, this finishes the recording and keeps the take, exactly as the Stop button does.", )"
               R"("inputSchema": {"type": "object", "properties": {}}, "annotations": {"readOnlyHint": false, )"
               R"("destructiveHint": false, "idempotentHint": false, "openWorldHint": false}})");
}

// Changes made through one returned value must reach neither another value nor a later call, which
// fails if calls share objects.
TEST (Catalogue, EachCallBuildsAnEqualButIndependentValue)
{
    auto first = toolDefinitions();
    const auto second = toolDefinitions();
    const auto pristine = juce::JSON::toString (second, true);

    EXPECT_EQ (juce::JSON::toString (first, true), pristine);

    // Edits at three depths: a tool's own member, a nested schema's property and the outer array
    // itself.
    first[0].getDynamicObject()->setProperty ("name", "changed");
    first[2]["inputSchema"]["properties"].getDynamicObject()->removeProperty ("clip");
    first.getArray()->remove (5);

    EXPECT_EQ (juce::JSON::toString (second, true), pristine);
    EXPECT_EQ (juce::JSON::toString (toolDefinitions(), true), pristine);
}
