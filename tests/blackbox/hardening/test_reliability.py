"""Quick versions of the reliability proofs (bench/reliability/run.sh holds
the long ones): memory of idle connections, slow clients, a burst under a low
descriptor limit, SIGTERM with requests in flight, and a short wrk run.
Each is bounded in count and time, on loopback only."""
import pathlib
import re
import shutil
import signal
import socket
import subprocess
import sys
import time

import pytest

from quorvane_proc import ServerProcess, log_messages, rss_kb, wrapped

ROOT = pathlib.Path(__file__).resolve().parents[3]
CLIENTS = ROOT / "bench" / "reliability" / "clients.py"


def run_clients(*args, timeout=120) -> dict:
    r = subprocess.run([sys.executable, str(CLIENTS), *map(str, args)], capture_output=True,
                       text=True, timeout=timeout)
    assert r.returncode == 0, r.stderr
    return dict(line.split("=", 1) for line in r.stdout.split())


def test_idle_connections_are_small_and_their_memory_returns(start_server, site_dir):
    srv = start_server()
    srv.wait_serving()
    got = run_clients("idle", srv.pid, 2000)
    assert float(got["kb_per_idle_connection"]) <= 4.0, got
    assert float(got["rss_after_over_before"]) <= 1.2, got
    assert srv.proc.poll() is None


def test_slow_clients_are_closed_at_the_read_timeout_while_others_are_served(start_server, site_dir):
    srv = start_server()
    srv.wait_serving()
    slow = subprocess.Popen([sys.executable, str(CLIENTS), "slow", "200", "20"],
                            stdout=subprocess.PIPE, text=True)
    time.sleep(2)
    t0 = time.monotonic()
    with socket.create_connection(("127.0.0.1", 8080), timeout=5) as c:
        c.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        assert c.recv(64).startswith(b"HTTP/1.1 200 ")
    assert time.monotonic() - t0 < 1.0
    out, _ = slow.communicate(timeout=60)
    got = dict(line.split("=", 1) for line in out.split())
    assert got["closed"] == "200", got
    # The server's 10 s run from the accept; a byte a second never completes a head.
    assert 9.0 <= float(got["first_closed_s"]) and float(got["last_closed_s"]) <= 12.0, got


def test_a_burst_under_a_low_descriptor_limit_leaves_it_serving(quorvane_bin, workdir, site_dir):
    with ServerProcess(wrapped(quorvane_bin, workdir, "ulimit -n 256"), workdir) as srv:
        srv.wait_serving()
        got = run_clients("burst", 1000)
        assert float(got["answers_again_after_s"]) < 1.0, got
        assert srv.proc.poll() is None


def test_it_starts_and_serves_under_64_descriptors(quorvane_bin, workdir, site_dir):
    with ServerProcess(wrapped(quorvane_bin, workdir, "ulimit -n 64"), workdir) as srv:
        srv.wait_serving()
        for _ in range(3):
            with socket.create_connection(("127.0.0.1", 8080), timeout=5) as c:
                c.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                assert c.recv(64).startswith(b"HTTP/1.1 200 ")
        assert srv.proc.poll() is None
        assert "fatal" not in srv.stderr()


def test_sigterm_with_requests_in_flight_answers_them_all(start_server, site_dir):
    srv = start_server()
    srv.wait_serving()
    socks = []
    for _ in range(50):
        c = socket.create_connection(("127.0.0.1", 8080), timeout=10)
        c.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n")
        socks.append(c)
    time.sleep(0.3)
    srv.send(signal.SIGTERM)
    time.sleep(0.3)
    assert srv.proc.poll() is None
    for c in socks:
        c.sendall(b"\r\n")
    for c in socks:
        answer = b""
        while chunk := c.recv(65536):
            answer += chunk
        head, _, body = answer.partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 200 ") and b"Connection: close" in head, answer[:200]
        length = int(re.search(rb"Content-Length: (\d+)", head).group(1))
        assert len(body) == length
        c.close()
    assert srv.wait() == 0, srv.stderr()
    msgs = log_messages(srv.stderr())[2:]
    assert msgs[0] == "Shutting down server, because of received signal.."
    assert sorted(msgs[1:]) == ["Gracefully closing server..", "Server exiting.."], msgs


@pytest.mark.skipif(shutil.which("wrk") is None, reason="wrk is not installed")
def test_short_wrk_run_has_no_errors(start_server, site_dir):
    srv = start_server()
    srv.wait_serving()
    wrk = subprocess.Popen(["wrk", "-t2", "-c64", "-d3s", "--latency", "http://127.0.0.1:8080/"],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    time.sleep(1)
    rss_1s = rss_kb(srv.pid)
    out, err = wrk.communicate(timeout=60)
    assert wrk.returncode == 0, err
    assert "Socket errors" not in out and "Non-2xx" not in out, out
    # Memory holds steady under the load.
    assert rss_kb(srv.pid) <= 1.1 * rss_1s, (rss_1s, rss_kb(srv.pid))
    assert srv.proc.poll() is None
