"""What the Python tests share: private temporary folders and HOMEs, the built
programs, KelvoStandIn and KelvoMCP as child processes, raw HTTP and MCP
messages, and (from tools/patcher_session.py, which the demo shares) Xvfb,
the local release host and the patcher's window.

Every program runs with a private HOME, only talks to 127.0.0.1 and is given a
lifetime or a timeout, so nothing outlives a test."""

import json
import os
import queue
import shutil
import socket
import subprocess
import sys
import tempfile
import threading

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools")
sys.path.insert(0, TOOLS)
import patcher_session  # noqa: E402  (Xvfb, release host, patcher window)
from patcher_session import private_env  # noqa: E402
# The tests' one wait on a condition: wait_until(what, condition, timeout, interval)
# checks condition() until it gives a true value, returns that value, and fails
# (patcher_session.Failure) once `timeout` seconds have passed.
from patcher_session import wait_until  # noqa: E402

BIN_DIR = os.environ.get("KELVO_BIN_DIR", "")
HOST_LIFETIME = "60"


def build_version():
    """The version of the build under test, which CMake hands to the tests as
    KELVO_VERSION: what the programs say of themselves."""
    version = os.environ.get("KELVO_VERSION", "")
    if not version:
        raise RuntimeError("KELVO_VERSION is not set: run the tests through ctest, which sets it")
    return version


def next_version():
    """The version the tests publish as the latest release, newer than the
    build's: KELVO_NEXT_VERSION, which CMake hands over beside KELVO_VERSION."""
    version = os.environ.get("KELVO_NEXT_VERSION", "")
    if not version:
        raise RuntimeError("KELVO_NEXT_VERSION is not set: run the tests through ctest, which sets it")
    return version


def temp_folder(prefix):
    """A new empty folder under the temporary folder, made atomically with a unique name."""
    return tempfile.mkdtemp(prefix=prefix)


def program(name):
    path = os.path.join(BIN_DIR, name)
    if not os.access(path, os.X_OK):
        raise FileNotFoundError(f"{path} is not built (set KELVO_BIN_DIR)")
    return path


class PrivateHome:
    """A temporary HOME holding the settings folder and any copied programs."""

    def __init__(self):
        self.path = temp_folder("kelvo-standin-test-")
        self.env = private_env(self.path)

    @property
    def endpoint_file(self):
        return os.path.join(self.path, ".config", "Kelvo", "assistant.json")

    def read_endpoint(self):
        try:
            with open(self.endpoint_file, encoding="utf-8") as f:
                return json.load(f)
        except (OSError, ValueError):
            return None

    def write_endpoint(self, port, token):
        os.makedirs(os.path.dirname(self.endpoint_file), exist_ok=True)
        with open(self.endpoint_file, "w", encoding="utf-8") as f:
            json.dump({"port": port, "token": token}, f)

    def install_host(self, version):
        """A copy of KelvoStandIn named Kelvo with a version.txt beside it."""
        folder = os.path.join(self.path, "install")
        os.makedirs(folder, exist_ok=True)
        target = os.path.join(folder, "Kelvo")
        shutil.copy2(program("KelvoStandIn"), target)
        with open(os.path.join(folder, "version.txt"), "w", encoding="utf-8") as f:
            f.write(f"  {version}\n")
        return target

    def cleanup(self):
        shutil.rmtree(self.path, ignore_errors=True)


class HostProcess:
    """KelvoStandIn (or a copy of it) running in a private HOME."""

    def __init__(self, home, executable=None, lifetime=HOST_LIFETIME, extra_env=None):
        self.home = home
        env = dict(home.env, **(extra_env or {}))
        args = [executable or program("KelvoStandIn")]
        if lifetime is not None:
            args += ["--lifetime", lifetime]
        self.process = subprocess.Popen(args, env=env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def wait_until_listening(self):
        endpoint = wait_until("the endpoint file", self._endpoint_of_running_host, 10, 0.02)
        self.port, self.token = endpoint["port"], endpoint["token"]
        return self

    def _endpoint_of_running_host(self):
        if self.process.poll() is not None:
            raise AssertionError(f"host exited early: {self.process.stderr.read().decode()}")
        return self.home.read_endpoint()

    def signal(self, number):
        self.process.send_signal(number)
        return self.process.wait(timeout=10)

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        out, err = self.process.communicate(timeout=10)
        return out.decode(), err.decode()


def start_host(home, **kwargs):
    return HostProcess(home, **kwargs).wait_until_listening()


def http_exchange(port, raw, timeout=10.0):
    """Sends raw bytes, reads until the host closes; returns (status, headers, body)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(raw)
        received = b""
        while True:
            chunk = s.recv(65536)  # a host that keeps the connection open times out here
            if not chunk:
                break
            received += chunk
    head, _, body = received.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return status, headers, body.decode("utf-8")


def mcp_request(body, token, path="/mcp", method="POST", extra_headers=(), content_length=None):
    data = body.encode("utf-8") if isinstance(body, str) else body
    lines = [f"{method} {path} HTTP/1.1", "Host: 127.0.0.1"]
    if token is not None:
        lines.append(f"Authorization: Bearer {token}")
    lines += ["Content-Type: application/json", f"Content-Length: {len(data) if content_length is None else content_length}"]
    lines += list(extra_headers)
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + data


class Bridge:
    """KelvoMCP over pipes; lines of stdout and stderr are collected by threads."""

    def __init__(self, home):
        self.process = subprocess.Popen([program("KelvoMCP")], env=home.env, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.out, self.err = queue.Queue(), queue.Queue()
        self.readers = [threading.Thread(target=self._collect, args=(stream, lines), daemon=True)
                        for stream, lines in ((self.process.stdout, self.out), (self.process.stderr, self.err))]
        for reader in self.readers:
            reader.start()

    @staticmethod
    def _collect(stream, lines):
        for line in stream:
            lines.put(line.decode("utf-8"))

    def send(self, message):
        text = message if isinstance(message, str) else json.dumps(message)
        self.process.stdin.write((text + "\n").encode("utf-8"))
        self.process.stdin.flush()

    def next_line(self, stream=None, timeout=25.0):
        try:
            return (stream or self.out).get(timeout=timeout)
        except queue.Empty:
            raise AssertionError("KelvoMCP wrote no line in time") from None

    def ask(self, message):
        self.send(message)
        return json.loads(self.next_line())

    def stderr_lines(self):
        lines = []
        while not self.err.empty():
            lines.append(self.err.get())
        return lines

    def close(self):
        if self.process.stdin and not self.process.stdin.closed:
            self.process.stdin.close()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(timeout=10)
        for reader in self.readers:
            reader.join(timeout=10)


def call(tool, arguments=None, request_id=1):
    params = {"name": tool}
    if arguments is not None:
        params["arguments"] = arguments
    return {"jsonrpc": "2.0", "id": request_id, "method": "tools/call", "params": params}


def tool_text(reply):
    """(text, isError) of a tools/call reply."""
    result = reply["result"]
    return result["content"][0]["text"], result["isError"]


OFFLINE_TEXT = ("Kelvo isn't open, or its AI assistant connection is off. Open Kelvo and turn it on "
                "in Options > AI Assistant, then try again.")
