"""The process's life: start-up, the termination signals, the shutdown lines
and exit statuses, a second signal, a taken port, an inherited signal mask."""
import os
import pathlib
import re
import signal
import socket
import time

import pytest

from quorvane_proc import ServerProcess, log_messages, wait_until, wrapped

SHUTTING = "Shutting down server, because of received signal.."
CLOSING = "Gracefully closing server.."
EXITING = "Server exiting.."

FETCHING = re.compile(r"^Fetching the whole catalogue from https://127\.0\.0\.1:9/api/v2/pokemon/"
                      r"\?offset=0&limit=1154\.\.$")
LISTENING = re.compile(r"^Listening on :8080 with (\d+) Pokémon, \d+\.\d\d s after start$")


def after_start(text: str) -> list:
    """The system log's messages after the two start-up lines, which it checks."""
    msgs = log_messages(text)
    assert len(msgs) >= 2 and FETCHING.match(msgs[0]) and LISTENING.match(msgs[1]), msgs
    return msgs[2:]


SIGNALS = [signal.SIGINT, signal.SIGTERM, signal.SIGABRT]
SIG_IDS = [s.name for s in SIGNALS]


@pytest.mark.parametrize("sig", SIGNALS, ids=SIG_IDS)
def test_signal_shuts_down_gracefully(start_server, site_dir, sig):
    srv = start_server()
    srv.wait_serving()
    srv.send(sig)
    assert srv.wait() == 0, srv.stderr()
    # The API is unreachable here: the server holds no Pokémon.
    assert LISTENING.match(log_messages(srv.stderr())[1]).group(1) == "0"
    msgs = after_start(srv.stderr())
    assert msgs[0] == SHUTTING, msgs
    assert sorted(msgs[1:]) == sorted([CLOSING, EXITING]), msgs


def test_second_signal_during_shutdown(start_server, site_dir):
    srv = start_server()
    srv.wait_serving()
    # A request whose head is still arriving keeps the shutdown waiting.
    c = socket.create_connection(("127.0.0.1", 8080), timeout=5)
    c.sendall(b"GET /x HTTP/1.1\r\nHost: t\r\n")
    time.sleep(0.2)
    srv.send(signal.SIGTERM)
    time.sleep(0.3)
    assert srv.proc.poll() is None, "the shutdown did not wait for the busy request"
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGABRT):
        srv.send(sig)
    time.sleep(0.3)
    assert srv.proc.poll() is None, f"a second signal ended the process: {srv.stderr()!r}"
    c.sendall(b"\r\n")
    assert c.recv(4096).startswith(b"HTTP/1.1 ")
    c.close()
    assert srv.wait() == 0, srv.stderr()
    msgs = after_start(srv.stderr())
    assert msgs.count(SHUTTING) == 1 and msgs.count(EXITING) == 1, msgs


def occupy_8080():
    """A listening socket on port 8080 of every address (dual-stack if possible)."""
    # SO_REUSEADDR: earlier tests may leave connections of port 8080 in TIME_WAIT.
    try:
        s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        s.bind(("::", 8080))
    except OSError:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("0.0.0.0", 8080))
    s.listen(1)
    return s


def test_taken_port_is_a_fatal_line(start_server, site_dir):
    blocker = occupy_8080()
    try:
        srv = start_server()
        assert srv.wait() == 1, srv.stderr()
        msgs = log_messages(srv.stderr())
        assert FETCHING.match(msgs[0]), msgs
        assert msgs[1:] == ["listen tcp :8080: bind: address already in use"]
    finally:
        blocker.close()


def test_signals_blocked_by_the_parent_still_stop_it(start_server, site_dir):
    # Some supervisors start their children with these signals blocked.
    old = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM})
    try:
        srv = start_server()
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, old)
    srv.wait_serving()
    srv.send(signal.SIGTERM)
    assert srv.wait(timeout=15) == 0, srv.stderr()
    assert after_start(srv.stderr())[0] == SHUTTING


