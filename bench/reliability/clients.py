"""Load shapes for the server's reliability proofs, each bounded in count and
time, on loopback only. Run by run.sh and by the black-box tests (with short
time-outs passed in).

  clients.py idle    PID N [BATCH]  N keep-alive connections, one request
                                    each (BATCH in flight at once, default
                                    500), then idle: RSS before, with, after
  clients.py slow    N SECONDS      N clients sending their head a byte a
                                    second; reports when each was closed
  clients.py burst   N              N connections at once, then all closed;
                                    reports how long until "/" answers again
  clients.py keep    N SECONDS      N keep-alive connections after one
                                    request each; reports when each was closed
  clients.py probe   N              N sequential requests of "/": latency p99
  clients.py bodies  PID N MIB KIND N clients at once, each sending a body of
                                    MIB MiB: KIND get (GET "/" with that
                                    Content-Length) or form (a multipart body
                                    to the form route, its "url" field first);
                                    peak RSS and the statuses answered
  clients.py heads   PID N...       for each N in turn: N connections at once
                                    each sending a 0.9 MB head (900 fields)
                                    to "/", answered, closed: RSS before,
                                    with the heads, and 2 s after
  clients.py chunked PID N MIB      N clients at once each sending GET "/"
                                    with a chunked body of MIB MiB: RSS
                                    before, peak, and 2 s after

Results are printed as "key=value" lines.
"""
import collections
import os
import resource
import selectors
import socket
import sys
import threading
import time

# Thousands of sockets at once: lift the soft descriptor limit to the hard one.
resource.setrlimit(resource.RLIMIT_NOFILE, (resource.getrlimit(resource.RLIMIT_NOFILE)[1],) * 2)

ADDR = ("127.0.0.1", 8080)
REQUEST = b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"


def rss_kb(pid: int) -> int:
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def clients_with_peak(pid: int, n: int, target, join_timeout: float, settle: float = 0.0):
    """Runs `target` in n threads at once and samples the server's RSS every
    10 ms until they have ended and `settle` seconds more: (before, peak)."""
    before = rss_kb(pid)
    peak = [before]
    done = threading.Event()

    def watch():
        while not done.is_set():
            peak[0] = max(peak[0], rss_kb(pid))
            time.sleep(0.01)

    w = threading.Thread(target=watch)
    w.start()
    threads = [threading.Thread(target=target) for _ in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=join_timeout)
    time.sleep(settle)
    done.set()
    w.join()
    return before, peak[0]


def get_ok(timeout: float = 2.0) -> bool:
    try:
        with socket.create_connection(ADDR, timeout=timeout) as c:
            c.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
            return c.recv(64).startswith(b"HTTP/1.1 200 ")
    except OSError:
        return False


def read_answers(socks, deadline):
    """Reads one whole answer head from each socket (bodies are small)."""
    sel = selectors.DefaultSelector()
    for s in socks:
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ, b"")
    pending = len(socks)
    while pending and time.monotonic() < deadline:
        for key, _ in sel.select(timeout=0.5):
            data = key.fileobj.recv(65536)
            got = key.data + data
            if not data or b"\r\n\r\n" in got:
                sel.unregister(key.fileobj)
                pending -= 1
            else:
                sel.modify(key.fileobj, selectors.EVENT_READ, got)
    sel.close()
    return len(socks) - pending


def idle(pid: int, n: int, batch: int = 500):
    time.sleep(0.5)
    cold = rss_kb(pid)
    # Warm-up: a few connections open at once for every CPU, so that the
    # server's pool has grown to a thread per CPU (it grows while every
    # thread has a connection) and per-thread caches count as the level
    # before.
    warm = [socket.create_connection(ADDR, timeout=10) for _ in range(4 * (os.cpu_count() or 1))]
    for s in warm:
        s.sendall(REQUEST)
    read_answers(warm, time.monotonic() + 30)
    for s in warm:
        s.close()
    time.sleep(0.5)
    before = rss_kb(pid)
    socks = []
    for _ in range(n):
        s = socket.create_connection(ADDR, timeout=10)
        s.sendall(REQUEST)
        socks.append(s)
        if len(socks) % batch == 0:
            read_answers(socks[-batch:], time.monotonic() + 30)
    read_answers(socks[-(n % batch or batch):], time.monotonic() + 30)
    time.sleep(1.0)
    during = rss_kb(pid)
    for s in socks:
        s.close()
    time.sleep(2.0)
    after = rss_kb(pid)
    print(f"connections={n}")
    print(f"rss_cold_kb={cold}")
    print(f"rss_before_kb={before}")
    print(f"rss_idle_kb={during}")
    print(f"kb_per_idle_connection={(during - before) / n:.2f}")
    print(f"rss_after_kb={after}")
    print(f"rss_after_over_before={after / before:.3f}")


