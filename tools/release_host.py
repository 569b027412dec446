#!/usr/bin/env python3
"""A local release host on 127.0.0.1 for tests, demos and benchmarks.

    release_host.py --port-file FILE [--lifetime SECONDS]
                    [--release-dir DIR --tag TAG [--notes TEXT]] [--releases FILE]
                    [--script FILE] [--log FILE] [--sent-log FILE]
                    [--rate BYTES_PER_SECOND] [--tls-cert FILE --tls-key FILE]
                    [--token TOKEN | --token-file FILE] [--publish-dir DIR]
                    [--drop-upload N]

Binds a free port on 127.0.0.1 and writes its number to --port-file once it
listens (through a temporary file and a rename, so a reader never sees half a
number). Stops by itself after --lifetime seconds (default 120), and on
SIGTERM or SIGINT.

--release-dir DIR --tag TAG serves a release made of the regular files of DIR
(each one an asset, so an archive's signature "<archive>.minisig" beside it is
published with the release):
    GET /latest            the latest-release object (JSON)
    GET /download/<name>   the file, with a Content-Length; a "Range: bytes=N-"
                           request gets 206 and the file from byte N (416 past
                           its end)
    GET /release           a small HTML page

--releases FILE serves further releases, listed after that one, from a JSON
file read at the start: a list, newest first, of objects
    {"tag": TAG, "dir": DIR, "notes": TEXT, "draft": BOOL, "prerelease": BOOL,
     "published_at": "2026-03-12T10:00:00Z"}
(all but "tag" optional; the regular files of "dir" are the release's assets,
downloaded from /download/<tag>/<name>). Whenever any release is served, the
host also answers as GitHub's REST API does under /repos/OWNER/REPO:
    GET /releases              every release, newest first, as a JSON array
    GET /releases/latest       the first that is neither a draft nor a pre-release
    GET /releases/tags/<tag>   the release of that tag (a draft is not found)

--script FILE answers chosen paths from a JSON file that is read again on every
request, so a caller may change it between requests. The file holds an object
whose keys are request paths (the whole path with its query is tried first,
then the path alone) and whose values are a response, or a list of responses
given out in turn (the last one repeats). A response is an object; every member
is optional:
    "status"       HTTP status (default 200, or 302 with "redirect")
    "body"         text of the body (UTF-8)
    "body_file"    path of a file whose bytes are the body
    "body_size"    a body of this many bytes made by repeating "fill" (default "x")
    "endless"      true: a body of "fill" repeated without end, sent until the
                   client goes away; it declares no length unless "length" is a
                   number (or "chunked" is set)
    "headers"      object of extra reply headers
    "length"       true (default): send Content-Length of the body; false: send
                   none and end the body by closing the connection; a number:
                   announce that length whatever the body is
    "chunked"      true: send the body with chunked transfer coding
    "delay"        seconds to wait before the status line
    "chunk_size"   bytes per write of the body (default 65536)
    "chunk_delay"  seconds to wait after each write of the body (a slow body)
    "break_after"  close the connection abruptly after this many body bytes
    "stall"        with "break_after": seconds to hold the connection open,
                   sending nothing, before closing it
    "ranges"       true: honour "Range: bytes=N-" as a file host does: 206 with
                   Content-Range and the body from byte N, or 416 past its end;
                   without it a Range header is ignored (200, whole body)
    "range_shift"  with "ranges": answer 206 from byte N plus this many, with a
                   Content-Range that says so (a host that gets it wrong)
    "hangup"       true: close the connection without any reply
    "redirect"     a path or address for the Location header
A list of responses misbehaves for a number of requests: for example
[{..."break_after": 1000}, {...}] drops the connection once and then serves the
whole body, and a single response with "break_after" drops it every time.
In every text of a response, "{{base}}" stands for http://127.0.0.1:PORT (or
https://, see --tls-cert) and
"{{port}}" for the port number. Script entries take precedence over the
release routes; any other path gets 404 with a small JSON body.

--log FILE appends one JSON line per request before it is answered:
    {"method": ..., "path": ..., "headers": {name: value, ...}}
(a header sent more than once appears once, its values joined by ", ").

--sent-log FILE appends one JSON line per answered request once its body is
sent (or cut off): {"path": ..., "status": ..., "sent": <body bytes written>}.

--tls-cert FILE --tls-key FILE serve https instead of http, with that
certificate (PEM, its chain after it) and key; every address the host names
("{{base}}" included) is then https://127.0.0.1:PORT.

--token TOKEN or --token-file FILE (its first line) with --publish-dir DIR
answer the writing part of GitHub's REST API under /repos/OWNER/REPO, for a
request whose "Authorization" header is "Bearer TOKEN" or "token TOKEN"; a
write without it, and any request with another Authorization, gets 401:
    POST   /releases                   creates a release ({"tag_name", "name",
                                       "body", "draft", "prerelease"}): 201 with
                                       the release; 422 when the tag has one
    POST   /uploads/repos/OWNER/REPO/releases/<id>/assets?name=NAME
                                       the release's "upload_url": the body is
                                       the asset (kept in DIR): 201 with the
                                       asset, whose "digest" is its SHA-256;
                                       422 when the name is taken
    GET    /releases/<id>/assets       the release's assets
    DELETE /releases/assets/<asset id> 204
    PATCH  /releases/<id>              changes "draft", "name", "body",
                                       "prerelease": 200 with the release
Releases made so are served before every other, newest first, and once
published (draft false) at once under the reading paths above and their files
under /download/<tag>/<name>. A draft made so is listed by GET /releases only
to a request with the token, and found by no other path. (The drafts of
--releases are listed to everyone, as before.)

--drop-upload N cuts off the Nth upload (counted from 1): the host reads half
of its body, leaves the asset in the state "starter" (empty, as GitHub may
after an upstream failure) and drops the connection.

--rate BYTES_PER_SECOND paces the release's files (GET /download/<name>) to
that many bytes a second per transfer, as a line of that speed would; the
lookup and scripted replies are not paced.
"""

