#!/usr/bin/env python3
"""End-to-end runs of the real Kelvo Patcher in a real X server (Xvfb).

    patcher_e2e.py CASE --bin BUILD/bin [--keep]

Each case makes a sandbox installation whose "Kelvo" is the DAW stand-in, serves a
release from the local release host, starts Xvfb and the patcher with a private HOME,
drives the window with xdotool, reads it from screenshots and checks the installation
on disk. Everything started is stopped at the end, also when a check fails; the work
folder is kept (and printed) when the case fails.
"""

import argparse
import json
import os
import pwd
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from kelvo_support import patcher_session as ps, temp_folder, build_version, next_version, wait_until  # noqa: E402

CASES = {}
CASE_LIMIT = 90     # seconds; ctest's own time-out is later
STATE_HOLDS_FOR_SHOTS = 4  # screenshots in a row that must show a state that holds


def case(fn):
    CASES[fn.__name__.replace("_", "-")] = fn
    return fn


class Skip(Exception):
    """The case can't run here."""


def check(condition, message):
    if not condition:
        raise ps.Failure(message)


class Run:
    """One case's sandbox: an installation at the build's version with a user file, and the programs."""

    def __init__(self, session, work, bin_dir):
        self.session, self.work = session, work
        self.patcher = os.path.join(bin_dir, "KelvoPatcher")
        self.standin = os.path.join(bin_dir, "KelvoStandIn")
        for program in (self.patcher, self.standin):
            check(os.access(program, os.X_OK), "%s is missing; build it first" % program)
        self.home = os.path.join(work, "home")
        self.install = ps.make_install(os.path.join(work, "install"), self.standin, build_version(),
                                       {"notes.txt": "my own notes, kept across updates\n"})
        self.endpoint = os.path.join(self.home, ".config", "Kelvo", "assistant.json")

    def release(self, version, script=None, releases=None):
        """Serves Kelvo <version> as a wrapped .tar.gz whose Kelvo differs from the installed one,
        and `releases` after it (see release_host.py's --releases) under GitHub's paths.
        Returns (lookup address, archive path, digest of the new Kelvo)."""
        new_kelvo = os.path.join(self.work, "Kelvo-" + version)
        shutil.copy2(self.standin, new_kelvo)
        with open(new_kelvo, "ab") as f:       # trailing bytes leave the program runnable
            f.write(b"\nrelease " + version.encode() + b"\n")
        archive = ps.make_release(os.path.join(self.work, "release"), new_kelvo, version,
                                  {"share/whats-new.txt": "New in %s.\n" % version})
        script_file = None
        if script:
            script_file = os.path.join(self.work, "host-script.json")
            with open(script_file, "w") as f:
                json.dump(script(archive), f)
        base = self.session.start_release_host(os.path.dirname(archive), "v" + version,
                                               "Kelvo %s for the end-to-end test." % version,
                                               script=script_file, lifetime=90, releases=releases)
        if releases:
            return base + "/repos/quenbury/kelvo/releases/latest", archive, ps.sha256_of(new_kelvo)
        return base + "/latest", archive, ps.sha256_of(new_kelvo)

    def open_patcher(self, url):
        proc, screen = self.session.open_patcher(self.patcher, ["--install", self.install], url,
                                                 {"KELVO_STANDIN_LIFETIME": "20"})
        ps.log("window at %d,%d, %dx%d" % (screen.x, screen.y, screen.width, screen.height))
        return proc, screen

    def check_window_placement(self, screen):
        check((screen.width, screen.height) == ps.CONTENT_SIZE,
              "window content is %dx%d, not 520x360" % (screen.width, screen.height))
        cx, cy = screen.x + screen.width // 2, screen.y + screen.height // 2
        sx, sy = ps.SCREEN_SIZE[0] // 2, ps.SCREEN_SIZE[1] // 2
        check(abs(cx - sx) <= 2 and abs(cy - sy) <= 2,
              "window centre %d,%d is not the screen's centre %d,%d" % (cx, cy, sx, sy))

    def wait_exit(self, proc, what, timeout=15):
        try:
            return proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise ps.Failure("the patcher did not quit within %d s after %s" % (timeout, what))


