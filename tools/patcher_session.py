#!/usr/bin/env python3
"""Runs Kelvo Patcher against a sandbox installation in a real X server.

Shared by the end-to-end tests and the demo. It starts Xvfb on a free display,
makes sandbox installations and release archives, serves a release from the
local release host, starts the patcher, finds its window with xdotool, takes
screenshots with ImageMagick's `import` and reads the screen's state from a few
pixels. Every process it starts is recorded and stopped by `Session.close()`.

As a program it runs the demo's click-through (see `demo`).
"""

import ctypes
import ctypes.util
import fcntl
import hashlib
import json
import os
import select
import shutil
import signal
import struct
import subprocess
import sys
import time
import urllib.parse
import urllib.request
import zlib

TOOLS = os.path.dirname(os.path.abspath(__file__))
RELEASE_HOST = os.path.join(TOOLS, "release_host.py")

WINDOW_TITLE = "Kelvo Patcher"
SCREEN_SIZE = (1024, 768)
CONTENT_SIZE = (520, 360)


def instance_lock(home):
    """Kelvo Patcher's single-instance lock of the user whose HOME is `home`: one patcher per user."""
    return os.path.join(home, ".config", "Kelvo", "patcher.lock")


# The screen's palette and the places where its parts show, relative to the content's origin.
ACCENT = (0xE9, 0xA2, 0x3B)
WINDOW = (0x2B, 0x2B, 0x2B)
PANEL = (0x33, 0x33, 0x33)
CONTROL = (0x4A, 0x4A, 0x4A)
PRIMARY = (232, 310, 150, 30)
SECONDARY = (390, 310, 110, 30)
BACK = (20, 310, 160, 30)       # "Go back to <version>", when offered
MESSAGE = (20, 52, 480, 54)
PROGRESS = (20, 106, 480, 22)
PRIMARY_PROBE = (237, 325)      # inside the primary button, left of its centred text
SECONDARY_PROBE = (395, 325)
BACK_PROBE = (25, 325)
PROGRESS_PROBE = (60, 108)      # the progress bar's top edge; a gap when it is hidden
NOTES_ROW = (30, 250, 440)      # a row across the notes view: mostly its background, text or not


class Failure(Exception):
    """A check of the program's behaviour that did not hold."""


def log(msg):
    print("[%s] %s" % (time.strftime("%H:%M:%S"), msg), flush=True)


def close_to(colour, expected, tolerance=6):
    return all(abs(a - b) <= tolerance for a, b in zip(colour, expected))


def wait_until(what, predicate, timeout, interval=0.2):
    """Polls predicate until it gives a true value and returns it; fails after timeout seconds."""
    end = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > end:
            raise Failure("timed out after %.0f s waiting for %s" % (timeout, what))
        time.sleep(interval)


# ---------------------------------------------------------------------------------------------
# Screenshots


class Shot:
    """An RGB screenshot of the whole screen."""

    def __init__(self, width, height, data):
        self.width, self.height, self.data = width, height, data

    def pixel(self, x, y):
        i = (y * self.width + x) * 3
        return tuple(self.data[i:i + 3])

    def crop(self, x, y, w, h):
        return b"".join(self.data[((y + r) * self.width + x) * 3:((y + r) * self.width + x + w) * 3]
                        for r in range(h))

    def save_png(self, path):
        """Writes the shot as an 8-bit RGB PNG (the very pixels that were read)."""
        def chunk(kind, body):
            return (struct.pack(">I", len(body)) + kind + body
                    + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))
        stride = self.width * 3
        rows = b"".join(b"\0" + self.data[y * stride:(y + 1) * stride] for y in range(self.height))
        with open(path, "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n"
                    + chunk(b"IHDR", struct.pack(">IIBBBBB", self.width, self.height, 8, 2, 0, 0, 0))
                    + chunk(b"IDAT", zlib.compress(rows, 6)) + chunk(b"IEND", b""))

    def count(self, rect, predicate):
        x0, y0, w, h = rect
        return sum(1 for y in range(y0, y0 + h) for x in range(x0, x0 + w)
                   if predicate(self.pixel(x, y)))


