"""Messages of MCP's modern era (2026-07-28, no handshake, the version in every
request's _meta) through KelvoMCP to KelvoStandIn. KelvoMCP's own answers with
no DAW behind it are pinned line by line in tests/bridge (ModernSession)."""

import json
import unittest

from kelvo_support import PrivateHome, Bridge, start_host, build_version

TOOLS = ["describe_session", "describe_track", "get_notes", "play", "set_loop", "stop"]
VERSIONS = ["2026-07-28", "2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"]
SERVER_INFO = {"name": "kelvo", "title": "Kelvo", "version": build_version()}  # KelvoMCP's own; the stand-in reports 3.4.5


def modern(request_id, method, params=None, version="2026-07-28"):
    """A request (or with request_id None, a notification) of the modern era."""
    meta = {"io.modelcontextprotocol/protocolVersion": version,
            "io.modelcontextprotocol/clientCapabilities": {},
            "io.modelcontextprotocol/clientInfo": {"name": "test", "version": "1"}}
    message = {"jsonrpc": "2.0", "method": method, "params": dict(params or {}, _meta=meta)}
    if request_id is not None:
        message["id"] = request_id
    return message


class ModernEra(unittest.TestCase):
    def check_discover(self, reply):
        # KelvoMCP's own answer, Kelvo running.
        self.assertEqual(list(reply["result"]), ["resultType", "supportedVersions", "capabilities", "_meta",
                                                 "instructions", "ttlMs", "cacheScope"])
        result = reply["result"]
        self.assertEqual((result["resultType"], result["supportedVersions"], result["capabilities"]),
                         ("complete", VERSIONS, {"tools": {"listChanged": False}}))
        self.assertEqual(result["_meta"], {"io.modelcontextprotocol/serverInfo": SERVER_INFO})
        self.assertTrue(result["instructions"].startswith("Kelvo is a small DAW"))
        self.assertEqual((result["ttlMs"], result["cacheScope"]), (3600000, "public"))

    def check_tool_list(self, reply):
        result = reply["result"]
        self.assertEqual([t["name"] for t in result["tools"]], TOOLS)
        self.assertEqual((result["resultType"], result["ttlMs"], result["cacheScope"]), ("complete", 300000, "public"))

    def check_tool_call(self, reply):
        result = reply["result"]
        self.assertEqual(result["resultType"], "complete")
        self.assertFalse(result["isError"])
        self.assertIn("Kelvo 3.4.5", result["content"][0]["text"])

    def check_unknown_version(self, reply):
        self.assertEqual(reply["error"], {"code": -32022, "message": "Unsupported protocol version",
                                          "data": {"supported": VERSIONS, "requested": "2099-01-01"}})

    def check_ping(self, reply):
        self.assertEqual(reply, {"jsonrpc": "2.0", "id": 5, "result": {}})

    def check_batch(self, replies):
        # The modern era has no batches: the DAW's 2025-era answers, member by
        # member (server/discover in a batch is the DAW's to answer).
        self.assertEqual([r["id"] for r in replies], [6, 7, 8])
        self.assertNotIn("resultType", replies[0]["result"])
        self.assertEqual(replies[0]["result"]["isError"], False)
        self.assertEqual(replies[1]["result"], {})
        self.assertEqual(replies[2]["error"], {"code": -32601, "message": "Method not found: server/discover"})

    def test_the_daws_results_come_completed_and_kelvomcps_own_answers_stay_its_own(self):
        home = PrivateHome()
        self.addCleanup(home.cleanup)
        host = start_host(home, executable=home.install_host("3.4.5"))
        self.addCleanup(host.stop)
        bridge = Bridge(home)
        self.addCleanup(bridge.close)

        cases = [
            ("server/discover", modern(1, "server/discover"), self.check_discover),
            ("tools/list", modern(2, "tools/list"), self.check_tool_list),
            ("tools/call", modern(3, "tools/call", {"name": "describe_session", "arguments": {}}), self.check_tool_call),
            ("an unknown version", modern(4, "tools/list", version="2099-01-01"), self.check_unknown_version),
            ("ping", modern(5, "ping"), self.check_ping),
            ("a notification", modern(None, "notifications/cancelled", {"requestId": 3}), None),
            ("a batch mixing eras", [modern(6, "tools/call", {"name": "describe_track", "arguments": {"track": "Drums"}}),
                                     {"jsonrpc": "2.0", "id": 7, "method": "ping"},
                                     modern(8, "server/discover"),
                                     modern(None, "notifications/cancelled", {"requestId": 6})], self.check_batch),
        ]
        for name, message, check in cases:
            with self.subTest(name):
                bridge.send(message)
                # A ping follows every case, so a case that owes no line shows as none.
                if check is not None:
                    check(json.loads(bridge.next_line()))
                self.assertEqual(bridge.ask({"jsonrpc": "2.0", "id": "after", "method": "ping"}),
                                 {"jsonrpc": "2.0", "id": "after", "result": {}})

        bridge.close()
        self.assertEqual(bridge.stderr_lines(), [])


if __name__ == "__main__":
    unittest.main()