@case
def update(run):
    """Update the build's version to the next, check the installation, then "Open Kelvo" starts the DAW."""
    url, archive, new_kelvo_digest = run.release(next_version())
    before = ps.snapshot(run.install)
    proc, screen = run.open_patcher(url)
    run.check_window_placement(screen)

    offer = screen.wait_for("\"Update to %s\" in the accent colour" % next_version(), ps.is_offer)
    offer_label = screen.primary_label_width(offer)
    check(offer_label > 0, "no label on the primary button")
    check(ps.snapshot(run.install) == before, "the installation changed before the update")
    check(not any(p.startswith("/download/") for p in run.session.requests_seen()),
          "the archive was downloaded before the user agreed")

    screen.click(ps.PRIMARY)
    installed = screen.wait_for("the Installed state (\"Open Kelvo\" in the accent colour)",
                                lambda s, shot: ps.is_offer(s)
                                and abs(screen.primary_label_width(shot) - offer_label) > 8,
                                timeout=40)
    ps.log("primary label %d px wide before the update, %d px after"
           % (offer_label, screen.primary_label_width(installed)))
    check(proc.poll() is None, "the patcher ended after the update")

    name = os.path.basename(archive)
    check("/download/" + name in run.session.requests_seen(), "the archive was not downloaded")
    entries = sorted(os.listdir(run.install))
    check(entries == [".kelvo-previous", "Kelvo", "notes.txt", "share", "version.txt"],
          "installation holds %s (no backups or staging folder expected)" % entries)
    check(ps.read(os.path.join(run.install, ".kelvo-previous"))
          == "had %s\ninstalled %s\nadded share\n" % (build_version(), next_version()),
          "the installation does not remember the version it had")
    check(ps.read(os.path.join(run.install, "version.txt")) == next_version() + "\n", "version.txt not " + next_version())
    check(ps.sha256_of(os.path.join(run.install, "Kelvo")) == new_kelvo_digest,
          "Kelvo was not replaced by the release's")
    check(os.access(os.path.join(run.install, "Kelvo"), os.X_OK), "the new Kelvo is not executable")
    check(ps.read(os.path.join(run.install, "share", "whats-new.txt")) == "New in %s.\n" % next_version(),
          "the release's new entry is missing")
    check(ps.snapshot(run.install)["notes.txt"] == before["notes.txt"], "notes.txt changed")
    reported = subprocess.run([os.path.join(run.install, "Kelvo"), "--version"], env=run.session.env,
                              capture_output=True, text=True, timeout=10).stdout.strip()
    check(reported == "Kelvo " + next_version(), "the installed Kelvo reports %r" % reported)

    check(not os.path.exists(run.endpoint), "an endpoint file exists before Kelvo was opened")
    screen.click(ps.PRIMARY)                 # "Open Kelvo"
    wait_until("the DAW's endpoint file under the private HOME",
               lambda: os.path.exists(run.endpoint), 15)
    check(run.session.processes_running(os.path.join(run.install, "Kelvo")),
          "no process runs the installation's Kelvo")
    run.wait_exit(proc, "\"Open Kelvo\"")
    check(run.session.windows() == [], "a patcher window is still shown")


@case
def go_back(run):
    """Update the build's version to the next, then "Go back to <build's version>": the
    installation is the build's release again, byte for byte, the user's file kept."""
    # The build's version published as the release before: the very files installed.
    older = ps.make_release(os.path.join(run.work, "older"), run.standin, build_version())
    url, _, _ = run.release(next_version(), releases=[
        {"tag": "v" + build_version(), "dir": os.path.dirname(older), "notes": "The version you had."}])
    before = ps.snapshot(run.install)
    proc, screen = run.open_patcher(url)

    offer = screen.wait_for("the update offer", ps.is_offer)
    offer_label = screen.primary_label_width(offer)
    check(not screen.state(offer)["back"], "a way back is offered before any update")
    screen.click(ps.PRIMARY)
    screen.wait_for("the Installed state with \"Go back to %s\"" % build_version(),
                    lambda s, shot: ps.is_offer(s) and s["back"]
                    and abs(screen.primary_label_width(shot) - offer_label) > 8, timeout=40)
    check(ps.read(os.path.join(run.install, "version.txt")) == next_version() + "\n", "the update did not install")

    screen.click(ps.BACK)
    screen.wait_for("the Installed state without a way back",
                    lambda s, _: ps.is_offer(s) and not s["back"], timeout=40)
    after = ps.snapshot(run.install)
    check(after == before, "the installation is not the build's release again: %s"
          % sorted(set(after.items()) ^ set(before.items())))
    tags = [p for p in run.session.requests_seen() if "/releases/tags/" in p]
    check(tags == ["/repos/quenbury/kelvo/releases/tags/v" + build_version()],
          "asked for the release by tag as %s" % tags)
    check(proc.poll() is None, "the patcher ended after going back")
    screen.click(ps.SECONDARY)                # "Close"
    run.wait_exit(proc, "\"Close\"")


