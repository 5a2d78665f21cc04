"""The request pipeline through a real socket: routing, redirects, the access
log, colours and the recovery, against the engine's small test server."""
import os
import pathlib
import pty
import queue
import re
import select
import socket
import subprocess
import threading
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[3]
BUILD = pathlib.Path(os.environ.get("QUORVANE_BUILD", ROOT / "build"))
SERVER = BUILD / "tests" / "unit" / "web" / "web_testserver"

LINE = re.compile(
    r"^\[QUORVANE\] \d{4}/\d\d/\d\d - \d\d:\d\d:\d\d \| (?P<status>[ \d]{3}) \| "
    r"(?P<latency>.{13}) \| (?P<client>.{15}) \| (?P<method>.{7})  (?P<path>\".*\")$")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    """The test server with its output read line by line in the background."""

    def __init__(self, env=None, stdout=None, merge_stderr=False, host="127.0.0.1"):
        if not SERVER.exists():
            pytest.fail(f"test server not built: {SERVER}")
        self.port = free_port()
        self.lines = queue.Queue()
        self.err_lines = queue.Queue()
        full_env = dict(os.environ, WEB_TESTSERVER_THREADS="4")
        full_env.update(env or {})
        self.proc = subprocess.Popen(
            [str(SERVER), str(self.port), host],
            stdout=stdout if stdout is not None else subprocess.PIPE,
            stderr=subprocess.STDOUT if merge_stderr else subprocess.PIPE,
            env=full_env)
        if stdout is None:
            threading.Thread(target=self._pump, args=(self.proc.stdout, self.lines), daemon=True).start()
        if not merge_stderr:
            threading.Thread(target=self._pump, args=(self.proc.stderr, self.err_lines), daemon=True).start()
        deadline = time.time() + 10
        while time.time() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
                return
            except OSError:
                time.sleep(0.02)
        self.stop()
        pytest.fail("test server did not start")

    @staticmethod
    def _pump(stream, q):
        for raw in iter(stream.readline, b""):
            q.put(raw.decode("utf-8", "backslashreplace"))

    def line(self, timeout=3.0, q=None):
        try:
            return (q or self.lines).get(timeout=timeout)
        except queue.Empty:
            return None

    def drain(self, wait=0.2, q=None):
        time.sleep(wait)
        out = []
        q = q or self.lines
        while not q.empty():
            out.append(q.get())
        return out

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


@pytest.fixture
def server():
    s = Server()
    yield s
    s.stop()


def exchange(port, method, target, headers=(), host="127.0.0.1"):
    """Sends one request on a fresh connection; returns (status, headers, body)."""
    with socket.create_connection((host, port), timeout=5) as s:
        head = f"{method} {target} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
        head += "".join(f"{k}: {v}\r\n" for k, v in headers) + "\r\n"
        s.sendall(head.encode("latin-1"))
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    hdrs = {}
    for l in lines[1:]:
        k, _, v = l.partition(": ")
        hdrs[k.lower()] = v
    return status, hdrs, body


HTML = "text/html; charset=utf-8"