import argparse
import datetime
import hashlib
import html
import json
import os
import re
import signal
import socket
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class State:
    def __init__(self, args):
        self.args = args
        self.port = 0
        self.log_lock = threading.Lock()
        self.count_lock = threading.Lock()
        self.counts = {}
        self.digest_cache = {}
        self.listed = []
        self.token = None
        self.created = []        # releases made through the API, newest first
        self.publish_lock = threading.Lock()
        self.next_id = 5000
        self.uploads = 0

    def new_id(self):
        with self.publish_lock:
            self.next_id += 1
            return self.next_id

    @property
    def base(self):
        scheme = "https" if self.args.tls_cert else "http"
        return "%s://127.0.0.1:%d" % (scheme, self.port)

    def next_index(self, key):
        with self.count_lock:
            n = self.counts.get(key, 0)
            self.counts[key] = n + 1
            return n

    def sha256_of(self, path):
        st = os.stat(path)
        key = (path, st.st_size, st.st_mtime_ns)
        cached = self.digest_cache.get(key)
        if cached is None:
            h = hashlib.sha256()
            with open(path, "rb") as f:
                for block in iter(lambda: f.read(1 << 20), b""):
                    h.update(block)
            cached = h.hexdigest()
            self.digest_cache[key] = cached
        return cached


STATE = None


def substitute(text):
    return text.replace("{{base}}", STATE.base).replace("{{port}}", str(STATE.port))


def files_of(directory):
    if not directory or not os.path.isdir(directory):
        return []
    names = sorted(n for n in os.listdir(directory) if os.path.isfile(os.path.join(directory, n)))
    return [(n, os.path.join(directory, n)) for n in names]


def release_files():
    return files_of(STATE.args.release_dir)