def watch_closes(socks, limit: float, tick=None) -> list:
    """Seconds from now at which the server closed each socket (within
    `limit`); tick(elapsed, open_socks) runs between waits."""
    t0 = time.monotonic()
    sel = selectors.DefaultSelector()
    for s in socks:
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ)
    closed = {}
    while len(closed) < len(socks) and time.monotonic() - t0 < limit:
        if tick:
            tick(time.monotonic() - t0, [s for s in socks if s not in closed])
        for key, _ in sel.select(timeout=0.1):
            try:
                data = key.fileobj.recv(4096)
            except OSError:
                data = b""
            if not data:
                closed[key.fileobj] = time.monotonic() - t0
                sel.unregister(key.fileobj)
    sel.close()
    for s in socks:
        s.close()
    return sorted(closed.values())


def print_closes(n: int, times: list):
    print(f"clients={n}")
    print(f"closed={len(times)}")
    if times:
        print(f"first_closed_s={times[0]:.2f}")
        print(f"last_closed_s={times[-1]:.2f}")


def slow(n: int, limit: float):
    socks = [socket.create_connection(ADDR, timeout=10) for _ in range(n)]
    sent = 0

    def one_byte_a_second(elapsed, open_socks):
        nonlocal sent
        if elapsed >= sent and sent < len(REQUEST):
            for s in open_socks:
                try:
                    s.send(REQUEST[sent:sent + 1])
                except OSError:
                    pass
            sent += 1

    print_closes(n, watch_closes(socks, limit, one_byte_a_second))


def burst(n: int):
    socks = []
    for _ in range(n):
        try:
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex(ADDR)
            socks.append(s)
        except OSError:
            break
    time.sleep(1.0)
    for s in socks:
        s.close()
    t0 = time.monotonic()
    while not get_ok(0.5) and time.monotonic() - t0 < 10:
        time.sleep(0.02)
    print(f"clients={len(socks)}")
    print(f"answers_again_after_s={time.monotonic() - t0:.3f}")


def keep(n: int, limit: float):
    socks = []
    for _ in range(n):
        s = socket.create_connection(ADDR, timeout=10)
        s.sendall(REQUEST)
        socks.append(s)
    read_answers(socks, time.monotonic() + 30)
    print_closes(n, watch_closes(socks, limit))


def probe(n: int):
    lat = []
    for _ in range(n):
        t = time.monotonic()
        ok = get_ok(5.0)
        lat.append(time.monotonic() - t if ok else 5.0)
        time.sleep(0.01)
    lat.sort()
    print(f"requests={n}")
    print(f"p50_ms={lat[len(lat) // 2] * 1000:.2f}")
    print(f"p99_ms={lat[min(len(lat) - 1, int(len(lat) * 0.99))] * 1000:.2f}")