@case
def up_to_date(run):
    """The release is the installed version: "Kelvo is up to date", and "Close" quits."""
    url, _, _ = run.release(build_version())
    before = ps.snapshot(run.install)
    proc, screen = run.open_patcher(url)
    screen.wait_for("the up-to-date state (notes, no primary button)", ps.is_up_to_date)
    # The state must hold: no offer appears once the lookup has been answered,
    # in any of the next screenshots.
    for _ in range(STATE_HOLDS_FOR_SHOTS):
        check(ps.is_up_to_date(screen.state(screen.shot())), "the up-to-date state did not hold")
    screen.click(ps.SECONDARY)               # "Close"
    check(run.wait_exit(proc, "\"Close\"") == 0, "the patcher did not exit with status 0")
    check(ps.snapshot(run.install) == before, "the installation changed")
    seen = run.session.requests_seen()
    check(seen.count("/latest") == 1 and not any(p.startswith("/download/") for p in seen),
          "expected one lookup and no download, saw %s" % seen)


@case
def second_instance(run):
    """A second start while one runs opens no second window and exits; the first carries on."""
    url, _, _ = run.release(build_version())
    first, screen = run.open_patcher(url)
    screen.wait_for("the up-to-date state", ps.is_up_to_date)

    second = run.session.start_patcher(run.patcher, ["--install", run.install], url,
                                       name="second-patcher")
    windows = set()

    def second_ended():
        windows.update(run.session.windows())
        return second.poll() is not None

    wait_until("the second start to exit", second_ended, 15, 0.1)
    ps.log("the second start exited with status %d" % second.returncode)
    windows.update(run.session.windows())
    check(windows == {screen.wid}, "windows seen during the second start: %s" % sorted(windows))
    check(first.poll() is None, "the first patcher ended")
    check(run.session.requests_seen().count("/latest") == 1,
          "the second start asked the release host too")
    check(ps.is_up_to_date(screen.state(screen.shot())), "the first window changed its state")

    screen.click(ps.SECONDARY)
    run.wait_exit(first, "\"Close\"")


