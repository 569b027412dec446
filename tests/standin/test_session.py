"""A scripted MCP session: KelvoMCP in front of KelvoStandIn, through every tool."""

import re
import unittest

from kelvo_support import PrivateHome, Bridge, start_host, call, tool_text, wait_until

TOOLS = ["describe_session", "describe_track", "get_notes", "play", "set_loop", "stop"]
NOTE_LINE = re.compile(r"^([A-G]#?-?\d+) \((\d+)\): bar ([\d.]+) \(beat ([\d.]+)\), length ([\d.]+) beats, velocity (\d+)$", re.M)


class ScriptedSession(unittest.TestCase):
    """Each test has a stand-in and a KelvoMCP of its own, so none depends on another."""

    def setUp(self):
        self.home = PrivateHome()
        self.addCleanup(self.home.cleanup)
        # An installed copy reports the version of its version.txt, which tells
        # the host's answers apart from the bridge's own (the build's version).
        self.host = start_host(self.home, executable=self.home.install_host("3.4.5"))
        self.addCleanup(self.host.stop)
        self.bridge = Bridge(self.home)
        self.addCleanup(self.bridge.close)
        self.next_id = 100

    def tool(self, name, arguments=None):
        self.next_id += 1
        reply = self.bridge.ask(call(name, arguments, self.next_id))
        self.assertEqual(reply["id"], self.next_id)
        return tool_text(reply)

    def ok(self, name, arguments=None):
        text, is_error = self.tool(name, arguments)
        self.assertFalse(is_error, text)
        return text

    def error(self, name, arguments):
        text, is_error = self.tool(name, arguments)
        self.assertTrue(is_error, text)
        return text

    def wait_for_transport(self, state):
        """Waits until describe_session says "Transport: <state>", however busy the machine."""
        wait_until("the transport to be " + state,
                   lambda: "Transport: " + state in self.ok("describe_session"), 10, 0.05)

    def notes(self, arguments):
        text = self.ok("get_notes", arguments)
        return text, [(int(m[2]), float(m[3])) for m in NOTE_LINE.finditer(text)]

    def test_the_handshake_names_revision_and_server_and_the_catalogue_lists_the_tools(self):
        reply = self.bridge.ask({"jsonrpc": "2.0", "id": 1, "method": "initialize",
                                 "params": {"protocolVersion": "2025-03-26", "capabilities": {},
                                            "clientInfo": {"name": "test", "version": "1"}}})
        self.assertEqual(reply["result"]["protocolVersion"], "2025-03-26")
        self.assertEqual(reply["result"]["serverInfo"], {"name": "kelvo", "title": "Kelvo", "version": "3.4.5"})

        # The notification is forwarded and gets no line: the next line answers the ping.
        self.bridge.send({"jsonrpc": "2.0", "method": "notifications/initialized"})
        self.assertEqual(self.bridge.ask({"jsonrpc": "2.0", "id": 2, "method": "ping"}),
                         {"jsonrpc": "2.0", "id": 2, "result": {}})

        tools = self.bridge.ask({"jsonrpc": "2.0", "id": 3, "method": "tools/list"})["result"]["tools"]
        self.assertEqual([t["name"] for t in tools], TOOLS)

        batch = self.bridge.ask([{"jsonrpc": "2.0", "id": 4, "method": "ping"},
                                 {"jsonrpc": "2.0", "method": "notifications/cancelled"},
                                 call("describe_track", {"track": "Drums"}, 5)])
        self.assertEqual([r["id"] for r in batch], [4, 5])
        self.assertFalse(batch[1]["result"]["isError"])

    def test_describe_session_names_tempo_transport_tracks_and_what_keeps_them_silent(self):
        text = self.ok("describe_session")
        for expected in ["Kelvo 3.4.5", "Tempo: 120 BPM, time signature 4/4", "Transport: stopped",
                         "Loop: off", "Drums", "Bass", "Keys", "Vocals", "Shaker", "Arp Lead", "Reverb Return",
                         "Master: volume 0 dB, plug-ins: Limiter", "Shaker is muted.",
                         "Step Sequencer generates notes but comes after the instrument Poly Synth",
                         "Arp Lead takes its input from Keys but only hears it while armed or with monitoring set to In"]:
            self.assertIn(expected, text)

    def test_describe_track_finds_a_track_by_name_or_number_and_names_bad_arguments(self):
        cases = [
            ({"track": "Bass"}, ["Bass (track 2)", "1. Arpeggiator (generates notes)\n2. Mono Synth (instrument)\n3. Compressor (effect)",
                                 "clip 2: bars 1 to 9 (8 bars), 8 notes"]),
            ({"track": "3"}, ["Keys (track 3)", "to Reverb Return at -12 dB",
                              "clip 3: bars 1 to 5 (4 bars), 12 notes, pitch range F2 (53) to G3 (67)", "clip 4: bars 5 to 9"]),
            ({"track": 3}, ["Keys (track 3)"]),
            ({"track": "vocals"}, ["audio track", "clip 5: bars 2 to 6 (4 bars), audio file vocal_take3.wav, gain -2.5 dB"]),
            ({"track": "Master"}, ["1. Limiter (effect)"]),
            ({"track": "Reverb Return"}, ["1. Plate Reverb (effect)"]),
        ]
        for arguments, expected in cases:
            with self.subTest(arguments):
                text = self.ok("describe_track", arguments)
                for piece in expected:
                    self.assertIn(piece, text)

        for arguments, message in [({}, "Missing argument: track"), ({"track": "Tuba"}, 'No track named or numbered "Tuba"'),
                                   ({"track": True}, "track must be a track name or id"), (None, "Missing argument: track")]:
            with self.subTest(arguments):
                self.assertIn(message, self.error("describe_track", arguments))

    def test_get_notes_gives_a_clips_or_a_bar_ranges_notes_in_time_order(self):
        text, notes = self.notes({"track": "Keys"})
        self.assertTrue(text.startswith("Keys: 24 notes"))
        self.assertEqual(len(notes), 24)
        self.assertEqual([bar for _, bar in notes], sorted(bar for _, bar in notes))
        self.assertIn("C3 (60): bar 1 (beat 0), length 4 beats, velocity 80", text)

        cases = [  # arguments, count, lowest bar allowed, bar to stay below
            ({"track": "Keys", "clip": 4}, 12, 5, 9),
            ({"track": "Keys", "from_bar": 2, "to_bar": 3.5}, 6, 2, 3.5),
            ({"track": "Drums", "from_bar": 2.5, "to_bar": 3}, 6, 2.5, 3),
            ({"track": 2, "clip": 2, "from_bar": 8}, 1, 8, 9),
            ({"track": "Shaker", "from_bar": 70}, 352, 70, 81),
        ]
        for arguments, count, low, high in cases:
            with self.subTest(arguments):
                text, found = self.notes(arguments)
                self.assertEqual(len(found), count, text[:200])
                self.assertTrue(all(low <= bar < high for _, bar in found))
                self.assertNotIn("Showing the first", text)

    def test_get_notes_returns_at_most_2000(self):
        text, notes = self.notes({"track": "Shaker"})
        self.assertIn("Showing the first 2000 of 2560 notes", text)
        self.assertEqual(len(notes), 2000)
        self.assertEqual(notes[-1][1], 1 + 1999 * 0.125 / 4)  # the earliest 2000, in time order

    def test_get_notes_names_each_bad_argument(self):
        cases = [
            ({}, "Missing argument: track"),
            ({"track": "Vocals"}, "Vocals is an audio track"),
            ({"track": "Master"}, 'No track named or numbered "Master"'),
            ({"track": "Keys", "clip": 9}, "Keys has no clip 9. Its clips: 3, 4."),
            ({"track": "Keys", "clip": "3"}, "clip must be a whole number"),
            ({"track": "Keys", "clip": 1.5}, "clip must be a whole number"),
            ({"track": "Keys", "from_bar": "two"}, 'from_bar must be a number, got "two"'),
            ({"track": "Keys", "to_bar": 0}, "to_bar must be a bar number of 1 or more"),
            ({"track": "Keys", "to_bar": -1e300}, "to_bar must be a bar number of 1 or more, got -1.0e300."),
            ({"track": "Keys", "from_bar": 1e300}, "from_bar must be a bar number of at most 1000000, got 1.0e300."),
            ({"track": "Keys", "from_bar": 4, "to_bar": 2}, "to_bar (2) must be after from_bar (4)"),
        ]
        for arguments, message in cases:
            with self.subTest(arguments):
                self.assertIn(message, self.error("get_notes", arguments))

    def test_play_stop_and_set_loop_change_the_transport_as_they_say(self):
        self.assertEqual(self.ok("play", {"from_bar": 3}), "Playing from bar 3.")
        session = self.ok("describe_session")
        self.assertIn("Transport: playing", session)
        position = float(re.search(r"playhead at bar ([\d.]+)", session)[1])
        self.assertTrue(3 <= position < 5, session)  # 2 s per bar at 120 BPM; generous for a busy machine
        self.assertIn("already playing", self.ok("play"))

        self.assertIn("loop_times needs the loop on", self.error("play", {"loop_times": 2}))
        for arguments, message in [({"from_bar": 5, "to_bar": 5}, "to_bar (5) must be after from_bar (5)"),
                                   ({"on": "yes"}, 'on must be true or false, got "yes"'),
                                   ({"from_bar": -1}, "from_bar must be a bar number of 1 or more")]:
            with self.subTest(arguments):
                self.assertIn(message, self.error("set_loop", arguments))

        self.assertEqual(self.ok("set_loop", {"from_bar": 1, "to_bar": 5}), "Looping bars 1 to 5.")
        self.assertIn("Loop: on, bars 1 to 5", self.ok("describe_session"))
        self.assertIn("the loop (bars 1 to 5) 2 times", self.ok("play", {"loop_times": 2}))
        self.assertIn("playing the loop 2 times", self.ok("describe_session"))
        self.assertIn("loop_times must be a whole number of 1 or more", self.error("play", {"loop_times": 0}))

        self.assertEqual(self.ok("stop"), "Stopped. The playhead is at the insert marker, bar 1.")
        session = self.ok("describe_session")
        self.assertIn("Transport: stopped", session)
        self.assertIn("playhead at bar 1 ", session)
        self.assertTrue(self.ok("stop").startswith("Kelvo was not playing."))

        self.assertEqual(self.ok("set_loop", {"on": False}), "The loop is off; its region stays at bars 1 to 5.")
        self.assertIn("Loop: off, bars 1 to 5", self.ok("describe_session"))

        # With to_bar, playback stops by itself when the playhead gets there (bar 1.05 is 0.1 s in).
        self.assertIn("stopping at bar 1.05", self.ok("play", {"from_bar": 1, "to_bar": 1.05}))
        self.wait_for_transport("stopped")
        self.assertIn("Transport: stopped", self.ok("describe_session"))
        self.assertIn("must be after the bar playback starts from (3)", self.error("play", {"from_bar": 3, "to_bar": 2}))
        self.assertIn("arguments must be an object, got [3]", self.error("play", [3]))
        self.assertIn("Transport: stopped", self.ok("describe_session"))

    def test_the_playhead_wraps_inside_a_loop_and_stops_after_loop_times_passes(self):
        # A loop of a tenth of a bar (0.2 s at 120 BPM): the playhead wraps inside it, seen
        # as a position before one seen earlier, and is inside the loop whenever it is looked at...
        self.ok("set_loop", {"from_bar": 1, "to_bar": 1.1})
        self.ok("play", {"from_bar": 1})
        seen = []

        def wrapped():
            session = self.ok("describe_session")
            self.assertIn("Transport: playing", session)
            seen.append(float(re.search(r"playhead at bar ([\d.]+)", session)[1]))
            self.assertTrue(1 <= seen[-1] < 1.1, session)
            return len(seen) > 1 and seen[-1] < max(seen[:-1])

        wait_until("the playhead to wrap inside the loop", wrapped, 10, 0.05)
        # ...and with loop_times it stops at the loop end after that many passes.
        self.ok("play", {"loop_times": 2})
        self.wait_for_transport("stopped")
        self.assertIn("Transport: stopped", self.ok("describe_session"))
        self.ok("set_loop", {"on": False})


if __name__ == "__main__":
    unittest.main()
