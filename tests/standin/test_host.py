"""KelvoStandIn on its own: its HTTP rules through real sockets, its endpoint
file over its lifetime, and its command line."""

import json
import os
import signal
import stat
import socket
import subprocess
import time
import unittest

from kelvo_support import (PrivateHome, HostProcess, start_host, http_exchange, mcp_request, program,
                           build_version)

PING = '{"jsonrpc":"2.0","id":7,"method":"ping"}'


class HttpDuties(unittest.TestCase):
    """Each test has a stand-in of its own, so none depends on another."""

    def setUp(self):
        self.home = PrivateHome()
        self.addCleanup(self.home.cleanup)
        self.host = start_host(self.home)
        self.addCleanup(self.host.stop)

    def exchange(self, raw):
        return http_exchange(self.host.port, raw)

    def test_each_refused_request_gets_its_status_and_a_reason(self):
        token = self.host.token
        cases = [
            ("no token", mcp_request(PING, None), 401),
            ("wrong token", mcp_request(PING, "f" * 64), 401),
            ("token one character short", mcp_request(PING, token[:-1]), 401),
            ("token with a character added", mcp_request(PING, token + "0"), 401),
            ("other scheme", mcp_request(PING, None, extra_headers=[f"Authorization: Basic {token}"]), 401),
            ("other path", mcp_request(PING, token, path="/other"), 404),
            ("path with a query", mcp_request(PING, token, path="/mcp?x=1"), 404),
            ("GET", mcp_request("", token, method="GET"), 405),
            ("body over the limit", mcp_request("", token, content_length=1048577), 413),
            ("not JSON", mcp_request("hello", token), 400),
            ("empty body", mcp_request("", token), 400),
            ("JSON but a number", mcp_request("5", token), 400),
            ("Origin header", mcp_request(PING, token, extra_headers=["Origin: http://example.com"]), 403),
            ("Origin beats a missing token", mcp_request(PING, None, extra_headers=["origin: null"]), 403),
        ]
        for name, raw, expected in cases:
            with self.subTest(name):
                status, headers, body = self.exchange(raw)
                self.assertEqual(status, expected)
                self.assertTrue(body, "a refusal says why")
                self.assertEqual(headers["content-length"], str(len(body.encode())))

    def test_a_body_over_the_limit_gets_its_answer(self):
        # The whole body is sent; the host must answer 413 rather than reset the connection.
        status, _, body = self.exchange(mcp_request("[" + " " * 1500000 + "]", self.host.token))
        self.assertEqual((status, body), (413, "The body is larger than 1048576 bytes."))

    def test_body_at_the_limit_is_read(self):
        # Exactly 1048576 bytes of JSON: accepted, and answered as the batch it is.
        filler = " " * (1048576 - len(PING) - 2)
        body = "[" + PING + filler + "]"
        self.assertEqual(len(body), 1048576)
        status, _, text = self.exchange(mcp_request(body, self.host.token))
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(text), [{"jsonrpc": "2.0", "id": 7, "result": {}}])

    def test_requests_notifications_and_batches_get_their_answers(self):
        token = self.host.token
        status, headers, body = self.exchange(mcp_request(PING, token))
        self.assertEqual((status, headers["content-type"]), (200, "application/json"))
        self.assertEqual(json.loads(body), {"jsonrpc": "2.0", "id": 7, "result": {}})

        status, headers, body = self.exchange(mcp_request('{"jsonrpc":"2.0","method":"notifications/initialized"}', token))
        self.assertEqual((status, body), (202, ""))
        self.assertNotIn("content-type", headers)

        # Requests, a notification, a client's response and a stray number in one batch.
        batch = ('[{"jsonrpc":"2.0","id":"a","method":"ping"},{"jsonrpc":"2.0","method":"notifications/x"},'
                 '{"jsonrpc":"2.0","id":9,"result":{}},5,{"jsonrpc":"2.0","id":2,"method":"nope"}]')
        status, _, body = self.exchange(mcp_request(batch, token))
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(body), [
            {"jsonrpc": "2.0", "id": "a", "result": {}},
            {"jsonrpc": "2.0", "id": None, "error": {"code": -32600, "message": "Invalid Request"}},
            {"jsonrpc": "2.0", "id": 2, "error": {"code": -32601, "message": "Method not found: nope"}},
        ])

        status, _, body = self.exchange(mcp_request('[{"jsonrpc":"2.0","method":"notifications/x"}]', token))
        self.assertEqual((status, body), (202, ""))

        status, _, body = self.exchange(mcp_request("[]", token))
        self.assertEqual(json.loads(body)["error"]["code"], -32600)

    def test_modern_requests_each_on_a_connection_of_its_own(self):
        # MCP's 2026-07-28 era has no handshake: the first request on a fresh
        # host may be any, carrying its version in _meta, and gets the 2025
        # era's answer (KelvoMCP adds what the modern era wants).
        meta = {"io.modelcontextprotocol/protocolVersion": "2026-07-28", "io.modelcontextprotocol/clientCapabilities": {}}
        home = PrivateHome()
        self.addCleanup(home.cleanup)
        host = start_host(home)
        self.addCleanup(host.stop)
        cases = [
            ({"name": "describe_track", "arguments": {"track": "Keys"}}, "tools/call",
             lambda result: self.assertIn("Keys (track 3)", result["content"][0]["text"])),
            ({}, "tools/list", lambda result: self.assertEqual(len(result["tools"]), 6)),
            ({"name": "stop"}, "tools/call", lambda result: self.assertFalse(result["isError"])),
        ]
        for request_id, (params, method, check) in enumerate(cases):
            with self.subTest(method=method, params=params):
                body = json.dumps({"jsonrpc": "2.0", "id": request_id, "method": method, "params": dict(params, _meta=meta)})
                status, _, text = http_exchange(host.port, mcp_request(body, host.token))
                self.assertEqual(status, 200)
                reply = json.loads(text)
                self.assertEqual(reply["id"], request_id)
                check(reply["result"])

    def test_a_tools_call_without_a_known_tool_is_an_invalid_params_error(self):
        cases = [
            ({"name": "launch_rocket"}, "Unknown tool: launch_rocket"),
            ({}, "Invalid params: tools/call needs the name of a tool"),
        ]
        for params, message in cases:
            with self.subTest(params=params):
                body = json.dumps({"jsonrpc": "2.0", "id": 3, "method": "tools/call", "params": params})
                status, _, text = self.exchange(mcp_request(body, self.host.token))
                self.assertEqual(status, 200)
                self.assertEqual(json.loads(text)["error"], {"code": -32602, "message": message})

    def test_a_request_split_across_writes_is_answered(self):
        raw = mcp_request(PING, self.host.token)
        with socket.create_connection(("127.0.0.1", self.host.port), timeout=10) as s:
            cut = raw.index(b"\r\n\r\n") + 2
            s.sendall(raw[:cut])
            time.sleep(0.1)
            s.sendall(raw[cut:])
            answer = b""
            while chunk := s.recv(4096):
                answer += chunk
        self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK\r\n"), answer)

    def test_a_silent_client_does_not_block_others(self):
        with socket.create_connection(("127.0.0.1", self.host.port), timeout=10):
            status, _, _ = self.exchange(mcp_request(PING, self.host.token))
            self.assertEqual(status, 200)