@case
def close_during_download(run):
    """Closing the window while a slow download runs quits at once, with no further message,
    and leaves the installation's files as they were."""
    def slow(archive):
        return {"/download/" + os.path.basename(archive):
                {"body_file": archive, "chunk_size": 1024, "chunk_delay": 0.1}}

    url, archive, _ = run.release(next_version(), script=slow)
    check(os.path.getsize(archive) > 100 * 1024, "the archive is too small to download slowly")
    before = ps.snapshot(run.install)
    proc, screen = run.open_patcher(url)
    screen.wait_for("the update offer", ps.is_offer)
    screen.click(ps.PRIMARY)
    screen.wait_for("the Updating state with its progress bar", ps.is_updating, timeout=15)
    partial = os.path.join(run.install, ".kelvo-update", os.path.basename(archive))
    wait_until("the download to start",
               lambda: "/download/" + os.path.basename(archive) in run.session.requests_seen(), 10)
    wait_until("bytes of the download on disk",
               lambda: os.path.exists(partial) and os.path.getsize(partial) > 0, 10, 0.05)
    check(proc.poll() is None, "the patcher ended during the download")

    run.session.request_close(screen.wid)
    start = time.monotonic()
    others = set()

    def quit_():
        others.update(w for w in run.session.windows(".+") if w != screen.wid)
        return proc.poll() is not None

    wait_until("the patcher to quit within 10 s of closing its window", quit_, 10, 0.1)
    ps.log("quit %.1f s after the close request, status %d" % (time.monotonic() - start,
                                                              proc.returncode))
    others.update(run.session.windows(".+"))
    check(not others, "windows shown while quitting: %s" % sorted(others))

    # The process may end before the cancelled download has tidied its staging folder; the
    # next update deletes it first. What may be left is the partial archive and what tar had
    # unpacked of it so far (it unpacks as the archive arrives), nothing else.
    after = ps.snapshot(run.install)
    staging = sorted(k for k in after if k.startswith(".kelvo-update"))
    if staging:
        ps.log("left behind in the installation: %s" % staging[:10])
    allowed = {".kelvo-update/", ".kelvo-update/" + os.path.basename(archive)}
    check(all(k in allowed or k.startswith(".kelvo-update/unpacked/") for k in staging),
          "the staging folder holds more than the partial download: %s" % staging)
    check({k: v for k, v in after.items() if not k.startswith(".kelvo-update")} == before,
          "the installation's files changed: %s"
          % sorted(set(after.items()) ^ set(before.items())))


def offer_with_kelvo_running(run):
    """Kelvo runs from the installation; the update is offered, started, and waits for it."""
    url, _, digest = run.release(next_version())
    before = ps.snapshot(run.install)
    kelvo = run.session.start_kelvo(run.install)
    proc, screen = run.open_patcher(url)
    offer = screen.wait_for("the update offer", ps.is_offer)
    screen.click(ps.PRIMARY)
    screen.wait_for("\"Kelvo is running...\" while the update waits",
                    lambda s, shot: ps.is_waiting_for_kelvo(screen, s, shot), timeout=30)
    staged = os.path.join(run.install, ".kelvo-update", "unpacked")
    check(os.path.isdir(staged), "the update waits before the release was unpacked")
    check({k: v for k, v in ps.snapshot(run.install).items() if not k.startswith(".kelvo-update")}
          == before, "the installation changed while Kelvo runs")
    return proc, screen, kelvo, before, digest, screen.primary_label_width(offer)


@case
def wait_for_kelvo(run):
    """The update waits while Kelvo runs from the installation, and installs within a second
    of its quitting."""
    proc, screen, kelvo, before, digest, offer_label = offer_with_kelvo_running(run)
    version = os.path.join(run.install, "version.txt")
    # The wait holds: the installation stays as it was while Kelvo keeps running, in any
    # of the next screenshots.
    for _ in range(STATE_HOLDS_FOR_SHOTS):
        check(ps.read(version) == build_version() + "\n", "the installation was replaced under a running Kelvo")
        shot = screen.shot()
        check(ps.is_waiting_for_kelvo(screen, screen.state(shot), shot), "the waiting state did not hold")

    run.session.stop(kelvo)
    quit_at = time.monotonic()
    wait_until("the new release in place", lambda: ps.read(version) == next_version() + "\n", 10, 0.02)
    took = time.monotonic() - quit_at
    ps.log("installed %.2f s after Kelvo quit" % took)
    check(took < 1.0, "the update went on %.2f s after Kelvo quit, not within a second" % took)
    screen.wait_for("the Installed state", lambda s, shot: ps.is_offer(s)
                    and abs(screen.primary_label_width(shot) - offer_label) > 8, timeout=15)
    check(ps.sha256_of(os.path.join(run.install, "Kelvo")) == digest, "Kelvo was not replaced")
    check(sorted(os.listdir(run.install)) == [".kelvo-previous", "Kelvo", "notes.txt", "share", "version.txt"],
          "installation holds %s" % sorted(os.listdir(run.install)))
    screen.click(ps.SECONDARY)
    run.wait_exit(proc, "\"Close\"")