def github_user(base):
    return {
        "login": "kelvo-release-bot",
        "id": 90210,
        "node_id": "MDQ6VXNlcjkwMjEw",
        "avatar_url": base + "/avatars/90210",
        "gravatar_id": "",
        "url": base + "/users/kelvo-release-bot",
        "html_url": base + "/kelvo-release-bot",
        "type": "User",
        "site_admin": False,
    }


def releases():
    """Every release served, newest first: the --release-dir one, then --releases'."""
    served = []
    for record in list(STATE.created):
        if not record["draft"]:
            served.append({"tag": record["tag"], "dir": record["dir"], "notes": record["notes"],
                           "prerelease": record["prerelease"], "created": record,
                           "download": "/download/%s/" % urllib.parse.quote(record["tag"], safe="")})
    if STATE.args.release_dir:
        served.append({"tag": STATE.args.tag or "", "dir": STATE.args.release_dir,
                       "notes": STATE.args.notes, "download": "/download/"})
    for entry in STATE.listed:
        tag = str(entry.get("tag", ""))
        served.append(dict(entry, tag=tag, download="/download/%s/" % urllib.parse.quote(tag, safe="")))
    return served


def asset_object(asset, published, download):
    base = STATE.base
    entry = {
        "url": base + "/assets/%d" % asset["id"],
        "id": asset["id"],
        "node_id": "RA_kwDOAAAB%04d" % asset["id"],
        "name": asset["name"],
        "label": None,
        "uploader": github_user(base),
        "content_type": asset.get("content_type", "application/octet-stream"),
        "state": asset["state"],
        "size": asset["size"],
        "download_count": 0,
        "created_at": published,
        "updated_at": published,
        "browser_download_url": base + download + urllib.parse.quote(asset["name"]),
    }
    if asset.get("digest"):
        entry["digest"] = asset["digest"]
    return entry


def created_object(record):
    """A release made through the API, as GitHub describes it."""
    base = STATE.base
    number = record["id"]
    repo = record["repo"]
    download = "/download/%s/" % urllib.parse.quote(record["tag"], safe="")
    stamp = record["created_at"]
    return {
        "url": base + "/repos/%s/releases/%d" % (repo, number),
        "assets_url": base + "/repos/%s/releases/%d/assets" % (repo, number),
        "upload_url": base + "/uploads/repos/%s/releases/%d/assets{?name,label}" % (repo, number),
        "html_url": base + "/release",
        "id": number,
        "author": github_user(base),
        "node_id": "RE_kwDOAAAA%05d" % number,
        "tag_name": record["tag"],
        "target_commitish": "main",
        "name": record["name"],
        "draft": record["draft"],
        "immutable": False,
        "prerelease": record["prerelease"],
        "created_at": stamp,
        "updated_at": stamp,
        "published_at": record.get("published_at"),
        "assets": [asset_object(a, stamp, download) for a in list(record["assets"])],
        "tarball_url": base + "/tarball/" + record["tag"],
        "zipball_url": base + "/zipball/" + record["tag"],
        "body": record["notes"],
    }