class Lifecycle(unittest.TestCase):
    def setUp(self):
        self.home = PrivateHome()
        self.addCleanup(self.home.cleanup)

    def start(self, **kwargs):
        host = HostProcess(self.home, **kwargs).wait_until_listening()
        self.addCleanup(host.stop)
        return host

    def test_endpoint_file_is_private_and_removed_on_a_signal(self):
        for number in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=number):
                host = self.start()
                self.assertEqual(stat.S_IMODE(os.stat(self.home.endpoint_file).st_mode), 0o600)
                self.assertRegex(host.token, r"^[0-9a-f]{64}$")
                self.assertTrue(1 <= host.port <= 65535)
                self.assertEqual(host.signal(number), 0)
                self.assertFalse(os.path.exists(self.home.endpoint_file))
                out, err = host.stop()
                self.assertEqual(out, "")
                self.assertIn(f"listening on 127.0.0.1:{host.port}", err)

    def test_a_link_in_the_endpoint_files_place_is_replaced_and_its_target_untouched(self):
        target = os.path.join(self.home.path, ".bashrc")
        with open(target, "w", encoding="utf-8") as f:
            f.write("export PATH=/usr/bin\n")
        os.chmod(target, 0o644)
        os.makedirs(os.path.dirname(self.home.endpoint_file))
        os.symlink(target, self.home.endpoint_file)

        host = self.start()
        self.assertFalse(os.path.islink(self.home.endpoint_file))
        self.assertEqual(stat.S_IMODE(os.stat(self.home.endpoint_file).st_mode), 0o600)
        with open(target, encoding="utf-8") as f:
            self.assertEqual(f.read(), "export PATH=/usr/bin\n")
        self.assertEqual(stat.S_IMODE(os.stat(target).st_mode), 0o644)
        self.assertEqual(sorted(os.listdir(os.path.dirname(self.home.endpoint_file))), ["assistant.json"])
        self.assertEqual(host.signal(signal.SIGTERM), 0)

    def test_stops_by_itself_at_the_end_of_its_lifetime(self):
        cases = [("argument", dict(lifetime="1")),
                 ("environment", dict(lifetime=None, extra_env={"KELVO_STANDIN_LIFETIME": "1"}))]
        for name, kwargs in cases:
            with self.subTest(name):
                host = self.start(**kwargs)
                self.assertEqual(host.process.wait(timeout=10), 0)
                self.assertFalse(os.path.exists(self.home.endpoint_file))

    def test_leaves_an_endpoint_file_that_is_no_longer_its_own(self):
        host = self.start()
        self.home.write_endpoint(host.port, "0" * 64)
        host.signal(signal.SIGTERM)
        self.assertEqual(self.home.read_endpoint()["token"], "0" * 64)

    def test_every_start_makes_a_new_token(self):
        first = self.start()
        first.signal(signal.SIGTERM)
        second = self.start()
        self.assertNotEqual(first.token, second.token)


class CommandLine(unittest.TestCase):
    def run_program(self, executable, *args):
        home = PrivateHome()
        self.addCleanup(home.cleanup)
        return subprocess.run([executable, *args], env=home.env, capture_output=True, text=True, timeout=10)

    def test_version_names_the_build_or_the_installed_kelvo(self):
        home = PrivateHome()
        self.addCleanup(home.cleanup)
        installed = home.install_host("2.1.0-beta")
        cases = [(program("KelvoStandIn"), "Kelvo %s\n" % build_version()), (installed, "Kelvo 2.1.0-beta\n")]
        for executable, expected in cases:
            with self.subTest(executable):
                result = self.run_program(executable, "--lifetime", "1", "--version")
                self.assertEqual((result.returncode, result.stdout), (0, expected))

    def test_help_names_the_lifetime_option_and_the_endpoint_file(self):
        result = self.run_program(program("KelvoStandIn"), "--help")
        self.assertEqual(result.returncode, 0)
        self.assertIn("--lifetime SECONDS", result.stdout)
        self.assertIn(os.path.join(".config", "Kelvo", "assistant.json"), result.stdout)


if __name__ == "__main__":
    unittest.main()
