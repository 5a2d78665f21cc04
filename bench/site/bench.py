#!/usr/bin/env python3
"""The site benchmarks (run through bench/site/run.sh, inside a private network
namespace). Every figure is printed with its reference measured in this run:

1. start-up, from exec to the first answer on :8080 with the whole catalogue,
   against curl --http2 --parallel downloading the same 1155 URLs (target
   <= 1.5x); the server's peak resident memory at its first answer (< 64 MB);
2. "/" with wrk (10 s each) at 1, 32 and 256 connections against nginx
   serving the same page bytes from a file with sendfile (>= 1.0x), p99 at 256
   connections (<= 2x nginx's), "/" with gzip against nginx's gzip_static of
   the same gzip bytes (>= 1.0x), server and nginx on the same cores
   ($QV_BENCH_SERVE_CPUS, wrk on $QV_BENCH_LOAD_CPUS); the bytes per visit in
   each coding; and the rate at 32 connections against the Go oracle's
   rendering rate of the same templates and data (--repeat; >= 20x); no errors;
3. "/pagination" at 1, 8, 64 and 256 clients (wrk, 10 s time-out) against a
   reference client of ours measured in the same run (one thread, one libcurl
   multi handle, the same list + 20 details rounds back to back): p50 at 1
   client <= 1.2x the reference's; requests/s at 64 clients >= 4x that at 1;
   at 256 clients no request over 10 s and no error;
4. resident memory after 10,000 requests to "/" against that after the first
   100 (within 10%).

Every load is bounded in count or time; everything started here is stopped
here, by process id.
"""
import http.client
import json
import os
import pathlib
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
BIN = pathlib.Path(os.environ.get("QUORVANE_BUILD", ROOT / "build")) / "cmd" / "quorvane" / "quorvane"
MIRROR = ROOT.parent / "shared" / "tools" / "pokeapi-mirror" / "mirror.py"
ARCHIVE = ROOT.parent / "shared" / "pokeapi" / "catalogue.tar.gz"
TEMPLATES = ["layout/layout.gohtml", "partials/cards.gohtml",
             "views/PaginationPokemons.gohtml", "views/Pokemons.gohtml"]
STARTS = 3          # start-up runs of each kind
WRK_SECONDS = 10

results = []


def report(name, value, ref, ratio, target, ok):
    line = f"{name:<44} {value:>14}   ref {ref:>14}   ratio {ratio:7.2f}   target {target:<8} {'ok' if ok else 'MISSED'}"
    results.append(ok)
    print(line, flush=True)


def sh(*cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, **kw).stdout


def rss_kb(pid, key):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith(key + ":"):
            return int(line.split()[1])
    return 0


class Server:
    """The server in its own working directory, on the mirror."""

    def __init__(self, tmp, env):
        self.dir = tmp / "work"
        self.dir.mkdir(exist_ok=True)
        (self.dir / "config.toml").write_text(
            f'TemplateLocation = "{ROOT}"\nAPIHost = "{env["APIHOST"]}"\n')
        self.env = dict(os.environ, SSL_CERT_FILE=env["SSL_CERT_FILE"])
        self.proc = None

    def start(self, cpus=None):
        """Starts the server (on the cores `cpus` when given: its thread pool
        then has one thread for each); returns seconds from exec to its first
        answer."""
        out = open(self.dir / "stdout.log", "wb")
        err = open(self.dir / "stderr.log", "ab")
        cmd = [str(BIN)] if cpus is None else ["taskset", "-c", cpus, str(BIN)]
        t0 = time.monotonic()
        self.proc = subprocess.Popen(cmd, cwd=self.dir, env=self.env, stdout=out, stderr=err)
        deadline = t0 + 60
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                sys.exit(f"server ended with status {self.proc.returncode}; see {self.dir}/stderr.log")
            try:
                c = http.client.HTTPConnection("127.0.0.1", 8080, timeout=30)
                c.request("GET", "/")
                r = c.getresponse()
                r.read()
                c.close()
                return time.monotonic() - t0
            except OSError:
                time.sleep(0.002)
        sys.exit("server did not answer within 60 s")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None