def release_object(release, number):
    if "created" in release:
        return created_object(release["created"])
    base = STATE.base
    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    published = release.get("published_at") or now
    assets = []
    for i, (name, path) in enumerate(files_of(release.get("dir"))):
        asset_id = 1000 * number + i
        assets.append({
            "url": base + "/assets/%d" % asset_id,
            "id": asset_id,
            "node_id": "RA_kwDOAAAB%04d" % asset_id,
            "name": name,
            "label": None,
            "uploader": github_user(base),
            "content_type": "application/octet-stream",
            "state": "uploaded",
            "size": os.path.getsize(path),
            "digest": "sha256:" + STATE.sha256_of(path),
            "download_count": 7,
            "created_at": published,
            "updated_at": published,
            "browser_download_url": base + release["download"] + urllib.parse.quote(name),
        })
    tag = release["tag"]
    return {
        "url": base + "/releases/%d" % number,
        "assets_url": base + "/releases/%d/assets" % number,
        "upload_url": base + "/releases/%d/assets{?name,label}" % number,
        "html_url": base + "/release",
        "id": number,
        "author": github_user(base),
        "node_id": "RE_kwDOAAAA%02d" % number,
        "tag_name": tag,
        "target_commitish": "main",
        "name": "Kelvo " + tag,
        "draft": bool(release.get("draft")),
        "immutable": False,
        "prerelease": bool(release.get("prerelease")),
        "created_at": published,
        "updated_at": published,
        "published_at": None if release.get("draft") else published,
        "assets": assets,
        "tarball_url": base + "/tarball/" + tag,
        "zipball_url": base + "/zipball/" + tag,
        "body": release.get("notes", ""),
        "reactions": {"url": base + "/reactions", "total_count": 2, "+1": 2, "-1": 0,
                      "laugh": 0, "hooray": 0, "confused": 0, "heart": 0,
                      "rocket": 0, "eyes": 0},
        "mentions_count": 0,
    }


def latest_release():
    for number, release in enumerate(releases(), 1):
        if not release.get("draft") and not release.get("prerelease"):
            return release_object(release, number)
    return None


def tagged_release(tag):
    for number, release in enumerate(releases(), 1):
        if release["tag"] == tag and not release.get("draft"):
            return release_object(release, number)
    return None


def release_asset(path):
    """The file of the release named by a /download/ path, or None."""
    rest = urllib.parse.unquote(path[len("/download/"):])
    tag, _, name = rest.rpartition("/")
    for release in releases():
        in_release = release["tag"] == tag if "/" in rest else release["download"] == "/download/"
        if in_release and "created" in release:
            for asset in list(release["created"]["assets"]):
                if asset["name"] == name and asset["state"] == "uploaded":
                    return asset["path"]
        elif in_release:
            for n, file_path in files_of(release.get("dir")):
                if n == name:
                    return file_path
    return None