@case
def cancel_while_kelvo_runs(run):
    """Cancel while the update waits for Kelvo: the installation as it was, no staging folder,
    and Kelvo still running."""
    proc, screen, kelvo, before, _, _ = offer_with_kelvo_running(run)
    screen.click(ps.SECONDARY)                # "Cancel"
    screen.wait_for("the cancelled state (\"Try again\")", ps.is_offer, timeout=5)
    check(ps.snapshot(run.install) == before, "the installation changed: %s"
          % sorted(set(ps.snapshot(run.install).items()) ^ set(before.items())))
    check(kelvo.poll() is None and run.session.processes_running(os.path.join(run.install, "Kelvo")),
          "Kelvo no longer runs")
    screen.click(ps.SECONDARY)                # "Close"
    run.wait_exit(proc, "\"Close\"")


@case
def installation_of_another_user(run):
    """An installation owned by root, the patcher run by nobody: the offer says why it can't
    update and offers the release page; nothing is written."""
    url, _, _ = run.release(next_version())
    os.chmod(run.work, 0o755)                 # nobody may reach the installation, not change it
    home = os.path.join(run.work, "home-nobody")
    os.makedirs(home)
    if os.geteuid() != 0:
        raise Skip("needs root, to run the patcher as nobody")
    nobody = pwd.getpwnam("nobody")
    os.chown(home, nobody.pw_uid, nobody.pw_gid)
    before = ps.snapshot(run.install)
    proc, screen = run.session.open_patcher(run.patcher, ["--install", run.install], url,
                                            {"HOME": home}, user="nobody")
    shot = screen.wait_for("the release page offered in the error colour",
                           lambda s, _: s["primary"] == "accent" and s["notes"] and s["error"],
                           error_expected=True)
    # The sentence names the folder: longer than the window is wide, it takes two lines.
    check(screen.message_width(shot) > ps.WAITING_MESSAGE_WIDTH, "no sentence in the message")
    check(not any(p.startswith("/download/") for p in run.session.requests_seen()),
          "something was downloaded")
    check(ps.snapshot(run.install) == before and not os.path.exists(
        os.path.join(run.install, ".kelvo-update")), "the installation changed")
    screen.click(ps.SECONDARY)                # "Close"
    run.wait_exit(proc, "\"Close\"")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("case", choices=sorted(CASES))
    parser.add_argument("--bin", required=True, help="folder of the built programs")
    parser.add_argument("--keep", action="store_true", help="keep the work folder")
    args = parser.parse_args()

    for tool in ("Xvfb", "xdotool", "import", "tar"):
        if not shutil.which(tool):
            print("FAIL: %s is not installed (make deps installs it)" % tool)
            return 1

    # Clean up on ctest's time-out (SIGTERM) and before it, so nothing is left running.
    def give_up(signum, _frame):
        raise ps.Failure("stopped by signal %d" % signum if signum != signal.SIGALRM
                         else "the case took longer than %d s" % CASE_LIMIT)
    signal.signal(signal.SIGTERM, give_up)
    signal.signal(signal.SIGALRM, give_up)
    signal.alarm(CASE_LIMIT)

    work = temp_folder("kelvo-e2e-%s-" % args.case)
    session = ps.Session(os.path.join(work, "logs"))
    run = None
    ok = False
    try:
        run = Run(session, work, args.bin)
        session.start_x(run.home)
        CASES[args.case](run)
        ok = True
    except Skip as e:
        print("SKIPPED: %s" % e)
        return 77
    except ps.Failure as e:
        print("FAIL: %s" % e)
        try:
            if session.display:
                session.screenshot(os.path.join(work, "failure.png"))
        except Exception:
            pass
    finally:
        signal.alarm(0)
        session.close()
        if run:
            session.stop_executable(os.path.join(run.install, "Kelvo"))
        if ok and not args.keep:
            shutil.rmtree(work, ignore_errors=True)
        else:
            print("work folder: %s" % work)
            for name in sorted(os.listdir(os.path.join(work, "logs"))):
                if name.endswith(".log") and not name.startswith("release-host-requests"):
                    path = os.path.join(work, "logs", name)
                    with open(path, errors="replace") as f:
                        text = f.read().strip()
                    if text:
                        print("--- %s\n%s" % (name, text[-3000:]))
    print("PASS" if ok else "FAILED")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
