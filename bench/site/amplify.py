#!/usr/bin/env python3
"""The amplification proof (run through bench/site/amplify.sh, inside a
private network namespace): 1,000 requests for the slug of the whole
catalogue (a list of 1154 entries: 1155 API requests each if served) are
sent and dropped at once, while one client measures ordinary "/pagination"
with wrk. Against the mirror on loopback, in the same run:

- API requests caused by the dropped requests (the mirror's access log, less
  the measuring client's 21 per page): at most 2,000;
- the ordinary "/pagination" p99 under the burst: within 3x its unloaded p99
  measured just before;
- the server's resident memory during the burst (VmRSS sampled every 20 ms
  from just before it until its requests have ended): under 150 MB. The
  peak since start (VmHWM) is printed before and after the burst: it holds
  the start-up fetch and the kept page's compressors.

Everything started here is stopped here, by process id; the burst is one
bounded round.
"""
import os
import pathlib
import socket
import sys
import tempfile
import threading
import time
import urllib.parse

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import bench  # noqa: E402  (the server wrapper, the mirror and the wrk helpers)

DROPPED = int(os.environ.get("AMPLIFY_REQUESTS", "1000"))  # AMPLIFY_TARGET: another request target
SECONDS = 10
results = []


def report(name, value, ref, ratio, target, ok):
    results.append(ok)
    print(f"{name:<52} {value:>12}  ref {ref:>12}  ratio {ratio:6.3f}  target {target:<6} "
          f"{'ok' if ok else 'MISSED'}", flush=True)


def log_lines(env):
    with open(env["MIRROR_LOG"]) as f:
        return sum(1 for _ in f)


def lists_since(env, mark):
    """Requests for the whole catalogue's list in the access log after line `mark`."""
    with open(env["MIRROR_LOG"]) as f:
        return sum(1 for i, line in enumerate(f) if i >= mark and "limit=1154" in line)


def send_and_drop(target, n):
    """Opens n connections, sends the request on each, then closes them all."""
    req = f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n".encode()
    socks = []
    t0 = time.monotonic()
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", 8080), timeout=10)
        s.sendall(req)
        socks.append(s)
    for s in socks:
        s.close()
    return time.monotonic() - t0, len(req) * n


def main():
    if not bench.BIN.exists():
        sys.exit(f"binary not built: {bench.BIN}")
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="qv-bench-amplify-"))
    os.chmod(tmp, 0o755)
    mirror_dir, env = bench.start_mirror(tmp)
    server = bench.Server(tmp, env)
    try:
        host = env["APIHOST"]
        slug = f"https://{host}/api/v2/pokemon/?offset=0&limit=1154"
        target = os.environ.get("AMPLIFY_TARGET") or "/pagination?slug=" + urllib.parse.quote(slug, safe="")
        server.start()
        print(f"mirror at {host}; server {bench.BIN}; {DROPPED} dropped requests for {slug}", flush=True)
        print("machine: %d cores, load average %.1f %.1f %.1f" % ((os.cpu_count(),) + os.getloadavg()),
              flush=True)

        _, _, p99_0, _, errors_0 = bench.wrk_pagination(1, SECONDS)
        print(f"  unloaded /pagination, 1 client: p99 {p99_0 * 1e3:.1f} ms, errors {errors_0}", flush=True)

        hwm_before = bench.rss_kb(server.proc.pid, "VmHWM") / 1024
        mark = log_lines(env)
        loaded = {}
        samples, sampling = [], threading.Event()

        def sample():
            while not sampling.is_set():
                samples.append(bench.rss_kb(server.proc.pid, "VmRSS") / 1024)
                time.sleep(0.02)
        t = threading.Thread(target=lambda: loaded.update(zip(
            ("rps", "p50", "p99", "worst", "errors"), bench.wrk_pagination(1, SECONDS))))
        t.start()
        time.sleep(2)
        sampler = threading.Thread(target=sample)
        sampler.start()
        took, sent = send_and_drop(target, DROPPED)
        print(f"  sent and dropped {DROPPED} requests ({sent} bytes) in {took * 1e3:.0f} ms", flush=True)
        t.join()
        time.sleep(3)  # abandoned exchanges end; late lines reach the log
        sampling.set()
        sampler.join()
        made = log_lines(env) - mark
        lists = lists_since(env, mark)
        pages = loaded["rps"] * SECONDS
        by_dropped = made - round(pages) * 21
        hwm = bench.rss_kb(server.proc.pid, "VmHWM") / 1024
        rss = max(samples)
        print(f"  under the burst: /pagination p99 {loaded['p99'] * 1e3:.1f} ms, {pages:.0f} pages, errors "
              f"{loaded['errors']}; {made} API requests in all, {lists} of them for the list; peak RSS since start (VmHWM) {hwm_before:.1f} MB "
              f"before the burst, {hwm:.1f} MB after", flush=True)
        report("API requests caused by the dropped requests", f"{by_dropped}", "2000", by_dropped / 2000,
               "<= 1", by_dropped <= 2000)
        report("\"/pagination\" p99 under the burst vs unloaded", f"{loaded['p99'] * 1e3:.1f} ms",
               f"{p99_0 * 1e3:.1f} ms", loaded["p99"] / p99_0, "<= 3", loaded["p99"] <= 3 * p99_0
               and loaded["errors"] == 0)
        report("server RSS during the burst (most of the samples)", f"{rss:.1f} MB", "150 MB", rss / 150, "< 1",
               rss < 150)
    finally:
        bench.stop_all(server, {}, mirror_dir)
    print("all targets met" if all(results) else "some targets missed")
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main())