def load_script():
    path = STATE.args.script
    if not path:
        return {}
    try:
        with open(path, "r", encoding="utf-8") as f:
            script = json.load(f)
    except (OSError, ValueError):
        return {}
    return script if isinstance(script, dict) else {}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "KelvoReleaseHost/1.0"

    def log_message(self, fmt, *args):
        pass

    def log_request_line(self):
        if not STATE.args.log:
            return
        headers = {}
        for k, v in self.headers.items():
            # A header sent twice shows as both values joined, so a test sees it.
            headers[k] = headers[k] + ", " + v if k in headers else v
        entry = {"method": self.command, "path": self.path, "headers": headers}
        with STATE.log_lock:
            with open(STATE.args.log, "a", encoding="utf-8") as f:
                f.write(json.dumps(entry) + "\n")
                f.flush()

    def log_sent(self, status, sent):
        if not STATE.args.sent_log:
            return
        entry = {"path": self.path, "status": status, "sent": sent}
        with STATE.log_lock:
            with open(STATE.args.sent_log, "a", encoding="utf-8") as f:
                f.write(json.dumps(entry) + "\n")

    def do_GET(self):
        self.handle_any()

    def do_HEAD(self):
        self.handle_any()

    def do_POST(self):
        self.handle_any()

    def do_PATCH(self):
        self.handle_any()

    def do_DELETE(self):
        self.handle_any()

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def has_token(self):
        if not STATE.token:
            return False
        given = self.headers.get("Authorization", "")
        return given in ("Bearer " + STATE.token, "token " + STATE.token)

    def handle_any(self):
        self.log_request_line()
        self.close_connection = True
        script = load_script()
        plain = urllib.parse.urlsplit(self.path).path
        for key in (self.path, plain):
            if key in script:
                if self.command not in ("GET", "HEAD"):
                    self.read_body()
                entry = script[key]
                if isinstance(entry, list):
                    if not entry:
                        break
                    n = STATE.next_index(key)
                    entry = entry[min(n, len(entry) - 1)]
                self.scripted(entry if isinstance(entry, dict) else {})
                return
        if STATE.token and "Authorization" in self.headers and not self.has_token():
            if self.command not in ("GET", "HEAD"):
                self.read_body()
            self.json_reply(401, {"message": "Bad credentials", "status": "401"})
            return
        if self.command not in ("GET", "HEAD"):
            if not (STATE.token and self.write_api(plain)):
                self.read_body()
                self.simple(404, "application/json; charset=utf-8",
                            b'{"message":"Not Found","status":"404"}')
            return
        if releases() or STATE.token:
            api = re.sub(r"^/repos/[^/]+/[^/]+(?=/releases)", "", plain)
            served = None
            if plain == "/latest" or api == "/releases/latest":
                served = latest_release()
            elif api == "/releases":
                served = [release_object(r, n) for n, r in enumerate(releases(), 1)]
                if self.has_token():
                    drafts = [created_object(r) for r in list(STATE.created) if r["draft"]]
                    served = drafts + served
            elif re.fullmatch(r"/releases/\d+/assets", api) and self.has_token():
                record = self.created_release(int(api.split("/")[2]))
                if record is not None:
                    served = created_object(record)["assets"]
            elif api.startswith("/releases/tags/"):
                served = tagged_release(urllib.parse.unquote(api[len("/releases/tags/"):]))
            if served is not None:
                body = json.dumps(served, indent=2).encode()
                self.simple(200, "application/json; charset=utf-8", body)
                return
            if plain == "/release":
                tag = html.escape(STATE.args.tag or "")
                body = ("<!DOCTYPE html><html><head><title>Kelvo %s</title></head>"
                        "<body><h1>Kelvo %s</h1><pre>%s</pre></body></html>\n"
                        % (tag, tag, html.escape(STATE.args.notes))).encode()
                self.simple(200, "text/html; charset=utf-8", body)
                return
            if plain.startswith("/download/"):
                path = release_asset(plain)
                if path:
                    self.send_file(path)
                    return
        self.simple(404, "application/json; charset=utf-8",
                    b'{"message":"Not Found","status":"404"}')

    # --- The writing part of the REST API (--token, --publish-dir) ----------------------

    def json_reply(self, status, value):
        self.simple(status, "application/json; charset=utf-8", json.dumps(value, indent=2).encode())

    def write_api(self, plain):
        """Answers a write request; False when the path is none of the API's."""
        upload = re.fullmatch(r"/uploads/repos/([^/]+/[^/]+)/releases/(\d+)/assets", plain)
        m = re.fullmatch(r"/repos/([^/]+/[^/]+)/releases(?:/(assets/)?(\d+))?", plain)
        if not upload and not m:
            return False
        if not self.has_token():
            self.read_body()
            self.json_reply(401, {"message": "Bad credentials", "status": "401"})
            return True
        if upload:
            self.upload_asset(upload.group(1), int(upload.group(2)))
        elif self.command == "POST" and not m.group(3):
            self.create_release(m.group(1))
        elif self.command == "PATCH" and m.group(3) and not m.group(2):
            self.update_release(int(m.group(3)))
        elif self.command == "DELETE" and m.group(2):
            self.delete_asset(int(m.group(3)))
        else:
            self.read_body()
            self.json_reply(404, {"message": "Not Found", "status": "404"})
        return True

    def created_release(self, number):
        for record in STATE.created:
            if record["id"] == number:
                return record
        return None

    def body_json(self):
        try:
            value = json.loads(self.read_body() or b"{}")
        except ValueError:
            value = None
        return value if isinstance(value, dict) else None

    def create_release(self, repo):
        body = self.body_json()
        tag = body.get("tag_name") if body else None
        if not isinstance(tag, str) or not tag:
            self.json_reply(422, {"message": "Validation Failed",
                                  "errors": [{"resource": "Release", "code": "missing_field", "field": "tag_name"}]})
            return
        with STATE.publish_lock:
            taken = any(r["tag"] == tag for r in STATE.created) or \
                any(str(r.get("tag", "")) == tag for r in STATE.listed) or \
                (STATE.args.release_dir and STATE.args.tag == tag)
            if not taken:
                number = STATE.next_id = STATE.next_id + 1
                now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
                folder = os.path.join(STATE.args.publish_dir, "release-%d" % number)
                os.makedirs(folder, exist_ok=True)
                record = {"id": number, "repo": repo, "tag": tag, "name": str(body.get("name") or tag),
                          "notes": str(body.get("body") or ""), "draft": bool(body.get("draft")),
                          "prerelease": bool(body.get("prerelease")), "created_at": now,
                          "published_at": None if body.get("draft") else now, "assets": [], "dir": folder}
                STATE.created.insert(0, record)
        if taken:
            self.json_reply(422, {"message": "Validation Failed",
                                  "errors": [{"resource": "Release", "code": "already_exists", "field": "tag_name"}]})
            return
        self.json_reply(201, created_object(record))

    def update_release(self, number):
        body = self.body_json() or {}
        record = self.created_release(number)
        if record is None:
            self.json_reply(404, {"message": "Not Found", "status": "404"})
            return
        with STATE.publish_lock:
            for field, key in (("name", "name"), ("body", "notes")):
                if isinstance(body.get(field), str):
                    record[key] = body[field]
            if "prerelease" in body:
                record["prerelease"] = bool(body["prerelease"])
            if "draft" in body:
                if record["draft"] and not body["draft"]:
                    record["published_at"] = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
                record["draft"] = bool(body["draft"])
        self.json_reply(200, created_object(record))

    def delete_asset(self, asset_id):
        self.read_body()
        with STATE.publish_lock:
            for record in STATE.created:
                for asset in record["assets"]:
                    if asset["id"] == asset_id:
                        record["assets"].remove(asset)
                        if asset.get("path") and os.path.exists(asset["path"]):
                            os.remove(asset["path"])
                        self.simple(204, "application/json; charset=utf-8", b"")
                        return
        self.json_reply(404, {"message": "Not Found", "status": "404"})

    def upload_asset(self, repo, number):
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
        name = (query.get("name") or [""])[0]
        length = int(self.headers.get("Content-Length") or 0)
        record = self.created_release(number)
        if record is None or not re.fullmatch(r"[A-Za-z0-9._-]+", name) or name in (".", ".."):
            self.read_body()
            self.json_reply(404 if record is None else 422, {"message": "Not Found" if record is None else "Bad name"})
            return
        with STATE.publish_lock:
            taken = any(a["name"] == name for a in record["assets"])
            STATE.uploads += 0 if taken else 1
            count = STATE.uploads
            asset = {"id": STATE.next_id + 1, "name": name, "state": "starter", "size": 0,
                     "content_type": self.headers.get("Content-Type", "application/octet-stream")}
            if not taken:
                STATE.next_id += 1
                record["assets"].append(asset)
        if taken:
            self.read_body()
            self.json_reply(422, {"message": "Validation Failed",
                                  "errors": [{"resource": "ReleaseAsset", "code": "already_exists", "field": "name"}]})
            return
        if STATE.args.drop_upload and count == STATE.args.drop_upload:
            self.rfile.read(length // 2)
            self.abort()
            return
        path = os.path.join(record["dir"], name)
        digest = hashlib.sha256()
        received = 0
        with open(path + ".part", "wb") as f:
            while received < length:
                piece = self.rfile.read(min(1 << 20, length - received))
                if not piece:
                    break
                f.write(piece)
                digest.update(piece)
                received += len(piece)
        if received < length:
            os.remove(path + ".part")
            self.abort()
            return
        os.replace(path + ".part", path)
        with STATE.publish_lock:
            asset.update({"state": "uploaded", "size": received, "digest": "sha256:" + digest.hexdigest(), "path": path})
        self.json_reply(201, asset_object(asset, record["created_at"],
                                          "/download/%s/" % urllib.parse.quote(record["tag"], safe="")))

    def range_start(self):
        """N of a "Range: bytes=N-" (or "bytes=N-M") header, or None."""
        m = re.fullmatch(r"\s*bytes=(\d+)-\d*\s*", self.headers.get("Range", ""))
        return int(m.group(1)) if m else None

    def simple(self, status, content_type, body):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)
        self.log_sent(status, 0 if self.command == "HEAD" else len(body))

    def send_file(self, path):
        with open(path, "rb") as f:
            size = os.fstat(f.fileno()).st_size
            start = self.range_start()
            if start is not None and start >= size:
                self.send_response(416)
                self.send_header("Content-Range", "bytes */%d" % size)
                self.send_header("Content-Length", "0")
                self.send_header("Connection", "close")
                self.end_headers()
                self.log_sent(416, 0)
                return
            self.send_response(200 if start is None else 206)
            self.send_header("Content-Type", "application/octet-stream")
            if start is not None:
                self.send_header("Content-Range", "bytes %d-%d/%d" % (start, size - 1, size))
            self.send_header("Content-Length", str(size - (start or 0)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.flush()
            sent = 0
            if self.command != "HEAD":
                sent = self.send_file_body(f, start or 0, size)
            self.log_sent(200 if start is None else 206, sent)

    def send_file_body(self, f, offset, size):
        """Sends the file from offset to its end, paced by --rate; returns the bytes sent."""
        rate = STATE.args.rate
        step = max(65536, int(rate) // 50) if rate else size - offset
        began = time.monotonic()
        sent = 0
        try:
            while offset + sent < size:
                n = self.connection.sendfile(f, offset + sent, min(step, size - offset - sent))
                if n == 0:
                    break
                sent += n
                if rate:
                    ahead = sent / rate - (time.monotonic() - began)
                    if ahead > 0:
                        time.sleep(ahead)
        except (BrokenPipeError, ConnectionResetError):
            pass
        return sent

    def scripted(self, r):
        if r.get("hangup"):
            self.abort()
            return
        if r.get("delay"):
            time.sleep(float(r["delay"]))

        if "body_file" in r:
            with open(substitute(r["body_file"]), "rb") as f:
                body = f.read()
        elif "body_size" in r:
            fill = substitute(str(r.get("fill", "x"))).encode() or b"x"
            n = int(r["body_size"])
            body = (fill * (n // len(fill) + 1))[:n]
        else:
            body = substitute(str(r.get("body", ""))).encode()

        status = int(r.get("status", 302 if "redirect" in r else 200))
        headers = {k: substitute(str(v)) for k, v in (r.get("headers") or {}).items()}
        start = self.range_start() if r.get("ranges") else None
        if start is not None:
            start += int(r.get("range_shift", 0))
            total = len(body)
            if start >= total:
                status = 416
                headers.setdefault("Content-Range", "bytes */%d" % total)
                body = b""
            else:
                status = 206
                headers.setdefault("Content-Range", "bytes %d-%d/%d" % (start, total - 1, total))
                body = body[start:]
        self.send_response(status)
        if "redirect" in r:
            target = substitute(str(r["redirect"]))
            if target.startswith("/"):
                target = STATE.base + target
            headers.setdefault("Location", target)
        for k, v in headers.items():
            self.send_header(k, v)
        chunked = bool(r.get("chunked"))
        endless = bool(r.get("endless"))
        length = r.get("length", not endless)
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        elif length is True:
            self.send_header("Content-Length", str(len(body)))
        elif length is not False:
            self.send_header("Content-Length", str(int(length)))
        self.send_header("Connection", "close")
        self.end_headers()
        if self.command == "HEAD":
            self.log_sent(status, 0)
            return

        step = max(1, int(r.get("chunk_size", 65536)))
        pause = float(r.get("chunk_delay", 0))
        if endless:
            fill = substitute(str(r.get("fill", "x"))).encode() or b"x"
            self.send_endless((fill * (step // len(fill) + 1))[:step], chunked, pause, status)
            return
        stop = r.get("break_after")
        limit = len(body) if stop is None else min(len(body), int(stop))
        sent = 0
        try:
            while sent < limit:
                sent += self.send_piece(body[sent:min(sent + step, limit)], chunked, pause)
            if stop is not None:
                if r.get("stall"):
                    time.sleep(float(r["stall"]))
                self.abort()
                self.log_sent(status, sent)
                return
            if chunked:
                self.wfile.write(b"0\r\n\r\n")
        except (BrokenPipeError, ConnectionResetError):
            pass
        self.log_sent(status, sent)

    def send_piece(self, piece, chunked, pause):
        """Sends one piece of a body (as a chunk when chunked), then pauses; returns its length."""
        if chunked:
            self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
        else:
            self.wfile.write(piece)
        self.wfile.flush()
        if pause:
            time.sleep(pause)
        return len(piece)

    def send_endless(self, piece, chunked, pause, status):
        """Sends `piece` again and again until the client goes away."""
        sent = 0
        try:
            while True:
                sent += self.send_piece(piece, chunked, pause)
        except (BrokenPipeError, ConnectionResetError):
            pass
        self.log_sent(status, sent)

    def abort(self):
        # A reset rather than an orderly close, as a dropped connection looks.
        try:
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                       b"\x01\x00\x00\x00\x00\x00\x00\x00")
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.close_connection = True


def main():
    global STATE
    p = argparse.ArgumentParser(description="Local release host on 127.0.0.1.")
    p.add_argument("--port-file", required=True)
    p.add_argument("--lifetime", type=float, default=120.0)
    p.add_argument("--release-dir")
    p.add_argument("--tag")
    p.add_argument("--notes", default="")
    p.add_argument("--releases")
    p.add_argument("--script")
    p.add_argument("--log")
    p.add_argument("--sent-log")
    p.add_argument("--rate", type=float, default=0.0)
    p.add_argument("--tls-cert")
    p.add_argument("--tls-key")
    p.add_argument("--token")
    p.add_argument("--token-file")
    p.add_argument("--publish-dir")
    p.add_argument("--drop-upload", type=int, default=0)
    args = p.parse_args()
    if args.release_dir and args.tag is None:
        p.error("--release-dir needs --tag")
    if bool(args.tls_cert) != bool(args.tls_key):
        p.error("--tls-cert and --tls-key go together")
    if (args.token or args.token_file) and not args.publish_dir:
        p.error("--token and --token-file need --publish-dir")

    STATE = State(args)
    if args.token_file:
        with open(args.token_file, encoding="utf-8") as f:
            STATE.token = f.readline().strip() or None
    elif args.token:
        STATE.token = args.token
    if args.releases:
        with open(args.releases, encoding="utf-8") as f:
            STATE.listed = [r for r in json.load(f) if isinstance(r, dict)]
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    STATE.port = server.server_address[1]
    if args.tls_cert:
        # The handshake happens in each request's own thread, on its first
        # read, so a client that never finishes it holds up no other.
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls_cert, args.tls_key)
        server.socket = context.wrap_socket(server.socket, server_side=True,
                                            do_handshake_on_connect=False)

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())

    worker = threading.Thread(target=server.serve_forever, daemon=True)
    worker.start()

    tmp = "%s.%d.tmp" % (args.port_file, os.getpid())
    with open(tmp, "w") as f:
        f.write(str(STATE.port))
    os.replace(tmp, args.port_file)

    stop.wait(args.lifetime)
    # Replies still in progress are cut off: the sockets close with the process.
    sys.stdout.flush()
    os._exit(0)


if __name__ == "__main__":
    main()
