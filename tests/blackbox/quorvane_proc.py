"""Helpers of the black-box tests: a minimal deployment, the system log's line
shape, and the server binary as a process (imported by the conftest files and
tests; a module of its own, since several conftest.py files share one name)."""
import os
import pathlib
import re
import resource
import signal
import socket
import subprocess
import time

import pytest

# Templates the server must find at start; small on purpose.
MIN_TEMPLATES = {
    "views/Pokemons.gohtml": '{{define "views/Pokemons.gohtml"}}home{{end}}',
    "views/PaginationPokemons.gohtml": '{{define "views/PaginationPokemons.gohtml"}}page{{end}}',
}
# Nothing listens on port 9 of loopback: the catalogue fetch fails at once.
DEAD_API_HOST = "127.0.0.1:9"


def toml_text(s: str) -> str:
    """A TOML basic string holding s."""
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


def write_site(root: pathlib.Path, *, key: str = "TemplateLocation",
               config_name: str = "config.toml", extra: str = "",
               site_name: str = "site", value: str = None) -> pathlib.Path:
    """Writes a template tree under root/site_name/web/templates and
    root/config_name setting `key` to it (APIHost: a dead loopback port).
    `value` replaces the key's TOML value (default: the tree's absolute path
    as a string). Returns the tree's directory."""
    site = root / site_name
    for rel, text in MIN_TEMPLATES.items():
        p = site / "web" / "templates" / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text(text)
    if value is None:
        value = toml_text(str(site))
    (root / config_name).write_text(
        f"{key} = {value}\nAPIHost = {toml_text(DEAD_API_HOST)}\n{extra}")
    return site


LOG_LINE = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)$")


def log_messages(text: str) -> list:
    """The messages of system-log lines; fails on a line of another shape."""
    out = []
    for line in text.splitlines():
        m = LOG_LINE.match(line)
        assert m, f"not a system-log line: {line!r}"
        out.append(m.group(1))
    return out


def wait_until(pred, timeout: float, what: str):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if pred():
            return
        time.sleep(0.02)
    pytest.fail(f"timed out after {timeout}s waiting for {what}")


def port_open(port: int = 8080, host: str = "127.0.0.1") -> bool:
    try:
        with socket.create_connection((host, port), timeout=0.5):
            return True
    except OSError:
        return False


def wrapped(quorvane_bin, workdir, shell_prefix):
    """An executable that runs the binary after the given shell commands."""
    w = workdir.parent / (workdir.name + "-wrapper.sh")
    w.write_text(f"#!/bin/sh\n{shell_prefix}\nexec {quorvane_bin}\n")
    w.chmod(0o755)
    return w


def rss_kb(pid: int) -> int:
    """The resident set of a process in KB (VmRSS)."""
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def caught_signals(pid: int) -> int:
    """The SigCgt mask of a process (0 when it cannot be read)."""
    try:
        for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
            if line.startswith("SigCgt:"):
                return int(line.split()[1], 16)
    except OSError:
        pass
    return 0


class ServerProcess:
    """The binary started in the current working directory, its output in files."""

    def __init__(self, binary, cwd):
        self.cwd = pathlib.Path(cwd)
        self.out_path = self.cwd.parent / (self.cwd.name + ".stdout")
        self.err_path = self.cwd.parent / (self.cwd.name + ".stderr")
        self._out = open(self.out_path, "wb")
        self._err = open(self.err_path, "wb")

        def child_setup():
            resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
            # The termination signals start at their default actions whoever
            # runs the tests: a shell without job control starts a background
            # command with SIGINT ignored, and exec keeps it ignored.
            for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGABRT):
                signal.signal(sig, signal.SIG_DFL)

        self.proc = subprocess.Popen([str(binary)], cwd=self.cwd, stdin=subprocess.DEVNULL,
                                     stdout=self._out, stderr=self._err, preexec_fn=child_setup)
        self.pid = self.proc.pid

    def subscribed(self) -> bool:
        """True once SIGINT, SIGTERM and SIGABRT all have handlers."""
        want = (1 << (signal.SIGINT - 1)) | (1 << (signal.SIGTERM - 1)) | (1 << (signal.SIGABRT - 1))
        return caught_signals(self.pid) & want == want

    def wait_serving(self, timeout: float = 20.0):
        wait_until(lambda: self.proc.poll() is not None or (port_open() and self.subscribed()),
                   timeout, "the server to listen and wait for signals")
        assert self.proc.poll() is None, f"server ended early: {self.stderr()!r}"

    def wait_subscribed(self, timeout: float = 20.0):
        wait_until(lambda: self.proc.poll() is not None or self.subscribed(), timeout,
                   "the signal subscription")
        assert self.proc.poll() is None, f"server ended early: {self.stderr()!r}"

    def send(self, sig):
        os.kill(self.pid, sig)

    def wait(self, timeout: float = 20.0) -> int:
        return self.proc.wait(timeout=timeout)

    def stdout(self) -> str:
        return self.out_path.read_text(errors="replace")

    def stderr(self) -> str:
        return self.err_path.read_text(errors="replace")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)
        self._out.close()
        self._err.close()