def parse_ppm(raw):
    """Reads a binary PPM (P6, maximum 255) as ImageMagick writes it."""
    fields, pos = [], 0
    while len(fields) < 4:
        while raw[pos:pos + 1].isspace():
            pos += 1
        if raw[pos:pos + 1] == b"#":
            pos = raw.index(b"\n", pos)
            continue
        end = pos
        while not raw[end:end + 1].isspace():
            end += 1
        fields.append(raw[pos:end])
        pos = end
    if fields[0] != b"P6" or fields[3] != b"255":
        raise Failure("unexpected screenshot format %r" % fields)
    width, height = int(fields[1]), int(fields[2])
    data = raw[pos + 1:pos + 1 + width * height * 3]
    if len(data) != width * height * 3:
        raise Failure("truncated screenshot")
    return Shot(width, height, data)


# ---------------------------------------------------------------------------------------------
# The session: processes, X server, sandbox, release host


class Session:
    def __init__(self, workdir, limit=110):
        self.workdir = workdir
        self.limit = limit          # seconds after which every child stops by itself
        os.makedirs(workdir, exist_ok=True)
        self.children = []          # (name, Popen) of everything started here
        self.display = None
        self.env = None             # environment for X clients: DISPLAY set, private HOME

    # Processes -------------------------------------------------------------------------------

    def start(self, name, argv, env=None, user=None):
        """Starts argv as a child of this session; as `user` (a name, with that user's group
        and no other groups) when given."""
        out = open(os.path.join(self.workdir, name + ".log"), "ab")
        as_user = {"user": user, "group": primary_group(user), "extra_groups": []} if user else {}
        proc = subprocess.Popen(self.bounded(argv), env=env, stdin=subprocess.DEVNULL, stdout=out,
                                stderr=subprocess.STDOUT, start_new_session=True, **as_user)
        out.close()
        self.children.append((name, proc))
        return proc

    def bounded(self, argv):
        """Runs argv under timeout(1), so that it ends by itself even if this script is killed."""
        return ["timeout", "--kill-after=5", str(self.limit)] + list(argv)

    def stop(self, proc, grace=3.0):
        """Stops one child that this session started (and its process group)."""
        if proc.poll() is None:
            try:
                os.killpg(proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                proc.wait(grace)
            except subprocess.TimeoutExpired:
                try:
                    os.killpg(proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                proc.wait(5)
        else:
            # The leader has gone; members of its group may still run.
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass

    def processes_running(self, executable):
        """Ids of processes whose program file is `executable` (a file inside this session)."""
        target = os.path.realpath(executable)
        found = []
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    exe = os.readlink("/proc/%s/exe" % entry)
                except OSError:
                    continue
                if exe == target or exe == target + " (deleted)":
                    found.append(int(entry))
        return found

    def stop_executable(self, executable):
        """Stops processes of a program file that lies inside this session's folder, e.g. a
        stand-in that the patcher started."""
        for sig in (signal.SIGTERM, signal.SIGKILL):
            pids = self.processes_running(executable)
            for pid in pids:
                try:
                    os.kill(pid, sig)
                except ProcessLookupError:
                    pass
            end = time.monotonic() + 3
            while pids and self.processes_running(executable) and time.monotonic() < end:
                time.sleep(0.05)

    def close(self):
        """Stops everything this session started, newest first (the X server last)."""
        for name, proc in reversed(self.children):
            self.stop(proc)
        self.children = []

    # X server --------------------------------------------------------------------------------

    def start_x(self, home):
        """Starts Xvfb on a free display (it picks the number itself) without TCP."""
        read_end, write_end = os.pipe()
        argv = ["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp", "-noreset",
                "-screen", "0", "%dx%dx24" % SCREEN_SIZE]
        out = open(os.path.join(self.workdir, "xvfb.log"), "ab")
        proc = subprocess.Popen(self.bounded(argv), stdin=subprocess.DEVNULL, stdout=out,
                                stderr=subprocess.STDOUT, pass_fds=(write_end,),
                                start_new_session=True)
        out.close()
        os.close(write_end)
        self.children.append(("xvfb", proc))
        number = b""
        end = time.monotonic() + 20
        while not number.endswith(b"\n"):
            left = end - time.monotonic()
            if left <= 0 or proc.poll() is not None:
                os.close(read_end)
                raise Failure("Xvfb did not start (see xvfb.log)")
            ready, _, _ = select.select([read_end], [], [], left)
            if ready:
                piece = os.read(read_end, 16)
                if not piece:
                    break
                number += piece
        os.close(read_end)
        self.display = ":" + number.decode().strip()
        self.env = private_env(home, DISPLAY=self.display)
        intern_window_manager_atoms(self.display)
        log("Xvfb on display %s" % self.display)
        return self.display

    def xdotool(self, *args, timeout=15):
        res = subprocess.run(["xdotool"] + [str(a) for a in args], env=self.env, capture_output=True,
                             text=True, timeout=timeout)
        if res.returncode != 0:
            return None
        return res.stdout

    def windows(self, title=WINDOW_TITLE):
        """Visible windows whose name is exactly `title`."""
        out = self.xdotool("search", "--onlyvisible", "--name", "^%s$" % title)
        return [int(w) for w in out.split()] if out else []

    def find_window(self, proc, title=WINDOW_TITLE, timeout=20):
        """The window of the program `proc` once it shows; fails if the program ends first."""
        end = time.monotonic() + timeout
        while True:
            found = self.windows(title)
            if found:
                return found[0]
            if proc.poll() is not None:
                holder = instance_lock_holder(instance_lock(self.env["HOME"]))
                raise Failure("the program ended with status %d before showing a window%s"
                              % (proc.returncode, "" if holder is None else
                                 " (process %d holds the single-instance lock)" % holder))
            if time.monotonic() > end:
                raise Failure("no window named %r appeared within %d s" % (title, timeout))
            time.sleep(0.1)

    def geometry(self, wid):
        out = self.xdotool("getwindowgeometry", "--shell", wid)
        if not out:
            raise Failure("window %d has gone" % wid)
        values = dict(line.split("=", 1) for line in out.split())
        return tuple(int(values[k]) for k in ("X", "Y", "WIDTH", "HEIGHT"))

    def screenshot(self, save_as=None):
        res = subprocess.run(["import", "-window", "root", "-depth", "8", "ppm:-"], env=self.env,
                             capture_output=True, timeout=20)
        if res.returncode != 0:
            raise Failure("import failed: %s" % res.stderr.decode(errors="replace").strip())
        shot = parse_ppm(res.stdout)
        if save_as:
            shot.save_png(save_as)
        return shot

    def click(self, x, y):
        """Clicks at screen position (x, y), then moves the pointer to a corner so that no
        button stays under it."""
        if self.xdotool("mousemove", "--sync", x, y, "click", "1") is None:
            raise Failure("xdotool could not click at %d,%d" % (x, y))
        self.xdotool("mousemove", "--sync", 0, 0)

    def request_close(self, wid):
        """Asks the window to close as a window manager's close button does (WM_DELETE_WINDOW)."""
        send_delete_window(self.display, wid)

    # Release host ----------------------------------------------------------------------------

    def start_release_host(self, release_dir=None, tag=None, notes="", script=None, lifetime=120,
                           releases=None):
        """Starts the release host; `releases` is a list of further releases (see
        release_host.py's --releases). Returns its base address."""
        port_file = os.path.join(self.workdir, "release-host.port")
        if os.path.exists(port_file):
            os.remove(port_file)
        argv = [sys.executable, RELEASE_HOST, "--port-file", port_file, "--lifetime", str(lifetime),
                "--log", os.path.join(self.workdir, "release-host-requests.log"),
                "--sent-log", os.path.join(self.workdir, "release-host-sent.log")]
        if release_dir:
            argv += ["--release-dir", release_dir, "--tag", tag, "--notes", notes]
        if script:
            argv += ["--script", script]
        if releases:
            listing = os.path.join(self.workdir, "release-host-releases.json")
            with open(listing, "w") as f:
                json.dump(releases, f)
            argv += ["--releases", listing]
        proc = self.start("release-host", argv)
        wait_until("the release host's port file",
                   lambda: os.path.exists(port_file) or proc.poll() is not None, 20, 0.05)
        if proc.poll() is not None:
            raise Failure("the release host ended at once (see release-host.log)")
        with open(port_file) as f:
            port = int(f.read())
        return "http://127.0.0.1:%d" % port

    def requests_seen(self):
        path = os.path.join(self.workdir, "release-host-requests.log")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [json.loads(line)["path"] for line in f if line.strip()]

    def replies_sent(self):
        """(path, bytes the host sent) of every finished request, in order."""
        path = os.path.join(self.workdir, "release-host-sent.log")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [(e["path"], e["sent"]) for e in map(json.loads, filter(str.strip, f))]

    def downloads_sent(self):
        """(asset name, bytes the host sent) of every finished /download/ request, in order."""
        path = os.path.join(self.workdir, "release-host-sent.log")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            entries = [json.loads(line) for line in f if line.strip()]
        return [(urllib.parse.unquote(e["path"][len("/download/"):]), e["sent"])
                for e in entries if e["path"].startswith("/download/")]

    # Patcher ---------------------------------------------------------------------------------

    def start_patcher(self, patcher, args, update_url, extra_env=None, name="patcher", user=None):
        env = dict(self.env, KELVO_UPDATE_URL=update_url, **(extra_env or {}))
        return self.start(name, [patcher] + list(args), env=env, user=user)

    def open_patcher(self, patcher, args, update_url, extra_env=None, user=None):
        """Starts the patcher (as `user` when given) and returns it with its Screen once the
        window shows. The session's private HOME (extra_env may give another) gives it a
        single-instance lock of its own."""
        proc = self.start_patcher(patcher, args, update_url, extra_env, user=user)
        return proc, Screen(self, self.find_window(proc))

    def start_kelvo(self, install, lifetime=60, name="kelvo"):
        """Starts the installation's Kelvo (the stand-in DAW) and returns once it runs."""
        program = os.path.join(install, "Kelvo")
        proc = self.start(name, [program, "--lifetime", str(lifetime)], env=self.env)
        wait_until("Kelvo to run from %s" % install,
                   lambda: self.processes_running(program) or proc.poll() is not None, 15, 0.05)
        if proc.poll() is not None:
            raise Failure("Kelvo ended at once (see %s.log)" % name)
        return proc


def primary_group(user):
    import pwd
    return pwd.getpwnam(user).pw_gid


def private_env(home, **extra):
    """An environment whose HOME is a private folder, so nothing reads or writes the user's
    settings."""
    os.makedirs(home, exist_ok=True)
    env = {k: v for k, v in os.environ.items()
           if k not in ("DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "KELVO_UPDATE_URL",
                        "KELVO_STANDIN_LIFETIME", "XDG_CONFIG_HOME", "XDG_DATA_HOME",
                        "XDG_CACHE_HOME", "XDG_RUNTIME_DIR")}
    env["HOME"] = home
    env.update(extra)
    return env


def xlib():
    x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                               ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    return x11


def intern_window_manager_atoms(display):
    """Creates the atoms WM_PROTOCOLS and WM_DELETE_WINDOW, as a window manager would.

    JUCE looks them up only if they exist when it starts and otherwise never offers the
    close protocol; on a bare Xvfb (no window manager) nobody has made them yet. The server
    keeps them since it runs with -noreset."""
    x11 = xlib()
    dpy = x11.XOpenDisplay(display.encode())
    if not dpy:
        raise Failure("cannot open display %s" % display)
    try:
        for name in (b"WM_PROTOCOLS", b"WM_DELETE_WINDOW"):
            if not x11.XInternAtom(dpy, name, 0):
                raise Failure("cannot make the atom %s" % name.decode())
    finally:
        x11.XCloseDisplay(dpy)


def send_delete_window(display, wid):
    x11 = xlib()

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                    ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                    ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("l", ctypes.c_long * 5)]

    class XEvent(ctypes.Union):
        _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

    dpy = x11.XOpenDisplay(display.encode())
    if not dpy:
        raise Failure("cannot open display %s" % display)
    try:
        event = XEvent()
        msg = event.xclient
        msg.type = 33                                   # ClientMessage
        msg.display = dpy
        msg.window = wid
        msg.message_type = x11.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
        msg.format = 32
        msg.l[0] = x11.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
        msg.l[1] = 0                                    # CurrentTime
        if not x11.XSendEvent(dpy, wid, 0, 0, ctypes.byref(event)):
            raise Failure("XSendEvent failed")
        x11.XFlush(dpy)
    finally:
        x11.XCloseDisplay(dpy)


def instance_lock_holder(lock):
    """The id of the process that holds the single-instance lock file `lock`, or None.

    Asks with F_GETLK, which takes no lock itself."""
    try:
        fd = os.open(lock, os.O_RDWR)
    except OSError:
        return None
    try:
        query = struct.pack("hhqqi", fcntl.F_WRLCK, os.SEEK_SET, 0, 0, 0)
        answer = fcntl.fcntl(fd, fcntl.F_GETLK, query)
        kind, _, _, _, pid = struct.unpack("hhqqi", answer)
        return None if kind == fcntl.F_UNLCK else pid
    finally:
        os.close(fd)


# ---------------------------------------------------------------------------------------------
# Sandbox installation and release archive


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def read(path):
    with open(path) as f:
        return f.read()


def make_install(root, kelvo_program, version, user_files=None):
    """An installation folder whose "Kelvo" is a copy of `kelvo_program`, with version.txt
    next to it and the user's own files."""
    os.makedirs(root, exist_ok=True)
    shutil.copy2(kelvo_program, os.path.join(root, "Kelvo"))
    write(os.path.join(root, "version.txt"), version + "\n")
    for name, text in (user_files or {}).items():
        write(os.path.join(root, name), text)
    return root


def make_release(release_dir, kelvo_program, version, extra_files=None, wrapper=None):
    """A release archive Kelvo-<version>-Linux.tar.gz in release_dir holding a folder `wrapper`
    with Kelvo, version.txt and the extra files. Returns the archive's path."""
    wrapper = wrapper or "Kelvo-%s-Linux" % version
    name = "Kelvo-%s-Linux.tar.gz" % version
    build = os.path.join(release_dir + ".build", wrapper)
    make_install(build, kelvo_program, version, extra_files)
    os.makedirs(release_dir, exist_ok=True)
    archive = os.path.join(release_dir, name)
    subprocess.run(["tar", "-czf", archive, "-C", os.path.dirname(build), wrapper], check=True)
    shutil.rmtree(os.path.dirname(build))
    return archive


def sha256_of(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def snapshot(root):
    """Every entry below root, relative, with a digest for files: the installation's state."""
    state = {}
    for here, dirs, files in os.walk(root):
        for d in dirs:
            state[os.path.relpath(os.path.join(here, d), root) + "/"] = "dir"
        for f in files:
            path = os.path.join(here, f)
            state[os.path.relpath(path, root)] = sha256_of(path)
    return state


# ---------------------------------------------------------------------------------------------
# Reading the patcher's screen


class Screen:
    """The patcher's window on the X server, read through screenshots."""

    def __init__(self, session, wid):
        self.session, self.wid = session, wid
        self.x, self.y, self.width, self.height = session.geometry(wid)

    def shot(self):
        return self.session.screenshot()

    def at(self, shot, point):
        return shot.pixel(self.x + point[0], self.y + point[1])

    def state(self, shot):
        """What the screen shows, read from a few places:
            primary     "accent", "hidden" or "other"
            secondary   True when the secondary button's face shows
            back        True when the "Go back" button's face shows
            progress    True when the progress bar shows
            notes       True when the notes view shows
            error       True when the message is written in the error colour
        """
        primary = self.at(shot, PRIMARY_PROBE)
        return {
            "primary": ("accent" if close_to(primary, ACCENT, 30)
                        else "hidden" if close_to(primary, WINDOW) else "other"),
            "secondary": close_to(self.at(shot, SECONDARY_PROBE), CONTROL, 12),
            "back": close_to(self.at(shot, BACK_PROBE), CONTROL, 12),
            "progress": not close_to(self.at(shot, PROGRESS_PROBE), WINDOW),
            "notes": self.notes_shown(shot),
            "error": self.red_pixels(shot) > 10,
        }

    def notes_shown(self, shot):
        """Whether the notes view shows: most of a row across it is the view's background,
        whatever text it holds."""
        x, y, w = NOTES_ROW
        probes = [self.at(shot, (px, y)) for px in range(x, x + w, 4)]
        return sum(1 for p in probes if close_to(p, PANEL)) > len(probes) * 0.6

    def red_pixels(self, shot):
        mx, my, mw, mh = MESSAGE
        return shot.count((self.x + mx, self.y + my, mw, mh),
                          lambda p: p[0] - p[1] > 60 and p[0] - p[2] > 60 and p[0] > 120)

    def message_width(self, shot):
        """Width in pixels of the message's text: a long sentence from a short status."""
        x, y, w, h = MESSAGE
        columns = [cx for cx in range(self.x + x, self.x + x + w)
                   if any(not close_to(shot.pixel(cx, cy), WINDOW, 30)
                          for cy in range(self.y + y, self.y + y + h, 2))]
        return columns[-1] - columns[0] + 1 if columns else 0

    def progress_text_width(self, shot):
        """Width in pixels of the text on the progress bar ("8%" is narrow, "0.1 of 0.3 KB ·
        about 2 s left" wide): columns where the accent colour shows, but not all the way down
        as in the bar's fill."""
        x, y, w, h = PROGRESS
        rows = range(self.y + y + 5, self.y + y + h - 5)
        columns = []
        for cx in range(self.x + x + 12, self.x + x + w - 12):
            accent = [close_to(shot.pixel(cx, cy), ACCENT, 60) for cy in rows]
            if any(accent) and not all(accent):
                columns.append(cx)
        return columns[-1] - columns[0] + 1 if columns else 0

    def window_part(self, shot):
        """The part of a shot that shows the window."""
        return Shot(self.width, self.height, shot.crop(self.x, self.y, self.width, self.height))

    def primary_label_width(self, shot):
        """Width in pixels of the dark text on the primary button: it tells one label from
        another whatever the button's hover or pressed shade."""
        x, y, w, h = PRIMARY
        columns = [cx for cx in range(self.x + x + 3, self.x + x + w - 3)
                   if any(max(shot.pixel(cx, cy)) < 110
                          for cy in range(self.y + y + 5, self.y + y + h - 5))]
        return columns[-1] - columns[0] + 1 if columns else 0

    def click(self, rect):
        x, y, w, h = rect
        self.session.click(self.x + x + w // 2, self.y + y + h // 2)

    def wait_for(self, what, predicate, timeout=20, error_expected=False):
        """Waits until predicate(state, shot) holds; returns that shot. Unless an error is
        expected, a message in the error colour ends the wait at once."""
        seen = {}

        def attempt():
            shot = self.shot()
            seen["state"] = self.state(shot)
            if seen["state"]["error"] and not error_expected and not predicate(seen["state"], shot):
                raise Failure("the screen shows an error message while waiting for %s" % what)
            return shot if predicate(seen["state"], shot) else None

        try:
            shot = wait_until(what, attempt, timeout, 0.25)
        except Failure as e:
            raise Failure("%s; the screen showed %s" % (e, seen.get("state")))
        return shot


def is_checking(s, _=None):
    return s["primary"] == "hidden" and s["secondary"] and not s["notes"] and not s["progress"] \
        and not s["error"]


def is_offer(s, _=None):
    """Update available or Installed: accent button, notes, no progress, no error."""
    return s["primary"] == "accent" and s["secondary"] and s["notes"] and not s["progress"] \
        and not s["error"]


def is_up_to_date(s, _=None):
    return s["primary"] == "hidden" and s["secondary"] and s["notes"] and not s["progress"] \
        and not s["error"]


def is_updating(s, _=None):
    return s["primary"] == "hidden" and s["secondary"] and s["progress"]


# "Kelvo is running. Save your work and quit Kelvo to finish the update." fills most of the
# message's width; the update's other statuses ("Downloading...", "Unpacking...") a third.
WAITING_MESSAGE_WIDTH = 300


def is_waiting_for_kelvo(screen, s, shot):
    return is_updating(s) and not s["error"] and screen.message_width(shot) > WAITING_MESSAGE_WIDTH


# ---------------------------------------------------------------------------------------------
# The demo's click-through


def report_downloaded(sent, archive, deltas):
    """Logs the bytes the host sent for each asset and which release file the update used."""
    total = {}
    for name, n in sent:
        total[name] = total.get(name, 0) + n
    for name, n in sorted(total.items()):
        log("the update downloaded %d bytes of %s" % (n, name))
    log("in all %d bytes" % sum(total.values()))
    used_delta = [d for d in deltas if d in total]
    if used_delta and archive not in total:
        log("installed from the delta %s, not the archive %s" % (used_delta[0], archive))
    elif used_delta:
        log("the delta %s did not fit, so the update took the whole archive" % used_delta[0])
    elif deltas:
        log("this patcher took the whole archive; it did not ask for the delta")


def demo(args):
    """demo BUILD OUT [--display] [--patcher PATH] [--from VERSION]: updates the sandbox
    OUT/install (of VERSION, whose releases since are then published too) with the patcher
    of BUILD, or the one at PATH.

    OUT/install and OUT/release must already exist (tools/demo.sh makes them). Without
    --display it starts Xvfb, clicks through the update and saves a screenshot of each state
    in OUT; with --display it opens the patcher on $DISPLAY and waits for the user."""
    build, out = args[0], args[1]
    on_display = "--display" in args
    patcher = os.path.join(build, "bin", "KelvoPatcher")
    if "--patcher" in args:
        patcher = args[args.index("--patcher") + 1]
    install = os.path.join(out, "install")
    home = os.path.join(out, "home")
    release_dir = os.path.join(out, "release")
    archive = [n for n in os.listdir(release_dir) if n.endswith((".tar.gz", ".zip"))][0]
    version = archive[len("Kelvo-"):].split("-Linux")[0]
    deltas = [n for n in os.listdir(release_dir) if n.endswith(".delta")]

    session = Session(os.path.join(out, "logs"), limit=3600 if on_display else 300)
    try:
        script = os.path.join(out, "logs", "release-host-script.json")
        write(script, "{}")
        # Release notes as releases write them, in Markdown. Two releases came
        # between the installed one and this (notes only), so the offer shows
        # the notes of all three, newest first.
        notes = ("- **Faster** mixer, *calmer* meters\n"
                 "- `kelvo --scan` finds new plug-ins")
        installed = args[args.index("--from") + 1] if "--from" in args else None
        between = []
        if installed:
            major, minor = installed.split(".")[:2]
            between = [{"tag": "v%s.%s.2" % (major, minor), "published_at": "2026-11-20T12:00:00Z",
                        "notes": "Fixes a crash when a plug-in is removed while playing."},
                       {"tag": "v%s.%s.1" % (major, minor), "published_at": "2026-10-30T12:00:00Z",
                        "notes": "Projects are saved in a **new format**: older Kelvo can't open them."},
                       {"tag": "v" + installed, "published_at": "2026-09-15T12:00:00Z",
                        "notes": "The version you have.",
                        "dir": os.path.join(out, "release-build")}]
        base = session.start_release_host(release_dir, "v" + version, notes,
                                          script=script, lifetime=3600 if on_display else 300,
                                          releases=between)
        latest_path = "/repos/quenbury/kelvo/releases/latest"
        log("release host at %s serves %s (%d bytes, sha256 %s)"
            % (base, archive, os.path.getsize(os.path.join(release_dir, archive)),
               sha256_of(os.path.join(release_dir, archive))))
        if os.path.exists(os.path.join(release_dir, archive + ".minisig")):
            log("and its signature %s.minisig; the patcher %s installs only a signed release"
                % (archive, patcher))
        for delta in deltas:
            log("and the delta %s (%d bytes)" % (delta, os.path.getsize(os.path.join(release_dir, delta))))
        # A local host answers at once; slow it down a little so that each state can be seen.
        # The host reads its script anew for every request.
        with urllib.request.urlopen(base + latest_path, timeout=10) as reply:
            latest = reply.read().decode()
        # As on a real connection now and then, the first transfer of the archive breaks off
        # halfway; the patcher asks for the rest after a short pause.
        archive_path = os.path.join(release_dir, archive)
        served = {"body_file": archive_path, "chunk_size": 32768, "chunk_delay": 0.1, "ranges": True}
        dropped = dict(served, break_after=os.path.getsize(archive_path) // 2)
        routes = {latest_path: {"body": latest, "delay": 1.5,
                              "headers": {"Content-Type": "application/json"}},
                  "/download/" + archive: [dropped, served]}
        # A delta is a few hundred bytes: sent in about fifteen pieces, it takes some 3 s.
        for delta in deltas:
            delta_path = os.path.join(release_dir, delta)
            routes["/download/" + urllib.parse.quote(delta)] = {
                "body_file": delta_path, "chunk_size": max(1, os.path.getsize(delta_path) // 15),
                "chunk_delay": 0.2, "ranges": True}
        write(script, json.dumps(routes))
        log("the host answers the lookup after 1.5 s and sends the archive at 320 KB/s, "
            "so that each state can be seen; it drops the connection once halfway through")
        if deltas:
            log("it sends the delta in about 3 s")
        if on_display:
            # The X server's cookie stays where it is, although HOME changes.
            cookie = os.environ.get("XAUTHORITY") or os.path.expanduser("~/.Xauthority")
            session.env = private_env(home, DISPLAY=os.environ["DISPLAY"],
                                      **({"XAUTHORITY": cookie} if os.path.exists(cookie) else {}))
            session.start_kelvo(install, lifetime=40)
            log("the stand-in Kelvo runs from the installation for 40 s: the update waits "
                "until it has quit")
            proc = session.start_patcher(patcher, ["--install", install], base + latest_path,
                                         {"KELVO_STANDIN_LIFETIME": "60"})
            log("Kelvo Patcher is open on %s: click \"Update to %s\", then \"Close\" "
                "(or \"Open Kelvo\")." % (os.environ["DISPLAY"], version))
            proc.wait()
            return 0

        session.start_x(home)
        kelvo = session.start_kelvo(install, lifetime=120)
        log("the stand-in Kelvo runs from the installation while the update is offered")
        proc, screen = session.open_patcher(patcher, ["--install", install], base + latest_path,
                                            {"KELVO_STANDIN_LIFETIME": "20"})
        log("window %s at %d,%d, %dx%d" % (hex(screen.wid), screen.x, screen.y, screen.width,
                                           screen.height))

        def save(name, shot):
            screen.window_part(shot).save_png(os.path.join(out, name))

        # Checking lasts as long as the lookup; wait for the first paint, not for the lookup.
        shot = screen.wait_for("the first state", lambda s, _: is_checking(s) or is_offer(s))
        if is_checking(screen.state(shot)):
            save("1-checking.png", shot)
        else:
            log("the check was over before the first screenshot")
        shot = screen.wait_for("the update offer", is_offer)
        # The notes of every release since the installed one follow the offer.
        wait_until("the release list", lambda: any(p.startswith("/repos/quenbury/kelvo/releases?")
                                                   for p, _ in session.replies_sent()), 10, 0.05)
        time.sleep(0.5)
        shot = screen.wait_for("the update offer with the notes since %s" % installed, is_offer)
        offer_label = screen.primary_label_width(shot)
        save("2-update-available.png", shot)
        log("update available: clicking \"Update to %s\"" % version)
        screen.click(PRIMARY)
        done = None
        progress_shown = None       # None: no Updating shot yet; else whether its bar had a fill
        end = time.monotonic() + 60
        while time.monotonic() < end:
            shot = screen.shot()
            state = screen.state(shot)
            if is_waiting_for_kelvo(screen, state, shot):
                if kelvo.poll() is None:
                    save("4-waiting-for-kelvo.png", shot)
                    log("the update waits for Kelvo to quit; stopping the stand-in Kelvo")
                    session.stop(kelvo)
            elif is_updating(state):
                # A bar that shows the bytes and the time left, rather than a bare percentage.
                with_text = screen.progress_text_width(shot) > 120
                if progress_shown is None or (with_text and not progress_shown):
                    save("3-updating.png", shot)
                    progress_shown = with_text
            if state["error"]:
                save("5-failed.png", shot)
                raise Failure("the update failed; see 5-failed.png")
            if is_offer(state) and abs(screen.primary_label_width(shot) - offer_label) > 8:
                done = shot
                break
            time.sleep(0.1)
        if done is None:
            raise Failure("the update did not finish within 60 s")
        if kelvo.poll() is None:
            raise Failure("the update finished while Kelvo ran")
        save("5-installed.png", done)
        with open(os.path.join(session.workdir, "release-host-requests.log")) as f:
            requests = [r for r in map(json.loads, filter(str.strip, f))
                        if r["path"].startswith("/download/")]
        for name in sorted({urllib.parse.unquote(r["path"][len("/download/"):]) for r in requests}):
            ranges = [r["headers"].get("Range", "the whole file") for r in requests
                      if urllib.parse.unquote(r["path"][len("/download/"):]) == name]
            log("%s came in %d request(s): %s" % (name, len(ranges), ", ".join(ranges)))
        report_downloaded(session.downloads_sent(), archive, deltas)
        log("installed: clicking \"Close\"")
        screen.click(SECONDARY)
        try:
            proc.wait(15)
        except subprocess.TimeoutExpired:
            raise Failure("the patcher did not quit after \"Close\"")
        return 0
    except Failure as e:
        log("demo failed: %s" % e)
        return 1
    finally:
        session.close()
        session.stop_executable(os.path.join(install, "Kelvo"))


if __name__ == "__main__":
    if len(sys.argv) >= 4 and sys.argv[1] == "demo":
        sys.exit(demo(sys.argv[2:]))
    print(__doc__.strip())
    print("\nusage: patcher_session.py demo BUILD OUT [--display] [--patcher PATH] [--from VERSION]")
    sys.exit(2)