def bodies(pid: int, n: int, mib: int, kind: str):
    size = mib << 20
    if kind == "get":
        head = f"GET / HTTP/1.1\r\nHost: localhost\r\nContent-Length: {size}\r\n\r\n".encode()
        body = memoryview(b"a" * size)
    else:
        opening = (b"--XB\r\nContent-Disposition: form-data; name=\"url\"\r\n\r\nU\r\n"
                   b"--XB\r\nContent-Disposition: form-data; name=\"f\"; filename=\"f.bin\"\r\n\r\n")
        closing = b"\r\n--XB--\r\n"
        body = memoryview(opening + b"a" * (size - len(opening) - len(closing)) + closing)
        head = (f"GET /form/send-pagination HTTP/1.1\r\nHost: localhost\r\n"
                f"Content-Type: multipart/form-data; boundary=XB\r\nContent-Length: {size}\r\n\r\n").encode()
    statuses = collections.Counter()
    lock = threading.Lock()
    start = threading.Barrier(n)

    def one():
        status = "none"
        try:
            with socket.create_connection(ADDR, timeout=60) as c:
                start.wait(timeout=60)
                c.sendall(head)
                try:
                    c.sendall(body)
                except OSError:
                    pass  # answered and closed before the whole body was read
                got = b""
                while b"\r\n" not in got:
                    b = c.recv(4096)
                    if not b:
                        break
                    got += b
                if got.startswith(b"HTTP/1.1 "):
                    status = got[9:12].decode()
        except OSError as e:
            status = type(e).__name__
        with lock:
            statuses[status] += 1

    t0 = time.monotonic()
    rss_before, peak = clients_with_peak(pid, n, one, join_timeout=120)
    print(f"clients={n}")
    print(f"mib_each={mib}")
    print(f"seconds={time.monotonic() - t0:.1f}")
    print(f"rss_before_kb={rss_before}")
    print(f"peak_rss_kb={peak}")
    with open(f"/proc/{pid}/status") as f:
        hwm = [line.split()[1] for line in f if line.startswith("VmHWM:")]
    print(f"vmhwm_kb={hwm[0] if hwm else 0}")
    print(f"statuses={','.join(f'{k}:{v}' for k, v in sorted(statuses.items()))}")


def heads(pid: int, sizes):
    head = ("GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" +
            "".join(f"X-{i}: {'b' * 1000}\r\n" for i in range(900))).encode()
    for n in sizes:
        before = rss_kb(pid)
        socks = [socket.create_connection(ADDR, timeout=10) for _ in range(n)]
        for s in socks:
            s.sendall(head)  # all but the empty line that ends it
        time.sleep(0.5)
        held = rss_kb(pid)
        for s in socks:
            s.sendall(b"\r\n")
        for s in socks:
            try:
                while s.recv(1 << 20):
                    pass
            except OSError:
                pass
            s.close()
        time.sleep(2.0)
        after = rss_kb(pid)
        print(f"n{n}_before_kb={before} n{n}_with_kb={held} n{n}_after_kb={after} "
              f"n{n}_after_over_before={after / before:.3f}")


def chunked(pid: int, n: int, mib: int):
    piece = b"100000\r\n" + b"a" * (1 << 20) + b"\r\n"

    def one():
        try:
            with socket.create_connection(ADDR, timeout=30) as c:
                c.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n")
                for _ in range(mib):
                    c.sendall(piece)
                c.sendall(b"0\r\n\r\n")
                c.recv(64)
        except OSError:
            pass  # answered and closed before the whole body was read

    before, peak = clients_with_peak(pid, n, one, join_timeout=60, settle=2.0)
    after = rss_kb(pid)
    print(f"clients={n} mib_each={mib} rss_before_kb={before} peak_rss_kb={peak} rss_after_kb={after} "
          f"after_over_before={after / before:.3f}")


if __name__ == "__main__":
    kind = sys.argv[1]
    if kind == "idle":
        idle(int(sys.argv[2]), int(sys.argv[3]), *(int(a) for a in sys.argv[4:5]))
    elif kind == "slow":
        slow(int(sys.argv[2]), float(sys.argv[3]))
    elif kind == "keep":
        keep(int(sys.argv[2]), float(sys.argv[3]))
    elif kind == "probe":
        probe(int(sys.argv[2]))
    elif kind == "burst":
        burst(int(sys.argv[2]))
    elif kind == "heads":
        heads(int(sys.argv[2]), [int(a) for a in sys.argv[3:]])
    elif kind == "chunked":
        chunked(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]))
    elif kind == "bodies":
        bodies(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5])
    else:
        sys.exit(f"unknown load {kind}")
