"""Helpers of the operator's-side tests: the server with an AdminAddress in
a working directory of its own, the fake API of the site tests, and small
clients for the admin port and for systemd's notification socket."""
import http.client
import os
import pathlib
import re
import socket
import subprocess
import sys
import time

import pytest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "site"))
sys.path.insert(0, str(HERE.parent))
from sitekit import ALL, FIRST, WHOLE, FakeAPI, Site, build_dir, port_open, write_catalogue  # noqa: E402,F401

ADMIN_PORT = 9180
ADMIN = f"127.0.0.1:{ADMIN_PORT}"
TEMPLATES = {
    "views/Pokemons.gohtml":
        '{{define "views/Pokemons.gohtml"}}home VERSION{{range $n, $p := .Data.PokemonMap}} {{$n}}{{end}}{{end}}',
    "views/PaginationPokemons.gohtml":
        '{{define "views/PaginationPokemons.gohtml"}}page VERSION{{end}}',
}


def write_templates(location, version, broken=False):
    """The two page templates under location/web/templates, showing `version`;
    `broken`: the home page's file does not parse."""
    for rel, text in TEMPLATES.items():
        p = pathlib.Path(location) / "web" / "templates" / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text(text.replace("VERSION", version))
    if broken:
        (pathlib.Path(location) / "web" / "templates" / "views" / "Pokemons.gohtml").write_text(
            '{{define "views/Pokemons.gohtml"}}home {{if}}{{end}}')


def http_get(port, target, timeout=20):
    """(status, body) of one GET on loopback; redirects are not followed."""
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        c.request("GET", target)
        r = c.getresponse()
        return r.status, r.read().decode(errors="replace")
    finally:
        c.close()


def metric(text, series):
    """The value of one series of a /metrics body ("name{labels}"), or None."""
    for line in text.splitlines():
        if line.startswith(series + " "):
            return float(line.split(" ")[1])
    return None


def wait_for(pred, timeout, what):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        v = pred()
        if v:
            return v
        time.sleep(0.05)
    pytest.fail(f"timed out after {timeout}s waiting for {what}")


class OpsServer(Site):
    """The server binary in `workdir`, templates under workdir/site, the API at
    api_host, and AdminAddress `admin` (None: not set). Stopped and read as a
    Site is; started without waiting for the port."""

    def __init__(self, workdir, api_host, ca, admin=ADMIN, version="v1", env=None):
        self.dir = pathlib.Path(workdir)
        self.dir.mkdir(parents=True, exist_ok=True)
        self.site = self.dir / "site"
        write_templates(self.site, version)
        self.write_config(api_host, admin)
        self.env = dict(os.environ, SSL_CERT_FILE=str(ca), TERM="dumb")
        self.env.pop("NOTIFY_SOCKET", None)
        self.env.update(env or {})
        self.proc = None

    def write_config(self, api_host, admin=ADMIN):
        text = f'TemplateLocation = "{self.site}"\nAPIHost = "{api_host}"\n'
        if admin is not None:
            text += f'AdminAddress = "{admin}"\n'
        (self.dir / "config.toml").write_text(text)

    def start(self):
        binary = build_dir() / "cmd" / "quorvane" / "quorvane"
        if not binary.exists():
            pytest.fail(f"binary not built: {binary}")
        self.out = open(self.dir / "stdout.log", "wb")
        self.err = open(self.dir / "stderr.log", "wb")
        self.proc = subprocess.Popen([str(binary)], cwd=self.dir, env=self.env, stdin=subprocess.DEVNULL,
                                     stdout=self.out, stderr=self.err)
        return self

    def wait_listening(self, timeout=20):
        wait_for(lambda: self.proc.poll() is not None or port_open(), timeout, "port 8080")
        assert self.proc.poll() is None, f"server ended: {self.stderr()}"

    def admin(self, target):
        return http_get(ADMIN_PORT, target)

    def metrics(self):
        status, body = self.admin("/metrics")
        assert status == 200
        return body

    def wait_log(self, needle, timeout=20):
        wait_for(lambda: needle in self.stderr(), timeout, f"{needle!r} on the system log")

    def send(self, sig):
        self.proc.send_signal(sig)


class NotifySocket:
    """A datagram socket standing in for systemd's: NOTIFY_SOCKET for the server."""

    def __init__(self, directory):
        self.path = str(pathlib.Path(directory) / "notify.sock")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        self.sock.settimeout(20)

    def receive(self):
        return self.sock.recv(4096).decode()

    def close(self):
        self.sock.close()


def log_lines(text, pattern):
    return [l for l in text.splitlines() if re.search(pattern, l)]
