"""KelvoMCP answering by itself when KelvoStandIn goes away, refuses, or turns up late."""

import signal
import unittest

from kelvo_support import PrivateHome, Bridge, start_host, call, tool_text, OFFLINE_TEXT


class Fallbacks(unittest.TestCase):
    def setUp(self):
        self.home = PrivateHome()
        self.addCleanup(self.home.cleanup)

    def start_host(self):
        host = start_host(self.home)
        self.addCleanup(host.stop)
        return host

    def start_bridge(self):
        bridge = Bridge(self.home)
        self.addCleanup(bridge.close)
        return bridge

    def assert_forwarded(self, bridge, request_id):
        text, is_error = tool_text(bridge.ask(call("describe_session", request_id=request_id)))
        self.assertFalse(is_error)
        self.assertIn("Tempo: 120 BPM", text)

    def assert_answered_locally(self, bridge, request_id):
        reply = bridge.ask(call("describe_session", request_id=request_id))
        self.assertEqual(reply["id"], request_id)
        self.assertEqual(tool_text(reply), (OFFLINE_TEXT, True))

    def test_a_host_stopped_mid_session_gets_local_answers_without_a_diagnostic(self):
        # SIGTERM takes the endpoint file away; SIGKILL leaves a file naming a dead port.
        for number in (signal.SIGTERM, signal.SIGKILL):
            with self.subTest(signal=number):
                host = self.start_host()
                bridge = self.start_bridge()
                self.assert_forwarded(bridge, 1)
                host.signal(number)
                self.assertEqual(self.home.read_endpoint() is not None, number == signal.SIGKILL)
                self.assert_answered_locally(bridge, 2)
                self.assertEqual(bridge.ask({"jsonrpc": "2.0", "id": 3, "method": "ping"})["result"], {})
                bridge.close()
                self.assertEqual(bridge.stderr_lines(), [], "no diagnostic when the host is simply gone")

    def test_a_refused_token_is_named_and_answered_locally_until_it_is_right_again(self):
        host = self.start_host()
        bridge = self.start_bridge()
        self.assert_forwarded(bridge, 1)
        self.home.write_endpoint(host.port, "e" * 64)
        self.assert_answered_locally(bridge, 2)
        self.assertEqual(bridge.next_line(bridge.err, timeout=5),
                         "KelvoMCP: Kelvo answered HTTP 401: Missing or wrong access token.\n")
        # Back to the right token: forwarded again, without a restart of either program.
        self.home.write_endpoint(host.port, host.token)
        self.assert_forwarded(bridge, 3)

    def test_a_message_refused_as_too_large_gets_the_offline_answer_and_the_hosts_reason(self):
        self.start_host()
        bridge = self.start_bridge()
        request = call("describe_track", {"track": "x" * 1100000}, 1)
        self.assertEqual(tool_text(bridge.ask(request)), (OFFLINE_TEXT, True))
        self.assertEqual(bridge.next_line(bridge.err, timeout=5),
                         "KelvoMCP: Kelvo answered HTTP 413: The body is larger than 1048576 bytes.\n")
        self.assert_forwarded(bridge, 2)

    def test_a_host_appearing_between_two_lines_gets_the_next_one(self):
        bridge = self.start_bridge()
        self.assert_answered_locally(bridge, 1)
        self.start_host()
        self.assert_forwarded(bridge, 2)
        bridge.close()
        self.assertEqual(bridge.stderr_lines(), [])


if __name__ == "__main__":
    unittest.main()
