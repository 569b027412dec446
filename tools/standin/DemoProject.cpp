/*
 * Builds an in-memory demo project and runs six assistant tools on it, each returning a
 * ToolOutcome of text plus an error flag. callTool checks that the arguments are an object or
 * absent, then dispatches by name. Tools that report or change the transport first call settle,
 * which derives the playhead from the millisecond counter passed in, so the transport only moves
 * when a tool runs. The argument readers share one error string, and each tool reads its arguments
 * in turn only while that string stays empty, so the first problem found is the one reported.
 */
#include "DemoProject.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace kelvo::standin
{
namespace
{
// Upper bound on the notes getNotes lists in one answer. The shaker clip holds 80 × 32 = 2560
// notes, so asking for all of it goes past this limit.
constexpr int maxNotes = 2000;

//==============================================================================
// The demo project

Plugin plugin (const char* name, Plugin::Kind kind) { return { name, kind }; }

// A clip with no notes, no audio file and 0 dB gain, placed at startBar and lasting lengthBars.
Clip midiClip (int id, double startBar, double lengthBars) { return { id, startBar, lengthBars, {}, {}, 0 }; }

// Starts are in beats from the clip's first bar; 4/4 throughout.
void addNote (Clip& clip, int pitch, double beatInClip, double length, int velocity)
{
    // Turns a clip-relative beat into a song beat: a clip at bar 5 puts beat 0 at (5 − 1) × 4 =
    // 16.
    clip.notes.push_back ({ pitch, (clip.startBar - 1) * 4 + beatInClip, length, velocity });
}

// Four bars of eighths, 12 notes per bar: kick on beats 1 and 3, snare on 2 and 4, and a hi-hat on
// every eighth, louder on the beat. That makes 48 notes.
Clip drumClip()
{
    auto clip = midiClip (1, 1, 4);
    for (int bar = 0; bar < 4; ++bar)
        for (int eighth = 0; eighth < 8; ++eighth)
        {
            // Beats are counted from the clip start, so bar 2, eighth 3 lands on beat 4 + 1.5 =
            // 5.5.
            auto beat = bar * 4 + eighth * 0.5;
            if (eighth == 0 || eighth == 4) addNote (clip, 36, beat, 0.5, 110);   // kick
            if (eighth == 2 || eighth == 6) addNote (clip, 38, beat, 0.5, 100);   // snare
            addNote (clip, 42, beat, 0.25, eighth % 2 == 0 ? 90 : 70);             // hi-hat
        }
    return clip;
}

Clip bassClip()
{
    auto clip = midiClip (2, 1, 8);
    // One whole-bar root per bar of the eight-bar clip, so each entry lasts 4 beats.
    const int roots[] = { 36, 33, 29, 31, 36, 33, 29, 31 };
    for (int bar = 0; bar < 8; ++bar)
        addNote (clip, roots[bar], bar * 4, 4, 96);
    return clip;
}

// Each bar holds a root-position major triad (root, +4, +7 semitones) held for the whole bar. The
// caller chooses the id and start bar, so the same progression can be placed at several bars.
Clip chordClip (int id, double startBar, const int (&roots)[4])
{
    auto clip = midiClip (id, startBar, 4);
    for (int bar = 0; bar < 4; ++bar)
        for (auto interval : { 0, 4, 7 })
            addNote (clip, roots[bar] + interval, bar * 4, 4, 80);
    return clip;
}

Clip shakerClip()
{
    // 80 bars of 32nd notes, 32 per bar, every fourth one accented. This is the track whose note
    // count goes past maxNotes.
    auto clip = midiClip (6, 1, 80);
    for (int step = 0; step < 80 * 32; ++step)
        addNote (clip, 70, step * 0.125, 0.125, step % 4 == 0 ? 100 : 60);
    return clip;
}

//==============================================================================
// Text helpers

juce::String number (double value)
{
    // Six places keep a 128th note at any bar exact.
    if (! (std::abs (value) < 1.0e15))
        return juce::JSON::toString (value);
    // Rounds to six decimals, so 0.1 + 0.2 prints as 0.3 rather than a long float.
    auto rounded = std::round (value * 1.0e6) / 1.0e6;
    // Whole values print without a decimal point, e.g. 5.0 as "5".
    if (rounded == std::floor (rounded))
        return juce::String ((juce::int64) rounded);
    // Fixed six decimals with trailing zeros trimmed: 2.5 becomes "2.500000" and then "2.5".
    return juce::String (rounded, 6).trimCharactersAtEnd ("0");
}

juce::String pitchName (int pitch)
{
    static const char* names[] = { "C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B" };
    // The octave is pitch / 12 − 2, so 60 gives C3 and 42 gives F#1, matching the naming in Note.
    return juce::String (names[pitch % 12]) + juce::String (pitch / 12 - 2);
}

juce::String pitchWithNumber (int pitch) { return pitchName (pitch) + " (" + juce::String (pitch) + ")"; }

juce::String db (double value) { return number (value) + " dB"; }

juce::String panText (double pan)
{
    // Any nonzero pan shows as a percentage and side: −0.1 gives "10% left" and 0.3 gives "30%
    // right".
    if (pan == 0) return "centre";
    return number (std::abs (pan) * 100) + (pan < 0 ? "% left" : "% right");
}

juce::String kindText (Plugin::Kind kind)
{
    switch (kind)
    {
        case Plugin::Kind::instrument: return "instrument";
        case Plugin::Kind::generator:  return "generates notes";
        case Plugin::Kind::effect:     return "effect";
    }
    // Reached only for a value outside the three enumerators.
    return {};
}

juce::String pluginList (const Track& track)
{
    if (track.plugins.empty())
        return "none";
    juce::StringArray names;
    for (auto& p : track.plugins)
        names.add (p.name + " (" + kindText (p.kind) + ")");
    return names.joinIntoString (", ");
}

juce::String onOff (bool on) { return on ? "on" : "off"; }

juce::String trackNames (const Project& project)
{
    juce::StringArray names;
    for (auto& t : project.tracks)
        names.add (t.name);
    return names.joinIntoString (", ");
}

//==============================================================================
// Transport

double barsPerMs (const Project& project) { return project.tempo / 60000.0 / project.beatsPerBar; }

// Returns the playhead to the insert marker rather than leaving it where playback ended. It also
// clears the stop point and loop count, so they never carry over into the next play.
void stopPlayback (Transport& transport)
{
    transport.playing = false;
    transport.recording = false;
    transport.positionBar = transport.insertBar;
    transport.stopAtBar = 0;
    transport.loopTimes = 0;
}

// Brings the transport up to `nowMs`: moves the playhead, wraps it at the loop
// end and stops playback that has reached its stop point.
void settle (Project& project, juce::uint32 nowMs)
{
    auto& t = project.transport;
    if (! t.playing)
        return;

    // Elapsed time times bars per millisecond. At 120 BPM in 4/4 that is 0.0005 bars per ms, one
    // bar every 2000 ms. The unsigned subtraction stays correct across a wrap of the 32-bit
    // counter.
    auto position = t.startBar + (double) (nowMs - t.startedAtMs) * barsPerMs (project);
    // Playback that starts at or after the loop end runs straight on and never wraps.
    auto looping = t.loopOn && t.startBar < t.loopTo;

    // While looping, a stop point beyond the loop end is ignored, because the wrapped playhead can
    // never reach it.
    if (t.stopAtBar > 0 && position >= t.stopAtBar && (! looping || t.stopAtBar <= t.loopTo))
        return stopPlayback (t);

    if (looping && position >= t.loopTo)
    {
        auto length = t.loopTo - t.loopFrom;
        auto beyond = position - t.loopTo;
        // Counts arrivals at the loop end. With a loop from 1 to 5 and an unwrapped position of
        // 11, beyond is 6 and passes is 1 + floor(6 / 4) = 2.
        auto passes = 1.0 + std::floor (beyond / length);
        // With loopTimes 2, that second arrival stops playback. With loopTimes 0 the loop runs
        // until stopped.
        if (t.loopTimes > 0 && passes >= t.loopTimes)
            return stopPlayback (t);
        // Otherwise the playhead folds back into the loop: 1 + fmod(6, 4) gives bar 3.
        position = t.loopFrom + std::fmod (beyond, length);
    }
    t.positionBar = position;
}

juce::String transportText (const Project& project)
{
    auto& t = project.transport;
    juce::String text = "Transport: " + juce::String (t.playing ? "playing" : "stopped")
                      + ", recording " + onOff (t.recording)
                      + ", playhead at bar " + number (t.positionBar)
                      + " (insert marker at bar " + number (t.insertBar) + ")";
    // Stop point and loop count are shown only while playing, because stopPlayback clears both.
    if (t.playing && t.stopAtBar > 0)
        text << ", stops at bar " << number (t.stopAtBar);
    if (t.playing && t.loopTimes > 0)
        text << ", playing the loop " << t.loopTimes << " times";
    text << "\nLoop: " << onOff (t.loopOn) << ", bars " << number (t.loopFrom) << " to " << number (t.loopTo);
    return text;
}

//==============================================================================
// Arguments

// Each reader leaves `error` empty when the argument is absent or fine.

// Far past any song, and small enough that bar arithmetic stays exact.
constexpr double maxBar = 1.0e6;

// Accepts any JSON number from 1 to maxBar, including fractional bars such as 2.5 for halfway
// through bar 2. Booleans and strings are rejected with the offending value quoted.
std::optional<double> numberArgument (const juce::var& args, const char* name, juce::String& error)
{
    auto value = args[name];
    if (value.isVoid())
        return {};
    if (! (value.isInt() || value.isInt64() || value.isDouble()))
    {
        error = juce::String (name) + " must be a number, got " + juce::JSON::toString (value, true) + ".";
        return {};
    }
    auto bar = (double) value;
    if (bar < 1)
    {
        error = juce::String (name) + " must be a bar number of 1 or more, got " + number (bar) + ".";
        return {};
    }
    if (bar > maxBar)
    {
        error = juce::String (name) + " must be a bar number of at most " + number (maxBar) + ", got " + number (bar) + ".";
        return {};
    }
    return bar;
}

std::optional<int> integerArgument (const juce::var& args, const char* name, int minimum, juce::String& error)
{
    auto value = args[name];
    if (value.isVoid())
        return {};
    // A double counts as whole only when it has no fraction, so 3.0 passes and 3.5 fails. The 1e9
    // ceiling keeps the later cast to int in range.
    auto whole = value.isInt() || value.isInt64() || (value.isDouble() && (double) value == std::floor ((double) value));
    if (! whole || (double) value < minimum || (double) value > 1.0e9)
    {
        error = juce::String (name) + " must be a whole number of " + juce::String (minimum)
              + " or more, got " + juce::JSON::toString (value, true) + ".";
        return {};
    }
    return (int) value;
}

std::optional<bool> booleanArgument (const juce::var& args, const char* name, juce::String& error)
{
    auto value = args[name];
    if (value.isVoid())
        return {};
    if (! value.isBool())
    {
        error = juce::String (name) + " must be true or false, got " + juce::JSON::toString (value, true) + ".";
        return {};
    }
    return (bool) value;
}

// A track by name (any letter case) or numeric id; returns and "Master" too when allowed.
const Track* findTrack (const Project& project, const juce::var& wanted, bool alsoReturnsAndMaster)
{
    // Only an all-digit string is tried as an id, so "3" matches track 3 by id, while "3a" can
    // match only by name.
    auto text = wanted.toString().trim();
    auto isId = text.isNotEmpty() && text.containsOnly ("0123456789");

    // Ordinary tracks are searched first, so a track named "Master" or named like a return would
    // win over them. Returns and the master are never matched by id.
    for (auto& t : project.tracks)
        if ((isId && t.id == text.getIntValue()) || t.name.equalsIgnoreCase (text))
            return &t;

    if (alsoReturnsAndMaster)
    {
        for (auto& r : project.returns)
            if (r.name.equalsIgnoreCase (text))
                return &r;
        if (text.equalsIgnoreCase ("Master"))
            return &project.master;
    }
    return nullptr;
}

// Resolves the required "track" argument or explains what was wrong.
const Track* trackArgument (const Project& project, const juce::var& args, bool alsoReturnsAndMaster, juce::String& error)
{
    auto wanted = args["track"];
    // A whitespace-only value counts as missing, so the caller gets the list of track names
    // instead of a lookup failure.
    if (wanted.isVoid() || wanted.toString().trim().isEmpty())
    {
        error = "Missing argument: track (a track name as shown in Kelvo, or its id). Tracks: " + trackNames (project) + ".";
        return nullptr;
    }
    // Booleans, arrays and objects are rejected here before any lookup is tried.
    if (! (wanted.isString() || wanted.isInt() || wanted.isInt64() || wanted.isDouble()))
    {
        error = "track must be a track name or id, got " + juce::JSON::toString (wanted, true) + ".";
        return nullptr;
    }
    if (auto* track = findTrack (project, wanted, alsoReturnsAndMaster))
        return track;
    error = "No track named or numbered \"" + wanted.toString() + "\". Tracks: " + trackNames (project) + ".";
    return nullptr;
}

//==============================================================================
// Tools

juce::StringArray reasonsNotHeard (const Project& project)
{
    juce::StringArray reasons;
    // One soloed track makes every unsoloed track inaudible, so each of those gets its own reason.
    auto anySolo = std::any_of (project.tracks.begin(), project.tracks.end(), [] (auto& t) { return t.solo; });

    for (auto& t : project.tracks)
    {
        if (t.muted)
            reasons.add (t.name + " is muted.");
        if (anySolo && ! t.solo)
            reasons.add (t.name + " is not soloed while another track is.");
        // −60 dB or lower is treated as fully down.
        if (t.volumeDb <= -60)
            reasons.add (t.name + " has its volume all the way down.");

        // Only the first instrument matters: notes reach the instruments in signal order.
        auto instrument = std::find_if (t.plugins.begin(), t.plugins.end(), [] (auto& p) { return p.kind == Plugin::Kind::instrument; });
        if (t.isMidi && instrument == t.plugins.end())
            reasons.add (t.name + " has no instrument plug-in, so its notes make no sound.");
        // The scan starts at that instrument, so a generator placed before it, like the one on
        // Bass, is not reported. When there is no instrument the loop does not run.
        for (auto p = instrument; p != t.plugins.end(); ++p)
            if (p->kind == Plugin::Kind::generator)
                reasons.add (t.name + ": " + p->name + " generates notes but comes after the instrument "
                             + instrument->name + ", so the instrument never gets them.");

        // Live input is heard only while the track is armed or monitoring is "In", so a track
        // whose input is set but which is neither armed nor monitoring "In" gets a reason.
        if (t.input != "none" && ! t.armed && t.monitoring != "In")
            reasons.add (t.name + " takes its input from " + t.input
                         + " but only hears it while armed or with monitoring set to In.");
    }
    return reasons;
}

// One summary line per track, shared by describeSession and describeTrack so both tools word it
// the same way.
juce::String trackLine (const Track& t)
{
    return t.name + ": " + (t.isMidi ? "MIDI" : "audio") + " track, input " + t.input
         + ", output " + t.output + ", monitoring " + t.monitoring
         + ", armed " + onOff (t.armed) + ", mute " + onOff (t.muted) + ", solo " + onOff (t.solo)
         + ", volume " + db (t.volumeDb) + ", pan " + panText (t.pan);
}

ToolOutcome describeSession (Project& project, const juce::String& version, juce::uint32 nowMs)
{
    // Settles first so the reported playhead and playing state are current at nowMs.
    settle (project, nowMs);
    juce::String text;
    text << "Project \"" << project.name << "\" open in Kelvo " << version << "\n"
         << "Tempo: " << number (project.tempo) << " BPM, time signature "
         << project.beatsPerBar << "/" << project.beatUnit << "\n"
         << transportText (project) << "\n"
         << "Tracks (" << (int) project.tracks.size() << "):\n";

    for (auto& t : project.tracks)
        text << t.id << ". " << trackLine (t) << "\n"
             << "   Plug-ins in signal order: " << pluginList (t) << "\n"
             << "   Clips: " << (int) t.clips.size() << "\n";

    text << "Returns:\n";
    for (auto& r : project.returns)
        text << "- " << r.name << ": volume " << db (r.volumeDb) << ", plug-ins: " << pluginList (r) << "\n";
    text << "Master: volume " << db (project.master.volumeDb) << ", plug-ins: " << pluginList (project.master) << "\n";

    // The list is always appended, ending with "none found" when there is nothing to report.
    auto reasons = reasonsNotHeard (project);
    text << "Likely reasons a track can't be heard:";
    if (reasons.isEmpty())
        text << " none found";
    for (auto& r : reasons)
        text << "\n- " << r;
    return { text };
}

ToolOutcome describeTrack (const Project& project, const juce::var& args)
{
    juce::String error;
    // Passing true lets returns and the master be described as well as tracks.
    auto* track = trackArgument (project, args, true, error);
    if (track == nullptr)
        return { error, true };

    auto& t = *track;
    juce::String text;
    text << t.name;
    // Returns and the master keep id 0, so only ordinary tracks show a track number.
    if (t.id > 0)
        text << " (track " << t.id << ")";
    text << "\n" << trackLine (t) << "\nPlug-ins in signal order:";
    if (t.plugins.empty())
        text << " none";
    for (size_t i = 0; i < t.plugins.size(); ++i)
        text << "\n" << (int) i + 1 << ". " << t.plugins[i].name << " (" << kindText (t.plugins[i].kind) << ")";

    text << "\nSends:";
    if (t.sends.empty())
        text << " none";
    for (auto& s : t.sends)
        text << "\n- to " << s.destination << " at " << db (s.levelDb);

    text << "\nEQ: " << t.eq << "\nClips (" << (int) t.clips.size() << "):";
    for (auto& c : t.clips)
    {
        text << "\n- clip " << c.id << ": bars " << number (c.startBar) << " to " << number (c.startBar + c.lengthBars)
             << " (" << number (c.lengthBars) << " bars), ";
        // Audio clips report their file and gain instead of notes.
        if (! t.isMidi)
        {
            text << "audio file " << c.audioFile << ", gain " << db (c.gainDb);
            continue;
        }
        text << (int) c.notes.size() << " notes";
        if (! c.notes.empty())
        {
            // Compares by pitch only, to give the lowest and highest note of the clip.
            auto [low, high] = std::minmax_element (c.notes.begin(), c.notes.end(), [] (auto& a, auto& b) { return a.pitch < b.pitch; });
            text << ", pitch range " << pitchWithNumber (low->pitch) << " to " << pitchWithNumber (high->pitch);
        }
    }
    return { text };
}

ToolOutcome getNotes (const Project& project, const juce::var& args)
{
    juce::String error;
    // Passing false excludes returns and the master, which have no notes.
    auto* track = trackArgument (project, args, false, error);
    if (track == nullptr)
        return { error, true };
    if (! track->isMidi)
        return { track->name + " is an audio track; only MIDI tracks have notes.", true };

    // clip, from_bar and to_bar are read in that order. A later one is skipped once error is set,
    // so only the first mistake is reported.
    auto clipId = integerArgument (args, "clip", 1, error);
    auto fromBar = error.isEmpty() ? numberArgument (args, "from_bar", error) : std::nullopt;
    auto toBar = error.isEmpty() ? numberArgument (args, "to_bar", error) : std::nullopt;
    if (error.isNotEmpty())
        return { error, true };
    // When both bars are given the range must be non-empty. A single bound is allowed on its own.
    if (fromBar && toBar && *toBar <= *fromBar)
        return { "to_bar (" + number (*toBar) + ") must be after from_bar (" + number (*fromBar) + ").", true };

    std::vector<const Clip*> clips;
    for (auto& c : track->clips)
        if (! clipId || c.id == *clipId)
            clips.push_back (&c);

    // A clip id that does not exist is an error listing the track's clip ids, rather than an empty
    // result.
    if (clipId && clips.empty())
    {
        juce::StringArray ids;
        for (auto& c : track->clips)
            ids.add (juce::String (c.id));
        return { track->name + " has no clip " + juce::String (*clipId) + ". Its clips: "
                 + (ids.isEmpty() ? juce::String ("none") : ids.joinIntoString (", ")) + ".", true };
    }

    auto beatsPerBar = (double) project.beatsPerBar;
    std::vector<Note> notes;
    for (auto* c : clips)
        for (auto& n : c->notes)
        {
            // Bars are derived from song beats: with 4 beats per bar, beat 6 is bar 2.5. from_bar
            // is inclusive and to_bar exclusive.
            auto bar = 1 + n.startBeat / beatsPerBar;
            if ((! fromBar || bar >= *fromBar) && (! toBar || bar < *toBar))
                notes.push_back (n);
        }
    // Stable sorting keeps notes with equal starts in clip order, so a chord's notes stay root
    // first.
    std::stable_sort (notes.begin(), notes.end(), [] (auto& a, auto& b) { return a.startBeat < b.startBeat; });

    juce::String text;
    text << track->name << ": " << (int) notes.size() << " notes";
    if (clipId)
        text << " in clip " << *clipId;
    if (fromBar)
        text << " from bar " << number (*fromBar);
    if (toBar)
        text << " before bar " << number (*toBar);
    // The header keeps the full count while the listing below stops at maxNotes.
    if ((int) notes.size() > maxNotes)
        text << "\nShowing the first " << maxNotes << " of " << (int) notes.size()
             << " notes; ask for one clip or fewer bars to see the rest.";

    auto shown = std::min ((int) notes.size(), maxNotes);
    for (int i = 0; i < shown; ++i)
    {
        auto& n = notes[(size_t) i];
        text << "\n" << pitchWithNumber (n.pitch) << ": bar " << number (1 + n.startBeat / beatsPerBar)
             << " (beat " << number (n.startBeat) << "), length " << number (n.lengthBeats)
             << " beats, velocity " << n.velocity;
    }
    return { text };
}

ToolOutcome play (Project& project, const juce::var& args, juce::uint32 nowMs)
{
    juce::String error;
    auto fromBar = numberArgument (args, "from_bar", error);
    // from_bar, to_bar and loop_times are read in order, stopping at the first error, before the
    // transport is touched.
    auto toBar = error.isEmpty() ? numberArgument (args, "to_bar", error) : std::nullopt;
    auto loopTimes = error.isEmpty() ? integerArgument (args, "loop_times", 1, error) : std::nullopt;
    if (error.isNotEmpty())
        return { error, true };

    // Settling before reading the state means "already playing" and the current position reflect
    // nowMs.
    settle (project, nowMs);
    auto& t = project.transport;

    // loop_times requires the loop to be on already; play never turns it on.
    if (loopTimes && ! t.loopOn)
        return { "loop_times needs the loop on: turn it on with set_loop first.", true };
    // A bare play while already playing is reported without the error flag and leaves the
    // transport unchanged.
    if (! fromBar && ! toBar && ! loopTimes && t.playing)
        return { "Kelvo is already playing (bar " + number (t.positionBar) + "); nothing changed." };

    // Starts from from_bar if given, else from the live playhead when playing, else from the
    // insert marker.
    auto start = fromBar ? *fromBar : (t.playing ? t.positionBar : t.insertBar);
    // When loop_times is given, playback starts at the loop start unless from_bar already lies
    // inside the loop. That makes every counted pass a full one.
    if (loopTimes && ! (fromBar && *fromBar >= t.loopFrom && *fromBar < t.loopTo))
        start = t.loopFrom;
    // Checked against the final start, so a to_bar earlier than the loop start is rejected too.
    if (toBar && *toBar <= start)
        return { "to_bar (" + number (*toBar) + ") must be after the bar playback starts from ("
                 + number (start) + ").", true };

    t.playing = true;
    // startBar and startedAtMs anchor the position that settle derives later. Restarting while
    // already playing simply re-anchors from here.
    t.startBar = t.positionBar = start;
    t.startedAtMs = nowMs;
    // Zero means no stop point and no loop limit, matching the meaning of those fields in
    // Transport.
    t.stopAtBar = toBar ? *toBar : 0;
    t.loopTimes = loopTimes ? *loopTimes : 0;

    juce::String text = "Playing from bar " + number (start);
    if (loopTimes)
        text << ", the loop (bars " << number (t.loopFrom) << " to " << number (t.loopTo) << ") "
             << *loopTimes << " times, then stopping at its end";
    if (toBar)
        text << ", stopping at bar " << number (*toBar);
    return { text + "." };
}

ToolOutcome stop (Project& project, juce::uint32 nowMs)
{
    // Settling first means playback that already ended by itself counts as "not playing".
    settle (project, nowMs);
    auto& t = project.transport;
    auto wasPlaying = t.playing;
    stopPlayback (t);
    return { juce::String (wasPlaying ? "Stopped." : "Kelvo was not playing.")
             + " The playhead is at the insert marker, bar " + number (t.insertBar) + "." };
}

ToolOutcome setLoop (Project& project, const juce::var& args, juce::uint32 nowMs)
{
    juce::String error;
    auto fromBar = numberArgument (args, "from_bar", error);
    auto toBar = error.isEmpty() ? numberArgument (args, "to_bar", error) : std::nullopt;
    // from_bar, to_bar and on are read in order, stopping at the first error.
    auto on = error.isEmpty() ? booleanArgument (args, "on", error) : std::nullopt;
    if (error.isNotEmpty())
        return { error, true };

    settle (project, nowMs);
    auto& t = project.transport;
    // A missing bound keeps the current one, so only the end of the loop can be moved, for
    // example.
    auto from = fromBar ? *fromBar : t.loopFrom;
    auto to = toBar ? *toBar : t.loopTo;
    // Checked against the merged region, so to_bar 3 alone is rejected while the loop starts at
    // bar 3 or later.
    if (to <= from)
        return { "to_bar (" + number (to) + ") must be after from_bar (" + number (from) + ").", true };

    t.loopFrom = from;
    t.loopTo = to;
    // Leaving out "on" turns the loop on. Playback already running picks up the new region at the
    // next settle.
    t.loopOn = on.value_or (true);
    if (! t.loopOn)
        return { "The loop is off; its region stays at bars " + number (from) + " to " + number (to) + "." };
    return { "Looping bars " + number (from) + " to " + number (to) + "." };
}

} // namespace

//==============================================================================
Project makeDemoProject()
{
    using Kind = Plugin::Kind;
    // Several tracks are set up so that reasonsNotHeard has findings: Shaker is muted, Vocals has
    // an input but is not armed, and Arp Lead has both an input and a generator after its
    // instrument.
    Project project;
    project.name = "Demo Song";

    Track drums;
    drums.id = 1;
    drums.name = "Drums";
    drums.plugins = { plugin ("Drum Kit", Kind::instrument), plugin ("Bus Compressor", Kind::effect) };
    drums.clips = { drumClip() };

    Track bass;
    bass.id = 2;
    bass.name = "Bass";
    bass.volumeDb = -2;
    bass.plugins = { plugin ("Arpeggiator", Kind::generator), plugin ("Mono Synth", Kind::instrument), plugin ("Compressor", Kind::effect) };
    bass.eq = "low cut at 30 Hz";
    bass.clips = { bassClip() };

    Track keys;
    keys.id = 3;
    keys.name = "Keys";
    keys.volumeDb = -3;
    keys.pan = -0.1;
    keys.plugins = { plugin ("Electric Piano", Kind::instrument), plugin ("Chorus", Kind::effect) };
    keys.sends = { { "Reverb Return", -12 } };
    // The same progression is placed in two clips, at bars 1 and 5, covering eight bars.
    keys.clips = { chordClip (3, 1, { 60, 57, 53, 55 }), chordClip (4, 5, { 60, 57, 53, 55 }) };

    Track vocals;
    vocals.id = 4;
    vocals.name = "Vocals";
    vocals.isMidi = false;
    vocals.input = "Input 1";
    vocals.plugins = { plugin ("Vocal EQ", Kind::effect), plugin ("Compressor", Kind::effect) };
    vocals.sends = { { "Reverb Return", -8 } };
    vocals.eq = "low cut at 100 Hz, +2 dB at 5 kHz";
    // Audio clip 5 starts at bar 2, lasts 4 bars and has −2.5 dB gain. It has no notes.
    vocals.clips = { { 5, 2, 4, {}, "vocal_take3.wav", -2.5 } };

    Track shaker;
    shaker.id = 5;
    shaker.name = "Shaker";
    shaker.muted = true;
    shaker.pan = 0.3;
    shaker.plugins = { plugin ("Percussion Sampler", Kind::instrument) };
    shaker.clips = { shakerClip() };

    Track lead;
    lead.id = 6;
    lead.name = "Arp Lead";
    lead.input = "Keys";
    lead.plugins = { plugin ("Poly Synth", Kind::instrument), plugin ("Step Sequencer", Kind::generator) };

    // Tracks are copied in here, so later lists follow this order. Clip ids 1 to 6 are unique
    // across the project.
    project.tracks = { drums, bass, keys, vocals, shaker, lead };

    Track reverb;
    // Returns and the master keep id 0, so findTrack reaches them only by name.
    reverb.name = "Reverb Return";
    reverb.isMidi = false;
    reverb.volumeDb = -6;
    reverb.plugins = { plugin ("Plate Reverb", Kind::effect) };
    project.returns = { reverb };

    project.master.name = "Master";
    project.master.isMidi = false;
    project.master.output = "Speakers";
    project.master.plugins = { plugin ("Limiter", Kind::effect) };
    return project;
}

bool isKnownTool (const juce::String& name)
{
    // These names match the dispatch in callTool one for one.
    return juce::StringArray { "describe_session", "describe_track", "get_notes", "play", "set_loop", "stop" }.contains (name);
}

// Missing arguments pass the check, and each tool then treats every argument as absent.
ToolOutcome callTool (Project& project, const juce::String& name, const juce::var& arguments,
                      const juce::String& version, juce::uint32 nowMs)
{
    // An array also counts as an object to juce::var, so it is the dynamic object that is checked.
    if (! (arguments.isVoid() || arguments.getDynamicObject() != nullptr))
        return { "arguments must be an object, got " + juce::JSON::toString (arguments, true) + ".", true };

    if (name == "describe_session") return describeSession (project, version, nowMs);
    if (name == "describe_track")   return describeTrack (project, arguments);
    if (name == "get_notes")        return getNotes (project, arguments);
    if (name == "play")             return play (project, arguments, nowMs);
    if (name == "set_loop")         return setLoop (project, arguments, nowMs);
    if (name == "stop")             return stop (project, nowMs);
    // Reached only for a name outside the six handled above.
    return { "Unknown tool: " + name, true };
}

} // namespace kelvo::standin
