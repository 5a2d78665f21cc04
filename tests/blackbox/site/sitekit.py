"""Helpers of the site's end-to-end tests: a small catalogue of nine Pokémon in
three list pages for the fake API, and the built server on :8080 in a fresh
working directory pointed at it (tests run inside scripts/netns.sh)."""
import html
import http.client
import json
import os
import pathlib
import re
import signal
import subprocess
import sys
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[3]
sys.path.insert(0, str(ROOT / "tests" / "fakeapi"))
from fakeapi import FakeAPI  # noqa: E402

PAGES = [["abra", "bulbasaur", "charmander"],
         ["diglett", "eevee", "fearow"],
         ["gastly", "haunter", "ivysaur"]]
ALL = sorted(n for p in PAGES for n in p)
FIRST = "/api/v2/pokemon?offset=0&limit=20"
WHOLE = "/api/v2/pokemon/?offset=0&limit=1154"
# Page 2 is reached at a list URL with a slash, as the API also gives them.
PAGE_TARGETS = [FIRST, "/api/v2/pokemon?offset=3&limit=3", "/api/v2/pokemon/?offset=6&limit=3"]


def details(name, i):
    return {"name": name, "weight": 10 * i + 1, "height": i + 1,
            "moves": [{"move": {"name": f"move-{k}"}} for k in range(6)],
            "types": [{"type": {"name": "normal"}}],
            # Loopback, port 9: nothing answers, so a browser stays on the machine.
            "sprites": {"other": {"official-artwork": {"front_default": f"http://127.0.0.1:9/{name}.png"}}}}


def listing(names, nxt=None, prev=None):
    return {"count": len(ALL),
            "next": f"https://{{{{HOST}}}}{nxt}" if nxt else None,
            "previous": f"https://{{{{HOST}}}}{prev}" if prev else None,
            "results": [{"name": n, "url": f"https://{{{{HOST}}}}/details/{n}.json"} for n in names]}


def write_catalogue(d, extra_routes=None, extra_details=None):
    """The fixture folder for FakeAPI: lists, details and routes.json."""
    d = pathlib.Path(d)
    (d / "details").mkdir(parents=True, exist_ok=True)
    (d / "lists").mkdir(exist_ok=True)
    for i, n in enumerate(ALL):
        (d / "details" / f"{n}.json").write_text(json.dumps(details(n, i)))
    for n, obj in (extra_details or {}).items():
        (d / "details" / f"{n}.json").write_text(json.dumps(obj))
    pages = [listing(PAGES[0], nxt=PAGE_TARGETS[1]),
             listing(PAGES[1], nxt=PAGE_TARGETS[2], prev="/api/v2/pokemon?offset=0&limit=3"),
             listing(PAGES[2], prev=PAGE_TARGETS[1])]
    for i, p in enumerate(pages):
        (d / "lists" / f"page{i}.json").write_text(json.dumps(p))
    (d / "lists" / "whole.json").write_text(json.dumps(listing(ALL)))
    routes = {WHOLE: "lists/whole.json", FIRST: "lists/page0.json",
              "/api/v2/pokemon?offset=0&limit=3": "lists/page0.json",
              PAGE_TARGETS[1]: "lists/page1.json", PAGE_TARGETS[2]: "lists/page2.json"}
    routes.update(extra_routes or {})
    (d / "routes.json").write_text(json.dumps(routes))
    return d


def build_dir():
    return pathlib.Path(os.environ.get("QUORVANE_BUILD", ROOT / "build"))


class Site:
    """The server binary in its own working directory."""

    def __init__(self, workdir, api_host, ca, template_location=ROOT):
        self.dir = pathlib.Path(workdir)
        self.dir.mkdir(parents=True, exist_ok=True)
        (self.dir / "config.toml").write_text(
            f'TemplateLocation = "{template_location}"\nAPIHost = "{api_host}"\n')
        self.env = dict(os.environ, SSL_CERT_FILE=str(ca), TERM="dumb")
        self.proc = None

    def start(self, wait=20.0):
        binary = build_dir() / "cmd" / "quorvane" / "quorvane"
        if not binary.exists():
            pytest.fail(f"binary not built: {binary}")
        if port_open():
            pytest.fail("port 8080 is taken before the server started")
        self.out = open(self.dir / "stdout.log", "wb")
        self.err = open(self.dir / "stderr.log", "wb")
        self.proc = subprocess.Popen([str(binary)], cwd=self.dir, env=self.env,
                                     stdout=self.out, stderr=self.err)
        deadline = time.monotonic() + wait
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                pytest.fail(f"server ended with status {self.proc.returncode}: {self.stderr()}")
            if port_open():
                return self
            time.sleep(0.02)
        pytest.fail("server did not listen on :8080")

    def get(self, target, timeout=20):
        """(status, headers, body) of one GET; redirects are not followed."""
        c = http.client.HTTPConnection("127.0.0.1", 8080, timeout=timeout)
        try:
            c.request("GET", target)
            r = c.getresponse()
            return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read()
        finally:
            c.close()

    def stop(self, timeout=15):
        """SIGTERM, then the exit status."""
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.out.close()
        self.err.close()
        return self.proc.returncode

    def stdout(self):
        return (self.dir / "stdout.log").read_text(errors="replace")

    def stderr(self):
        return (self.dir / "stderr.log").read_text(errors="replace")


def port_open():
    try:
        c = http.client.HTTPConnection("127.0.0.1", 8080, timeout=1)
        c.connect()
        c.close()
        return True
    except OSError:
        return False


def names(body):
    """The Pokémon names on a page of the example templates, in page order."""
    return [html.unescape(n) for n in re.findall(r'<h2 class="name">(.*?)</h2>', body.decode())]