@pytest.mark.parametrize("sig", SIGNALS, ids=SIG_IDS)
def test_signal_during_startup_takes_default_action(start_server, workdir, sig):
    # A FIFO as config.toml holds start-up in the configuration read.
    os.mkfifo(workdir / "config.toml")
    srv = start_server()

    def opening_fifo():
        # The kernel's wait in the open of a FIFO that no writer has opened.
        try:
            return pathlib.Path(f"/proc/{srv.pid}/wchan").read_text() == "wait_for_partner"
        except OSError:
            return False

    wait_until(lambda: srv.proc.poll() is not None or opening_fifo(), 20, "the open of config.toml")
    assert srv.proc.poll() is None, srv.stderr()
    srv.send(sig)
    assert srv.wait() == -sig
    assert srv.stderr() == ""


def connection_inodes() -> set:
    """The socket inodes of TCP connections (any state but listening) of port 8080."""
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for row in f.read().splitlines()[1:]:
                col = row.split()
                if col[1].endswith(":1F90") and col[3] != "0A":
                    inodes.add(f"socket:[{col[9]}]")
    return inodes


def idle_state(pid: int, timeout: float = 10.0):
    """The thread count and the descriptors' kinds of a process, once it holds
    no connection of port 8080 (the probes' ones closed)."""
    state = None

    def idle():
        nonlocal state
        try:
            threads = len(os.listdir(f"/proc/{pid}/task"))
            kinds = [os.readlink(f"/proc/{pid}/fd/{fd}") for fd in os.listdir(f"/proc/{pid}/fd")]
        except FileNotFoundError:  # a descriptor closed while being listed
            return False
        state = (threads, kinds)
        return not connection_inodes() & set(kinds)

    wait_until(idle, timeout, "the server to close its connections")
    return state


def test_one_cpu_gives_one_server_thread(quorvane_bin, workdir, site_dir):
    # An idle server's threads and descriptors follow its affinity mask:
    # one event loop (epoll, eventfd, timerfd) for one CPU, and the
    # acceptor's.
    with ServerProcess(wrapped(quorvane_bin, workdir, "taskset -pc 0 $$ >/dev/null"), workdir) as srv:
        srv.wait_serving()
        # An answer: the acceptor's and the event loop's threads both run.
        with socket.create_connection(("127.0.0.1", 8080), timeout=10) as c:
            c.sendall(b"GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")
            assert c.recv(4096).startswith(b"HTTP/1.1 ")
        threads, kinds = idle_state(srv.pid)
        assert sum("eventpoll" in k for k in kinds) == 2, kinds
        # Two of them the log's writers, one per stream; one more while the
        # empty catalogue (the API is dead) is fetched again.
        assert threads <= 9, threads
        assert len(kinds) <= 19, kinds


def test_too_few_descriptors_is_a_fatal_line(quorvane_bin, workdir, site_dir):
    with ServerProcess(wrapped(quorvane_bin, workdir, "taskset -pc 0 $$ >/dev/null; ulimit -n 24"), workdir) as srv:
        assert srv.wait() == 1, srv.stderr()
        msgs = log_messages(srv.stderr())
        assert FETCHING.match(msgs[0]), msgs
        assert re.match(r"^listen tcp :8080: too few file descriptors to serve: \d+ file descriptors open "
                        r"of a limit of 24 \(ulimit -n\), 32 more needed$", msgs[1]), msgs
        assert len(msgs) == 2, msgs


def test_open_file_limit_is_raised_to_the_hard_limit(quorvane_bin, workdir, site_dir):
    # The HTTPS client's connections and the visitors' take descriptors: main
    # raises the soft limit to the hard one first thing, as Go's runtime does.
    with ServerProcess(wrapped(quorvane_bin, workdir, "ulimit -Sn 256"), workdir) as srv:
        srv.wait_serving()
        row = next(l for l in pathlib.Path(f"/proc/{srv.pid}/limits").read_text().splitlines()
                   if l.startswith("Max open files"))
        soft, hard = row.split()[3:5]
        assert hard != "256" and soft == hard, row