def curl_config(path, urls):
    with open(path, "w") as f:
        for u in urls:
            f.write(f'url = "{u}"\noutput = "/dev/null"\n')


def curl_parallel(cfg, cafile, n):
    subprocess.run(["curl", "-s", "--no-progress-meter", "--cacert", cafile, "--http2", "--parallel",
                    "--parallel-max", str(n), "-K", cfg], check=True, timeout=120,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def wrk_errors(out):
    """Non-2xx/3xx answers and socket errors (time-outs included) in wrk's output."""
    errors = 0
    m = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if m:
        errors += int(m.group(1))
    m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    if m:
        errors += sum(int(x) for x in m.groups())
    return errors


def latency_of(out, pct):
    m = re.search(rf"^\s+{pct}%\s+([\d.]+)(us|ms|s)\s*$", out, re.M)
    return float(m.group(1)) * {"us": 1e-6, "ms": 1e-3, "s": 1.0}[m.group(2)] if m else None


def wrk_run(url, threads, conns, seconds=WRK_SECONDS, header=None, cpus=None, pids=None):
    """wrk's figures: requests/s, errors, p50 and p99 in seconds; with `pids`
    (a list of process ids), also the cycles those processes spent per
    request during the run (perf stat), else None."""
    cmd = ["wrk", "-t", str(threads), "-c", str(conns), "-d", f"{seconds}s", "--timeout", "30s", "--latency"]
    if header:
        cmd += ["-H", header]
    if cpus:
        cmd = ["taskset", "-c", cpus] + cmd
    counts = None
    if pids:
        counts = tempfile.NamedTemporaryFile("r", suffix=".perf")
        cmd = ["perf", "stat", "-x", ",", "-e", "cycles", "-o", counts.name, "-p",
               ",".join(map(str, pids)), "--"] + cmd
    out = sh(*cmd, url, timeout=seconds + 60)
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    per_request = None
    if counts:
        cycles = re.search(r"^(\d+),[^,]*,cycles", counts.read(), re.M)
        done = int(re.search(r"(\d+) requests in", out).group(1))
        per_request = int(cycles.group(1)) / done if cycles and done else None
    return rps, wrk_errors(out), latency_of(out, 50), latency_of(out, 99), per_request


def wrk(url, threads, conns, seconds=WRK_SECONDS):
    out = sh("wrk", "-t", str(threads), "-c", str(conns), "-d", f"{seconds}s", "--timeout", "30s",
             "--latency", url, timeout=seconds + 60)
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    errors = wrk_errors(out)
    m = re.search(r"^\s+50%\s+([\d.]+)(us|ms|s)\s*$", out, re.M)
    p50 = float(m.group(1)) * {"us": 1e-6, "ms": 1e-3, "s": 1.0}[m.group(2)] if m else None
    return rps, errors, p50


def get_many(n, conns, cafile=None):
    """n GETs of "/" over conns kept-alive connections (curl --parallel); the
    same concurrency for both memory readings, so that the second shows growth
    rather than more threads warming up."""
    cfg = tempfile.NamedTemporaryFile("w", suffix=".cfg", delete=False)
    curl_config(cfg.name, ["http://127.0.0.1:8080/"] * n)
    subprocess.run(["curl", "-s", "--no-progress-meter", "--parallel", "--parallel-max", str(conns),
                    "-K", cfg.name], check=True, timeout=600,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.unlink(cfg.name)


PAGINATION_CLIENTS = (1, 8, 64, 256)
PAGINATION_REF_SECONDS = 5


def _wrk_seconds(text):
    m = re.fullmatch(r"([\d.]+)(us|ms|s|m)", text)
    return float(m.group(1)) * {"us": 1e-6, "ms": 1e-3, "s": 1.0, "m": 60.0}[m.group(2)]


def wrk_pagination(conns, seconds=WRK_SECONDS):
    """wrk on "/pagination" with a 10 s time-out: requests/s, p50, p99 and the
    slowest request (seconds), and errors (time-outs included)."""
    out = sh("wrk", "-t", str(min(4, conns)), "-c", str(conns), "-d", f"{seconds}s", "--timeout", "10s",
             "--latency", "http://127.0.0.1:8080/pagination", timeout=seconds + 60)
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    lat = re.search(r"^\s+Latency\s+(\S+)\s+(\S+)\s+(\S+)", out, re.M)
    pct = {int(k): _wrk_seconds(v) for k, v in re.findall(r"^\s+(\d+)%\s+(\S+)\s*$", out, re.M)}
    errors = wrk_errors(out)
    return rps, pct.get(50), pct.get(99), _wrk_seconds(lat.group(3)), errors


def pagination_bench(first, ca):
    """ "/pagination" (a list page and its 20 details per request) under wrk at
    1 to 256 clients, beside the reference measured in this run: one thread,
    one libcurl multi handle, the same list + 20 details rounds back to back."""
    ref_bin = BIN.parents[2] / "bench" / "catalogue" / "pagination_ref"
    out = sh(str(ref_bin), first, str(PAGINATION_REF_SECONDS), timeout=PAGINATION_REF_SECONDS + 60,
             env=dict(os.environ, SSL_CERT_FILE=ca))
    ref = {k: float(v) for k, v in re.findall(r"(\w+)=([\d.]+)", out)}
    print(f"\"/pagination\" reference client (1 thread, 1 connection): p50 {ref['p50_ms']:.2f} ms, "
          f"{ref['rounds_per_s']:.1f} rounds/s, failures {ref['failures']:.0f}", flush=True)
    runs = {}
    for c in PAGINATION_CLIENTS:
        rps, p50, p99, worst, errors = wrk_pagination(c)
        runs[c] = (rps, p50, p99, worst, errors)
        print(f"  /pagination {c:>3} clients: {rps:8.1f} req/s  p50 {p50 * 1e3:8.2f} ms  "
              f"p99 {p99 * 1e3:8.2f} ms  max {worst:6.2f} s  errors {errors}", flush=True)
    p50 = runs[1][1] * 1e3
    report("\"/pagination\" p50, 1 client", f"{p50:.2f} ms", f"{ref['p50_ms']:.2f} ms", p50 / ref["p50_ms"],
           "<= 1.2", p50 / ref["p50_ms"] <= 1.2 and runs[1][4] == 0 and ref["failures"] == 0)
    scale = runs[64][0] / runs[1][0]
    report("\"/pagination\" req/s, 64 clients vs 1", f"{runs[64][0]:.0f}/s", f"{runs[1][0]:.0f}/s", scale,
           ">= 4", scale >= 4 and runs[64][4] == 0)
    worst, errors = runs[256][3], runs[256][4]
    report("\"/pagination\" slowest of 256 clients", f"{worst:.2f} s", "10 s", worst / 10, "< 1",
           worst < 10 and errors == 0)
    if errors:
        print(f"  errors at 256 clients: {errors}")


# The cores of the "/" comparison: the server and nginx on the same ones,
# wrk on others, so both servers meet the same load on the same cores.
SERVE_CPUS = os.environ.get("QV_BENCH_SERVE_CPUS", "0-3")
# Alternating nginx / server rounds per figure (the medians count).
HOME_ROUNDS = int(os.environ.get("HOME_ROUNDS", "3"))
# QV_BENCH_CYCLES=1: also the CPU cycles per request of each side (perf stat
# on its processes), a figure that other loads on the machine move far less
# than requests/s.
CYCLES = bool(os.environ.get("QV_BENCH_CYCLES"))
# QV_BENCH_SYSCALLS=1: also, at 1 connection, the system calls (by name) and
# user-mode instructions per request of each side, counted by perf stat in a
# round of its own.
SYSCALLS = bool(os.environ.get("QV_BENCH_SYSCALLS"))
HOME_SECONDS = 5
# QV_BENCH_HOME_CONNS=1,32: only these identity figures and no gzip one, for
# quick turns.
HOME_CONNS = os.environ.get("QV_BENCH_HOME_CONNS")
LOAD_CPUS = os.environ.get("QV_BENCH_LOAD_CPUS", "4-7")


def syscall_profile(url, pids, header=None):
    """Per request of a 1-connection wrk round on `url`: the system calls of
    the processes `pids` by name, their sum, and their user-mode
    instructions (perf stat)."""
    counts = tempfile.NamedTemporaryFile("r", suffix=".perf")
    cmd = ["perf", "stat", "-x", ",", "-e", "instructions:u", "-e", "syscalls:sys_enter_*", "-o", counts.name,
           "-p", ",".join(map(str, pids)), "--", "taskset", "-c", LOAD_CPUS, "wrk", "-t", "1", "-c", "1", "-d",
           f"{HOME_SECONDS}s", "--timeout", "30s"]
    if header:
        cmd += ["-H", header]
    out = sh(*cmd, url, timeout=HOME_SECONDS + 120)
    done = int(re.search(r"(\d+) requests in", out).group(1))
    calls, instructions = {}, 0
    for value, event in re.findall(r"^(\d+),[^,]*,([\w:]+)", counts.read(), re.M):
        if event == "instructions:u":
            instructions = int(value)
        elif int(value):
            calls[event.removeprefix("syscalls:sys_enter_")] = int(value) / done
    return calls, instructions / done


def cpu_count(cpu_list):
    n = 0
    for part in cpu_list.split(","):
        lo, _, hi = part.partition("-")
        n += int(hi or lo) - int(lo) + 1
    return n


def fetch(path, accept=None):
    """(raw bytes on the wire, headers, body) of one GET on :8080."""
    c = http.client.HTTPConnection("127.0.0.1", 8080, timeout=30)
    h = {"Accept-Encoding": accept} if accept else {}
    c.request("GET", path, headers=h)
    r = c.getresponse()
    body = r.read()
    head = f"HTTP/1.1 {r.status} {r.reason}\r\n" + "".join(f"{k}: {v}\r\n" for k, v in r.getheaders()) + "\r\n"
    c.close()
    return len(head) + len(body), {k.lower(): v for k, v in r.getheaders()}, body


def wait_for_forms():
    """Waits until "/" is served in brotli, the last of the kept page's forms
    to be made (off the request path, after start-up): until then the
    compressors' working memory and CPU time are part of what is measured."""
    deadline = time.monotonic() + 60
    while fetch("/", "br")[1].get("content-encoding") != "br":
        if time.monotonic() > deadline:
            sys.exit("the brotli form of \"/\" never came")
        time.sleep(0.1)


def start_nginx(tmp, page, gz, started):
    """nginx with as many workers as $QV_BENCH_SERVE_CPUS has cores, pinned
    to them, serving `page` on 127.0.0.1:8081 (sendfile) and its gzip form
    `gz` on 8082 (gzip_static), with an access-log line per request; records
    its pid in `started["nginx"]`, and returns the number of workers."""
    www = tmp / "www"
    www.mkdir()
    (www / "index.html").write_bytes(page)
    (www / "index.html.gz").write_bytes(gz)
    (tmp / "nginx").mkdir()
    workers = cpu_count(SERVE_CPUS)
    (tmp / "nginx.conf").write_text(f"""
worker_processes {workers};
pid {tmp}/nginx/nginx.pid;
error_log {tmp}/nginx/error.log warn;
events {{ worker_connections 4096; }}
http {{
  # One access-log line per request, as the server writes one.
  access_log {tmp}/nginx/access.log;
  client_body_temp_path {tmp}/nginx; proxy_temp_path {tmp}/nginx; fastcgi_temp_path {tmp}/nginx;
  uwsgi_temp_path {tmp}/nginx; scgi_temp_path {tmp}/nginx;
  keepalive_requests 1000000;
  default_type "text/html; charset=utf-8";
  sendfile on;
  tcp_nopush on;
  etag on;
  server {{ listen 127.0.0.1:8081; root {www}; location = / {{ try_files /index.html =404; }} }}
  server {{ listen 127.0.0.1:8082; root {www}; gzip_static on; gzip_vary on;
           location = / {{ try_files /index.html =404; }} }}
}}
""")
    # Pinned before it forks its workers, which inherit the cores.
    subprocess.run(["taskset", "-c", SERVE_CPUS, "nginx", "-p", str(tmp / "nginx"), "-c", str(tmp / "nginx.conf"),
                    "-g", "daemon on;"], check=True)
    for _ in range(50):
        if (tmp / "nginx" / "nginx.pid").exists():
            break
        time.sleep(0.1)
    started["nginx"] = int((tmp / "nginx" / "nginx.pid").read_text())
    return workers


def bench_home(tmp, server, started):
    """"/" uncompressed at 1, 32 and 256 connections against nginx serving
    the same bytes from a file with sendfile, "/" with gzip against nginx's
    gzip_static of the same gzip bytes, p99 at 256 connections, and the bytes
    per visit in each coding. Records nginx's pid in `started`; returns the
    page and the requests/s at 32 connections. The server runs pinned during
    these runs and unpinned again after them."""
    # The server again, on the cores it shares with nginx.
    server.stop()
    server.start(cpus=SERVE_CPUS)
    wait_for_forms()
    _, _, page = fetch("/")
    _, gh, gz = fetch("/", "gzip")
    assert gh.get("content-encoding") == "gzip"
    workers = start_nginx(tmp, page, gz, started)
    print(f"\"/\" page: {len(page)} bytes; server and nginx ({workers} workers) on cores {SERVE_CPUS}, "
          f"wrk on {LOAD_CPUS}", flush=True)

    def compare(ref_url, conns, header=None):
        """Alternating rounds of nginx and the server: the median of each
        side's requests/s and p99, and the errors of all rounds."""
        threads = min(conns, cpu_count(LOAD_CPUS))
        ref, srv = [], []
        nginx_pids = server_pids = None
        if CYCLES:
            nginx_pids = [int(p) for p in sh("pgrep", "-P", str(started["nginx"])).split()]
            server_pids = [server.proc.pid]
        for _ in range(HOME_ROUNDS):
            ref.append(wrk_run(ref_url, threads, conns, HOME_SECONDS, header, LOAD_CPUS, nginx_pids))
            srv.append(wrk_run("http://127.0.0.1:8080/", threads, conns, HOME_SECONDS, header, LOAD_CPUS,
                               server_pids))
        med = lambda runs, i: statistics.median(r[i] for r in runs)
        if CYCLES:
            s_c, n_c = med(srv, 4), med(ref, 4)
            print(f"  cycles per request at {conns} conn{', ' + header if header else ''}: server "
                  f"{s_c / 1e6:.3f} M, nginx {n_c / 1e6:.3f} M ({s_c / n_c:.2f}x)", flush=True)
        return ((med(srv, 0), sum(r[1] for r in srv), med(srv, 3)),
                (med(ref, 0), sum(r[1] for r in ref), med(ref, 3)))

    if SYSCALLS:
        nginx_pids = [int(p) for p in sh("pgrep", "-P", str(started["nginx"])).split()]
        for name, url, pids in (("server", "http://127.0.0.1:8080/", [server.proc.pid]),
                                ("nginx", "http://127.0.0.1:8081/", nginx_pids)):
            calls, instructions = syscall_profile(url, pids)
            named = ", ".join(f"{k} {v:.2f}" for k, v in sorted(calls.items(), key=lambda kv: -kv[1]) if v >= 0.01)
            print(f"  per request at 1 conn, {name}: {sum(calls.values()):.2f} system calls ({named}); "
                  f"{instructions / 1e3:.1f} K user instructions", flush=True)
    rps32 = None
    for conns in [int(c) for c in HOME_CONNS.split(",")] if HOME_CONNS else (1, 32, 256):
        (s_rps, s_err, s_p99), (n_rps, n_err, n_p99) = compare("http://127.0.0.1:8081/", conns)
        ok = s_err == 0 and n_err == 0
        report(f"\"/\" identity req/s, {conns} conn vs nginx sendfile", f"{s_rps:.0f}/s", f"{n_rps:.0f}/s",
               s_rps / n_rps, ">= 1.0", ok and s_rps >= n_rps)
        if conns == 256:
            report("\"/\" identity p99 at 256 conn vs nginx", f"{s_p99 * 1e3:.1f} ms", f"{n_p99 * 1e3:.1f} ms",
                   s_p99 / n_p99, "<= 2.0", s_p99 <= 2 * n_p99)
        if conns == 32:
            rps32 = s_rps
        if s_err or n_err:
            print(f"  errors: server {s_err}, nginx {n_err}")
    if not HOME_CONNS:
        (s_rps, s_err, _), (n_rps, n_err, _) = compare("http://127.0.0.1:8082/", 32, "Accept-Encoding: gzip")
        report("\"/\" gzip req/s, 32 conn vs nginx gzip_static", f"{s_rps:.0f}/s", f"{n_rps:.0f}/s",
               s_rps / n_rps, ">= 1.0", s_err == 0 and n_err == 0 and s_rps >= n_rps)
    # Bytes per visit: the whole answer (head and body) in each coding.
    raw, _, _ = fetch("/")
    for accept, name in ((None, "identity"), ("gzip", "gzip"), ("br", "br")):
        size, h, body = fetch("/", accept)
        print(f"  bytes per visit of \"/\", {name:<8}: {size:>8}  ({size / raw:.3f} of identity; body {len(body)}, "
              f"Content-Encoding {h.get('content-encoding', '-')})", flush=True)
    # The server as the other figures expect it: on every core again.
    server.stop()
    server.start()
    return page, rps32


def start_mirror(tmp):
    """The API mirror on port 8443 with its files below `tmp`: its folder and
    the settings it prints (APIHOST, SSL_CERT_FILE). Stop it with
    `MIRROR stop --dir <folder>`."""
    mirror_dir = tmp / "mirror"
    env = {}
    for part in sh(sys.executable, str(MIRROR), "start", "--port", "8443", "--dir", str(mirror_dir)).split():
        if "=" in part:
            k, v = part.split("=", 1)
            env[k] = v
    return mirror_dir, env


def stop_all(server, started, mirror_dir):
    """Stops what a run started: the server, nginx (when `started` holds its
    pid) and the mirror in `mirror_dir`."""
    server.stop()
    if "nginx" in started:
        try:
            os.kill(started["nginx"], signal.SIGTERM)
        except ProcessLookupError:
            pass
    subprocess.run([sys.executable, str(MIRROR), "stop", "--dir", str(mirror_dir)])


def main():
    if not BIN.exists():
        sys.exit(f"binary not built: {BIN}")
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="qv-bench-site-"))
    os.chmod(tmp, 0o755)  # nginx's workers (nobody, when run as root) read below it
    mirror_dir, env = start_mirror(tmp)
    server = Server(tmp, env)
    started = {}
    try:
        ca, host = env["SSL_CERT_FILE"], env["APIHOST"]
        whole = f"https://{host}/api/v2/pokemon/?offset=0&limit=1154"
        first = f"https://{host}/api/v2/pokemon?offset=0&limit=20"
        list_json = json.loads(sh("curl", "-s", "--cacert", ca, whole))
        urls = [whole] + [r["url"] for r in list_json["results"]]
        curl_config(tmp / "whole.cfg", urls)
        first_json = json.loads(sh("curl", "-s", "--cacert", ca, first))
        curl_config(tmp / "first.cfg", [first] + [r["url"] for r in first_json["results"]])
        print(f"mirror at {host}; whole catalogue {len(urls) - 1} details; server {BIN}", flush=True)
        print("machine: %d cores, load average %.1f %.1f %.1f" % ((os.cpu_count(),) + os.getloadavg()),
              flush=True)

        if os.environ.get("QV_BENCH_PAGINATION_ONLY"):
            # Only the "/pagination" figures (section 3).
            server.start()
            pagination_bench(first, ca)
            return 0 if all(results) else 1

        if os.environ.get("QV_BENCH_HOME_ONLY"):
            # Only the "/" figures (section 2), for quick turns.
            server.start()
            bench_home(tmp, server, started)
            return 0 if all(results) else 1

        # 1. Start-up, alternating with the bare download.
        ref_t, srv_t, peaks = [], [], []
        for i in range(STARTS):
            t0 = time.monotonic()
            curl_parallel(tmp / "whole.cfg", ca, 1154)
            ref_t.append(time.monotonic() - t0)
            srv_t.append(server.start())
            peaks.append(rss_kb(server.proc.pid, "VmHWM"))
            if i + 1 < STARTS:
                server.stop()
        r, s = statistics.median(ref_t), statistics.median(srv_t)
        report("start-up to first answer (median of %d)" % STARTS, f"{s:.3f} s", f"{r:.3f} s", s / r,
               "<= 1.5", s / r <= 1.5)
        peak = max(peaks) / 1024
        report("peak RSS during start-up (max)", f"{peak:.1f} MB", "64 MB", peak / 64, "< 1", peak < 64)

        # 4. Memory: after the first 100 requests, then after 10,000 in all.
        pid = server.proc.pid
        wait_for_forms()
        get_many(100, 32)
        rss100 = rss_kb(pid, "VmRSS")
        get_many(9900, 32)
        rss10k = rss_kb(pid, "VmRSS")
        report("RSS after 10,000 \"/\" vs after 100", f"{rss10k / 1024:.1f} MB", f"{rss100 / 1024:.1f} MB",
               rss10k / rss100, "<= 1.10", rss10k <= rss100 * 1.10)

        # 2. "/" against nginx on the same bytes, same cores, and the oracle.
        page, srv_rps = bench_home(tmp, server, started)
        data = tmp / "page.json"
        with open(data, "w") as f:
            subprocess.run([sys.executable, str(ROOT / "bench/site/pagedata.py"), "--catalogue",
                            str(mirror_dir / "www"), "--limit", "1154", "--host", host, "--slash"],
                           stdout=f, check=True)
        files = [str(ROOT / "web/templates" / t) for t in TEMPLATES]
        o = subprocess.run([str(ROOT / "scripts/oracle.sh"), "--data", str(data), "--as", "pagedata",
                            "--exec", "views/Pokemons.gohtml", "--repeat", "50"] + files,
                           capture_output=True, check=True)
        ns = int(re.search(rb"ns/op: (\d+)", o.stderr).group(1))
        oracle_rate = 1e9 / ns
        same = "same bytes" if o.stdout == page else "bytes differ from the server's page"
        print(f"oracle: {ns / 1e6:.2f} ms per page ({same})", flush=True)
        report("\"/\" requests/s vs oracle renders/s", f"{srv_rps:.0f}/s", f"{oracle_rate:.1f}/s",
               srv_rps / oracle_rate, ">= 20", srv_rps / oracle_rate >= 20)

        # 3. "/pagination" at 1, 8, 64 and 256 clients vs the reference client.
        pagination_bench(first, ca)
    finally:
        stop_all(server, started, mirror_dir)
    print("all targets met" if all(results) else "some targets missed")
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main())
