#pragma once

// A small Kelvo project held in memory, and the six assistant tools that read
// it and drive its transport. Times are in bars (1-based) and beats (0 at the
// song start); the transport moves with the millisecond counter passed in.

#include <juce_core/juce_core.h>

#include <vector>

namespace kelvo::standin
{

struct Note
{
    int pitch = 60;          // MIDI number; 60 is C3 as Kelvo names it
    double startBeat = 0;    // from the song start
    double lengthBeats = 1;
    int velocity = 100;
};

struct Plugin
{
    enum class Kind { instrument, generator, effect };
    juce::String name;
    Kind kind = Kind::effect;
};

struct Clip
{
    int id = 0;
    double startBar = 1;
    double lengthBars = 1;
    std::vector<Note> notes;   // MIDI clips
    juce::String audioFile;    // audio clips
    double gainDb = 0;
};

struct Send
{
    juce::String destination;
    double levelDb = 0;
};

struct Track
{
    int id = 0;
    juce::String name;
    bool isMidi = true;
    juce::String input = "none";
    juce::String output = "Master";
    juce::String monitoring = "Auto";
    bool armed = false, muted = false, solo = false;
    double volumeDb = 0, pan = 0;  // pan -1 (left) to 1 (right)
    std::vector<Plugin> plugins;   // in signal order
    std::vector<Send> sends;
    juce::String eq = "flat";
    std::vector<Clip> clips;
};

struct Transport
{
    bool playing = false;
    bool recording = false;
    double insertBar = 1;
    double positionBar = 1;        // while stopped; while playing it is derived
    double startBar = 1;           // where the running playback started
    juce::uint32 startedAtMs = 0;
    double stopAtBar = 0;          // 0: no stop point
    int loopTimes = 0;             // 0: loop (if on) until stopped
    bool loopOn = false;
    double loopFrom = 1, loopTo = 5;
};

struct Project
{
    juce::String name;
    double tempo = 120;
    int beatsPerBar = 4, beatUnit = 4;
    std::vector<Track> tracks, returns;
    Track master;
    Transport transport;
};

/** The demo project: a few MIDI tracks with plug-ins and notes, an audio track,
    one return and the master. One track holds more notes than get_notes returns. */
Project makeDemoProject();

struct ToolOutcome
{
    juce::String text;
    bool isError = false;
};

bool isKnownTool (const juce::String& name);

/** Runs one tool on the project. `arguments` is the "arguments" member of the
    call (void when absent); `version` is the version the host reports. */
ToolOutcome callTool (Project& project, const juce::String& name, const juce::var& arguments,
                      const juce::String& version, juce::uint32 nowMs);

} // namespace kelvo::standin
