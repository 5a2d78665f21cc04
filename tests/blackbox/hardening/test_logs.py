"""The logs never stop the server: a closed pipe on stdout or on stderr, a
pipe that nobody reads, and lines of 500 KB among short ones on a pipe.
Each case is bounded in requests and time, on loopback only."""
import os
import re
import signal
import socket
import subprocess
import threading
import time

from quorvane_proc import caught_signals, log_messages, port_open, wait_until

EXITING = "Server exiting.."
ACCESS = re.compile(r'^\[QUORVANE\] \d{4}/\d\d/\d\d - \d\d:\d\d:\d\d \| (\d{3}) \| +\S+ \| +127\.0\.0\.1 \| '
                    r'GET +"([^"]*)"$')


class Server:
    """The binary with its stdout and stderr on the given descriptors."""

    def __init__(self, binary, cwd, stdout, stderr):
        def child_setup():
            for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGABRT, signal.SIGPIPE):
                signal.signal(sig, signal.SIG_DFL)

        self.proc = subprocess.Popen([str(binary)], cwd=cwd, stdin=subprocess.DEVNULL, stdout=stdout,
                                     stderr=stderr, preexec_fn=child_setup)
        want = (1 << (signal.SIGINT - 1)) | (1 << (signal.SIGTERM - 1))
        wait_until(lambda: self.proc.poll() is not None or
                   (port_open() and caught_signals(self.proc.pid) & want == want), 20, "the server to serve")
        assert self.proc.poll() is None, f"server ended early with {self.proc.returncode}"

    def stop(self) -> int:
        self.proc.send_signal(signal.SIGTERM)
        return self.proc.wait(timeout=20)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)


def on_pipe(binary, site_dir, tmp_path, stream: str):
    """The server with `stream` ("stdout" or "stderr") on a new pipe and the
    other one in a file: (server, the pipe's read end, the file's path)."""
    r, w = os.pipe()
    path = tmp_path / ("stderr" if stream == "stdout" else "stdout")
    with open(path, "wb") as f:
        srv = Server(binary, site_dir.parent, *((w, f) if stream == "stdout" else (f, w)))
    os.close(w)
    return srv, r, path


def get(target: str, timeout: float = 5.0) -> int:
    """One GET on a connection of its own; the status, once the whole answer came."""
    with socket.create_connection(("127.0.0.1", 8080), timeout=timeout) as c:
        c.sendall(f"GET {target} HTTP/1.1\r\nHost: t\r\n\r\n".encode())
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = c.recv(65536)
            assert chunk, f"closed before the head of {target[:60]}"
            data += chunk
        head, body = data.split(b"\r\n\r\n", 1)
        m = re.search(rb"\r\ncontent-length: *(\d+)", head, re.I)
        want = int(m.group(1)) if m else 0
        while len(body) < want:
            chunk = c.recv(65536)
            assert chunk, "closed within the body"
            body += chunk
        return int(head.split(b" ", 2)[1])


def access_lines(data: bytes) -> list:
    """The lines of stdout after the start-up fetch's failure lines."""
    lines = data.decode().splitlines()
    first = next((i for i, x in enumerate(lines) if x.startswith("[QUORVANE] ")), len(lines))
    return lines[first:]


def read_all(fd: int, out: list):
    while True:
        chunk = os.read(fd, 1 << 16)
        if not chunk:
            return
        out.append(chunk)


def test_closed_stdout_is_counted_and_the_server_goes_on(quorvane_bin, site_dir, tmp_path):
    srv, r, err_path = on_pipe(quorvane_bin, site_dir, tmp_path, "stdout")
    os.close(r)  # the reader is gone before the first request
    try:
        # The pagination fetch fails (a dead API) and writes its failure to
        # stdout from the client's threads; the access lines follow.
        for target in ("/pagination", "/", "/pagination?slug=x", "/"):
            assert get(target) == 200
        assert srv.proc.poll() is None
        assert srv.stop() == 0
    finally:
        srv.kill()
    msgs = log_messages(err_path.read_text())
    assert "log: cannot write to standard output: broken pipe" in msgs, msgs
    assert msgs[-1] == EXITING or EXITING in msgs[-2:], msgs


def test_closed_stderr_still_stops_gracefully(quorvane_bin, site_dir, tmp_path):
    srv, r, out_path = on_pipe(quorvane_bin, site_dir, tmp_path, "stderr")
    os.close(r)
    try:
        assert get("/") == 200
        assert srv.stop() == 0  # the shutdown lines fail to write; the stop does not
    finally:
        srv.kill()
    lines = out_path.read_text().splitlines()
    assert [ACCESS.match(x).group(2) for x in lines if ACCESS.match(x)] == ["/"], lines


def test_unread_stdout_holds_back_log_lines_not_answers(quorvane_bin, site_dir, tmp_path):
    srv, r, err_path = on_pipe(quorvane_bin, site_dir, tmp_path, "stdout")
    reader = None
    try:
        # About 1 MB of access log, far past the pipe's 64 KiB and the
        # writer's buffer: every answer still comes at once.
        n = 500
        pad = "p" * 2000
        t0 = time.monotonic()
        for i in range(n):
            assert get(f"/?n={i}&{pad}", timeout=5) == 200
        assert get("/?last", timeout=2) == 200
        assert time.monotonic() - t0 < 30
        assert srv.proc.poll() is None
        # Now the reader comes back: every line arrives, whole. (Two requests
        # that end together may log in either order: each answer is sent
        # before its line.)
        chunks = []
        reader = threading.Thread(target=read_all, args=(r, chunks))
        reader.start()
        assert srv.stop() == 0
        reader.join(timeout=20)
        lines = access_lines(b"".join(chunks))
        targets = [ACCESS.match(x).group(2) for x in lines]
        assert sorted(targets) == sorted([f"/?n={i}&{pad}" for i in range(n)] + ["/?last"])
        assert "dropped" not in err_path.read_text()
    finally:
        srv.kill()
        if reader:
            reader.join(timeout=5)
        os.close(r)


def test_long_lines_stay_whole_among_short_ones_on_a_pipe(quorvane_bin, site_dir, tmp_path):
    srv, r, _ = on_pipe(quorvane_bin, site_dir, tmp_path, "stdout")
    chunks = []
    reader = threading.Thread(target=read_all, args=(r, chunks))
    reader.start()
    sent = []
    lock = threading.Lock()
    failures = []

    def client(name, count, length):
        for i in range(count):
            target = f"/?{name}={i}&" + "q" * length
            try:
                status = get(target, timeout=10)
            except OSError as e:
                failures.append(repr(e))
                return
            if status != 200:
                failures.append(status)
            with lock:
                sent.append(target)

    try:
        threads = [threading.Thread(target=client, args=(f"s{k}", 400, 10)) for k in range(6)]
        threads.append(threading.Thread(target=client, args=("long", 12, 500 * 1024)))
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=60)
        assert not failures, failures[:5]
        assert srv.stop() == 0
        reader.join(timeout=20)
        lines = access_lines(b"".join(chunks))
        broken = [x[:80] for x in lines if not ACCESS.match(x)]
        assert not broken, broken[:5]
        assert sorted(ACCESS.match(x).group(2) for x in lines) == sorted(sent)
    finally:
        srv.kill()
        reader.join(timeout=5)
        os.close(r)
