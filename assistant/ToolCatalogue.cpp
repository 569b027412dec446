/*
 * Builds the MCP tool list from three helpers: prop makes one parameter's entry, schema gathers
 * entries into an object schema, and tool wraps a schema with its name, texts and hint
 * annotations. The two add functions append the tools in a fixed order, reading tools before
 * transport tools. toolDefinitions joins both groups into one var array.
 */
#include "ToolCatalogue.h"

namespace kelvo::assistant
{

namespace
{
// One parameter's JSON Schema entry, such as {"type": "string", "description": "..."}. The var
// takes over the reference-counted DynamicObject, so no delete is needed.
juce::var prop (const char* type, const char* description)
{
    auto* object = new juce::DynamicObject();
    object->setProperty ("type", type);
    object->setProperty ("description", description);
    return juce::var (object);
}

// Each pair is a parameter name and its prop() entry. The result is {"type": "object",
// "properties": {...}}, with "required" added only when names are given.
juce::var schema (std::initializer_list<std::pair<const char*, juce::var>> parameters,
                  const juce::StringArray& required)
{
    auto* properties = new juce::DynamicObject();

    // Names go in as listed. A repeated name overwrites the earlier entry, because setProperty
    // replaces an existing property.
    for (const auto& [name, description] : parameters)
        properties->setProperty (name, description);

    auto* object = new juce::DynamicObject();
    object->setProperty ("type", "object");
    object->setProperty ("properties", juce::var (properties));

    // An empty list leaves the key out rather than writing an empty array, as for
    // describe_session's schema ({}, {}).
    if (! required.isEmpty())
        object->setProperty ("required", juce::var (required));

    return juce::var (object);
}

// readOnly sets both readOnlyHint and idempotentHint. So the three reading tools come out
// read-only and idempotent, and play, set_loop and stop come out as neither. destructiveHint and
// openWorldHint are false for every tool built here.
juce::var tool (const char* name, const char* title, const char* description,
                const juce::var& inputSchema, bool readOnly)
{
    auto* annotations = new juce::DynamicObject();
    annotations->setProperty ("readOnlyHint", readOnly);
    annotations->setProperty ("destructiveHint", false);
    annotations->setProperty ("idempotentHint", readOnly);
    annotations->setProperty ("openWorldHint", false);

    auto* object = new juce::DynamicObject();
    object->setProperty ("name", name);
    object->setProperty ("title", title);
    object->setProperty ("description", description);
    object->setProperty ("inputSchema", inputSchema);
    object->setProperty ("annotations", juce::var (annotations));
    return juce::var (object);
}

// The tools that read the session: nothing in Kelvo changes.
void addReadingTools (juce::Array<juce::var>& tools)
{
    // Takes no parameters: schema ({}, {}) gives an empty properties object and no required list.
    tools.add (tool ("describe_session", "Describe the session",
                     "Overview of the project open in Kelvo: tempo, time signature, transport (playing, recording, "
                     "position), every track with its kind, input, output, monitoring, arm/mute/solo, volume and pan, "
                     "plug-ins in signal order (and which ones generate notes), number of clips, the returns and the "
                     "master. Also lists likely reasons a track can't be heard. Start here.",
                     schema ({}, {}), true));

    // Only track is required. The parameter is typed as a string, so a numeric id is passed as
    // text too.
    tools.add (tool ("describe_track", "Describe a track",
                     "Everything about one track (or a return, or \"Master\"): input, output, monitoring, plug-ins in "
                     "signal order, sends, EQ, and every clip with its id, position in bars and length (MIDI clips: "
                     "note count and pitch range; audio clips: file and gain).",
                     schema ({ { "track", prop ("string", "Track name (as shown in Kelvo) or numeric id") } },
                             { "track" }),
                     true));

    // Only track is required; clip, from_bar and to_bar just narrow the result.
    tools.add (tool ("get_notes", "Get MIDI notes",
                     "The notes in a MIDI track's clips, in time order: pitch (MIDI number and name, middle C = C3 as "
                     "in Kelvo), start as a song position in bars (1-based; 3.5 is halfway through bar 3) and in beats "
                     "from the song start, length in beats, and velocity 1-127. Optionally one clip, or only notes "
                     "between two bars. Returns at most 2000 notes.",
                     schema ({ { "track", prop ("string", "MIDI track name or id") },
                               { "clip", prop ("integer", "Only this clip (id from describe_track)") },
                               { "from_bar", prop ("number", "Only notes starting at or after this bar (1-based)") },
                               { "to_bar", prop ("number", "Only notes starting before this bar (1-based)") } },
                             { "track" }),
                     true));
}

// The tools that drive the transport.
void addTransportTools (juce::Array<juce::var>& tools)
{
    // The required list is empty, so a bare play with no arguments is valid, and every parameter
    // here is optional.
    tools.add (tool ("play", "Play",
                     "Starts playback, from the given bar or from Kelvo's insert marker. With to_bar, Kelvo stops by "
                     "itself exactly when the playhead gets there. With loop_times, it plays the loop that many times "
                     "and stops at the loop end (the loop must be on: see set_loop). When it stops, the playhead goes "
                     "back to the insert marker, as with Stop. Without from_bar or to_bar it does nothing if Kelvo is "
                     "already playing; from_bar jumps there, to_bar alone sets where the current playback stops.",
                     schema ({ { "from_bar", prop ("number", "Bar to start from (1-based)") },
                               { "to_bar", prop ("number", "Stop when the playhead reaches this bar (1-based; 5 = the "
                                                           "start of bar 5)") },
                               { "loop_times", prop ("integer", "Play the loop this many times, then stop at its end. "
                                                                "Starts at the loop start unless from_bar is inside "
                                                                "the loop") } },
                             {}),
                     false));

    tools.add (tool ("set_loop", "Set the loop",
                     "Sets the loop region and turns looping on, or turns it off. The loop is saved with the project, "
                     "like moving the loop brackets in Kelvo. Bars are 1-based: from_bar 1 to_bar 5 loops the first "
                     "four bars.",
                     schema ({ { "from_bar", prop ("number", "Loop start (1-based)") },
                               { "to_bar", prop ("number", "Loop end: the bar it jumps back from") },
                               { "on", prop ("boolean", "false turns the loop off (the region is kept). Default true") } },
                             {}),
                     false));

    // Takes no parameters, like describe_session.
    tools.add (tool ("stop", "Stop",
                     "Stops playback, like pressing Stop. If Kelvo is recording, this finishes the recording and keeps "
                     "the take, exactly as the Stop button does.",
                     schema ({}, {}), false));
}
} // namespace

// The order of the two calls fixes the list order: describe_session, describe_track, get_notes,
// play, set_loop, stop. The returned Array becomes a var holding a JSON array.
juce::var toolDefinitions()
{
    juce::Array<juce::var> tools;
    addReadingTools (tools);
    addTransportTools (tools);
    return tools;
}

} // namespace kelvo::assistant