# method, target, extra headers, status, expected headers, body, logged path
# (None: no access-log line), logged method
CASES = [
    ("GET", "/pagination/?slug=abc", [], 301, {"location": "/pagination?slug=abc", "content-type": HTML},
     b'<a href="/pagination?slug=abc">Moved Permanently</a>.\n\n', None),
    ("GET", "/pagination?slug=abc", [], 200, {"content-type": "text/plain"}, b"slug=abc",
     '"/pagination?slug=abc"'),
    ("GET", "/form/send-pagination/", [], 301, {"location": "/form/send-pagination"},
     b'<a href="/form/send-pagination">Moved Permanently</a>.\n\n', None),
    ("GET", "/pagination/?slug=abc", [("X-Forwarded-Prefix", "/shop")], 301,
     {"location": "/shop/pagination?slug=abc"}, b'<a href="/shop/pagination?slug=abc">Moved Permanently</a>.\n\n',
     None),
    ("GET", "/pagination/?slug=abc", [("X-Forwarded-Prefix", "shop")], 301,
     {"location": "/pagination?slug=abc"}, None, None),
    ("GET", "/pagination/?slug=abc", [("X-Forwarded-Prefix", "/sh\\op")], 301,
     {"location": "/pagination?slug=abc"}, None, None),
    ("POST", "/", [("Content-Length", "0")], 404, {"content-type": "text/plain", "content-length": "18"},
     b"404 page not found", '"/"'),
    ("HEAD", "/pagination", [], 404, {"content-type": "text/plain"}, b"", '"/pagination"'),
    ("GET", "/Pagination", [], 404, {}, b"404 page not found", '"/Pagination"'),
    ("GET", "/x/../pagination", [], 404, {}, b"404 page not found", '"/x/../pagination"'),
    ("GET", "/pagin%61tion", [], 200, {}, b"slug=", '"/pagination"'),
    ("GET", "/form/send-pagination?url=https://h/a%20b?x=1%26y", [], 302,
     {"location": "/pagination/?slug=https%3A%2F%2Fh%2Fa+b%3Fx%3D1%26y", "content-type": HTML},
     b'<a href="/pagination/?slug=https%3A%2F%2Fh%2Fa+b%3Fx%3D1%26y">Found</a>.\n\n',
     '"/form/send-pagination?url=https://h/a%20b?x=1%26y"'),
    ("GET", "/form/send-pagination?url=a;b", [], 302, {"location": "/"}, b'<a href="/">Found</a>.\n\n',
     '"/form/send-pagination?url=a;b"'),
    ("GET", "/pagination?s=\"q\"", [], 200, {}, b"slug=", '"/pagination?s=\\"q\\""'),
]


@pytest.mark.parametrize("method,target,headers,status,want_headers,body,logged", CASES,
                         ids=[f"{c[0]} {c[1]} {c[2]}" for c in CASES])
def test_request_table(server, method, target, headers, status, want_headers, body, logged):
    got_status, got_headers, got_body = exchange(server.port, method, target, headers)
    assert got_status == status
    for k, v in want_headers.items():
        assert got_headers.get(k) == v, (k, got_headers)
    if body is not None:
        assert got_body == body
    lines = server.drain(0.3)
    if logged is None:
        assert lines == []
        return
    assert len(lines) == 1, lines
    m = LINE.match(lines[0].rstrip("\n"))
    assert m, lines[0]
    assert int(m["status"]) == status
    assert m["method"].rstrip() == method
    assert m["client"].strip() == "127.0.0.1"
    assert m["path"] == logged
    assert "\x1b[" not in lines[0]


def test_forwarded_for_is_ignored(server):
    exchange(server.port, "GET", "/", [("X-Forwarded-For", "10.1.2.3"), ("X-Real-IP", "10.9.9.9")])
    line = server.line()
    m = LINE.match(line.rstrip("\n"))
    assert m and m["client"] == "      127.0.0.1", line


def test_client_address_on_every_local_address():
    s = Server(host="")
    try:
        exchange(s.port, "GET", "/")
        v4 = s.line()
        try:
            exchange(s.port, "GET", "/", host="::1")
        except OSError:
            v6 = None
        else:
            v6 = s.line()
    finally:
        s.stop()
    # An IPv4 peer of the dual-stack socket is written dotted.
    assert LINE.match(v4.rstrip("\n"))["client"] == "      127.0.0.1", v4
    if v6 is None:
        pytest.skip("no IPv6 on loopback")
    assert LINE.match(v6.rstrip("\n"))["client"] == "            ::1", v6


def test_semicolon_query_warning(server):
    exchange(server.port, "GET", "/pagination?a=1;b=2")
    err = server.drain(0.3, server.err_lines)
    assert len(err) == 1 and "semicolon" in err[0], err
    assert re.match(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ", err[0])


def run_on_pty(env):
    """Runs the server with stdout on a pseudo-terminal; returns one log line."""
    master, slave = pty.openpty()
    s = Server(env=env, stdout=slave)
    os.close(slave)
    try:
        exchange(s.port, "GET", "/")
        exchange(s.port, "POST", "/", [("Content-Length", "0")])
        data = b""
        deadline = time.time() + 5
        while data.count(b"\n") < 2 and time.time() < deadline:
            r, _, _ = select.select([master], [], [], 0.2)
            if r:
                data += os.read(master, 4096)
        return data.decode("utf-8").replace("\r\n", "\n").splitlines()
    finally:
        s.stop()
        os.close(master)


def test_colour_on_a_terminal():
    lines = run_on_pty({"TERM": "xterm"})
    assert len(lines) == 2, lines
    assert "|\x1b[97;42m 200 \x1b[0m| " in lines[0]
    assert "|\x1b[97;44m GET     \x1b[0m \"/\"" in lines[0]
    assert "|\x1b[90;43m 404 \x1b[0m| " in lines[1]
    assert "|\x1b[97;46m POST    \x1b[0m \"/\"" in lines[1]


def test_no_colour_with_dumb_terminal():
    lines = run_on_pty({"TERM": "dumb"})
    assert len(lines) == 2, lines
    assert all("\x1b" not in l for l in lines)
    assert all(LINE.match(l) for l in lines), lines


def test_failing_handler_gets_500_and_failure_block():
    s = Server(merge_stderr=True)
    try:
        status, headers, body = exchange(s.port, "GET", "/fail")
        assert status == 500 and body == b"" and headers.get("content-length") == "0"
        status2, _, body2 = exchange(s.port, "GET", "/render-missing")
        assert status2 == 500 and body2 == b""
        # Later requests are served.
        assert exchange(s.port, "GET", "/")[0] == 200
        out = "".join(s.drain(0.5))
    finally:
        s.stop()
    block = re.search(r"\n\n\x1b\[31m\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[Recovery\] "
                      r"\d{4}/\d\d/\d\d - \d\d:\d\d:\d\d [^\n]*:\nhandler failed on purpose\n(.*?)\x1b\[0m\n",
                      out, re.S)
    assert block, out
    assert block.group(1).strip(), "call trace present"
    log = out.index('| GET      "/fail"')
    assert block.start() < log
    assert "| 500 |" in out[out.rfind("\n", 0, log):log]
    assert "\"nope\" is undefined" in out
    assert '| 500 |' in out[out.index('"/render-missing"') - 80:]


def test_client_closing_during_large_answer():
    s = Server()
    try:
        with socket.create_connection(("127.0.0.1", s.port), timeout=5) as c:
            c.sendall(b"GET /large HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic c2VjcmV0\r\n"
                      b"Cookie: session=secret\r\nX-Trace: 1\r\n\r\n")
            assert c.recv(4096).startswith(b"HTTP/1.1 200 OK")
            c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        line = s.line(10)
        err = "".join(s.drain(0.5, s.err_lines))
    finally:
        s.stop()
    assert line and LINE.match(line.rstrip("\n")), line
    assert "| 200 |" in line
    nxt = s.line(2)
    assert nxt and nxt.startswith("Error #01: "), nxt
    assert re.search(r"(broken pipe|connection reset by peer)", nxt, re.I)
    m = re.search(r"\n\n\x1b\[31m\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*?)\n(GET /large HTTP/1.1\r\n.*?\r\n\r\n)\x1b\[0m\n",
                  err, re.S)
    assert m, repr(err)
    assert m.group(1) == nxt[len("Error #01: "):].rstrip("\n")
    assert m.group(2) == ("GET /large HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: *\r\n"
                          "Cookie: *\r\nX-Trace: 1\r\n\r\n")
    assert "secret" not in err
