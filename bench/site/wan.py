#!/usr/bin/env python3
"""The API far away: the mirror in a network namespace of its own behind an
emulated link (vde_switch + wirefilter: a delay each way and a bandwidth),
the server and a reference Go client (bench/site/wanref: net/http defaults)
on this side of it. Run through bench/site/wan.sh (inside a private network
namespace). In the same run, over the same link:

1. start-up: the server from exec to its first answer (the whole catalogue)
   against the Go client's list + all 1154 details at once (target <= 0.8x);
2. "/pagination" p50 at 1 and 64 clients (wrk, 10 s rounds) against the Go
   client's rounds of a list + its 20 details, as many loops at once
   (target <= 0.9x); the bytes the mirror sent per page.

WAN_DELAY_MS (default 25, each way) and WAN_BANDWIDTH_MBIT (default 100)
set the link. Everything started here is stopped here, by process id.
"""
import os
import pathlib
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import bench  # noqa: E402  (the server wrapper and the wrk helpers)

ROOT = bench.ROOT
DELAY_MS = int(os.environ.get("WAN_DELAY_MS", "25"))
MBIT = int(os.environ.get("WAN_BANDWIDTH_MBIT", "100"))
STARTS = int(os.environ.get("WAN_STARTS", "3"))
SECONDS = int(os.environ.get("WAN_SECONDS", "10"))
NS = f"qvwan{os.getpid()}"
HOST_IP, API_IP = "10.79.0.1", "10.79.0.2"

results = []


def sh(*cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, **kw).stdout


def report(name, value, ref, ratio, target, ok):
    results.append(ok)
    print(f"{name:<44} {value:>12}  ref {ref:>12}  ratio {ratio:6.3f}  target {target:<6} "
          f"{'ok' if ok else 'MISSED'}", flush=True)


class Link:
    """This namespace (HOST_IP) and the mirror's (API_IP), joined through
    vde_switch and wirefilter: host bridge <- tap B <- wirefilter -> tap A ->
    the mirror's bridge -> veth -> the mirror's namespace."""

    def __init__(self, tmp):
        self.tmp, self.procs = tmp, []
        try:
            self._make(tmp)
        except BaseException:
            self.close()
            raise

    def _make(self, tmp):
        run = lambda *c: subprocess.run(c, check=True)
        run("ip", "netns", "add", NS)
        run("ip", "link", "add", "wanhost", "type", "bridge")
        run("ip", "addr", "add", f"{HOST_IP}/24", "dev", "wanhost")
        run("ip", "link", "add", "wanapi", "type", "bridge")
        run("ip", "link", "add", "wanveth", "type", "veth", "peer", "name", "eth0", "netns", NS)
        run("ip", "link", "set", "wanveth", "master", "wanapi")
        for tap, bridge in (("wantapa", "wanapi"), ("wantapb", "wanhost")):
            run("ip", "tuntap", "add", tap, "mode", "tap")
            run("ip", "link", "set", tap, "master", bridge)
        for dev in ("wanhost", "wanapi", "wanveth", "wantapa", "wantapb"):
            run("ip", "link", "set", dev, "up")
        run("ip", "-n", NS, "addr", "add", f"{API_IP}/24", "dev", "eth0")
        run("ip", "-n", NS, "link", "set", "eth0", "up")
        run("ip", "-n", NS, "link", "set", "lo", "up")
        sock = tmp / "vde"
        log = open(tmp / "vde.log", "w")
        # As a daemon: in the foreground it reads commands from its standard
        # input and ends at its end.
        pidfile = tmp / "vde.pid"
        subprocess.run(["vde_switch", "--daemon", "--hub", "--tap", "wantapa", "--sock", str(sock), "--pidfile",
                        str(pidfile)], stdin=subprocess.DEVNULL, stdout=log, stderr=log, check=True)
        for _ in range(100):
            if (sock / "ctl").exists() and pidfile.exists() and pidfile.read_text().strip():
                break
            time.sleep(0.05)
        self.switch = int(pidfile.read_text())
        # wirefilter wants a live standard input; a pipe that is never written.
        self.feed = subprocess.Popen(["sleep", "3600"], stdout=subprocess.PIPE)
        self.procs.append(self.feed)
        self.procs.append(subprocess.Popen(
            ["wirefilter", "-v", f"{sock}:tap://wantapb", "-d", str(DELAY_MS), "-b", str(MBIT * 125000)],
            stdin=self.feed.stdout, stdout=log, stderr=log))

    @staticmethod
    def rtt_ms(port):
        """The median time of a TCP connect to the mirror: one round trip."""
        times = []
        for _ in range(5):
            t0 = time.monotonic()
            with socket.create_connection((API_IP, port), timeout=5):
                times.append((time.monotonic() - t0) * 1e3)
        return statistics.median(times)

    def close(self):
        if getattr(self, "switch", None):
            try:
                os.kill(self.switch, signal.SIGTERM)
            except ProcessLookupError:
                pass
        for p in reversed(self.procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        for dev in ("wanhost", "wanapi", "wanveth", "wantapa", "wantapb"):
            subprocess.run(["ip", "link", "del", dev], capture_output=True)
        subprocess.run(["ip", "netns", "del", NS], capture_output=True)


def start_mirror(tmp):
    mirror_dir = tmp / "mirror"
    env = {}
    out = sh("ip", "netns", "exec", NS, sys.executable, str(bench.MIRROR), "start", "--port", "8443",
             "--host", API_IP, "--dir", str(mirror_dir))
    for part in out.split():
        if "=" in part:
            k, v = part.split("=", 1)
            env[k] = v
    return mirror_dir, env


def log_bytes(env):
    """The body bytes the mirror has sent so far, from its access log."""
    total = 0
    with open(env["MIRROR_LOG"]) as f:
        for line in f:
            last = line.rsplit(" ", 1)[-1]
            if last.strip().isdigit():
                total += int(last)
    return total


def main():
    for tool in ("vde_switch", "wirefilter", "wrk", "go"):
        if not shutil.which(tool):
            sys.exit(f"wan: {tool} not found (apt-get install vde-switch vde-wirefilter wrk golang-go)")
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="qv-bench-wan-"))
    os.chmod(tmp, 0o755)
    ref = tmp / "wanref"
    subprocess.run(["go", "build", "-o", str(ref), "."], cwd=ROOT / "bench/site/wanref", check=True,
                   env=dict(os.environ, GOFLAGS="-mod=mod", GOCACHE=str(tmp / "gocache")))
    link = Link(tmp)
    mirror_dir = None
    server = None
    try:
        mirror_dir, env = start_mirror(tmp)
        host = env["APIHOST"]
        for _ in range(100):  # nginx may take a moment to listen
            try:
                socket.create_connection((API_IP, 8443), timeout=2).close()
                break
            except OSError:
                time.sleep(0.1)
        whole = f"https://{host}/api/v2/pokemon/?offset=0&limit=1154"
        first = f"https://{host}/api/v2/pokemon?offset=0&limit=20"
        refenv = dict(os.environ, SSL_CERT_FILE=env["SSL_CERT_FILE"])
        for v in ("HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"):
            refenv.pop(v, None)
        print(f"link: {DELAY_MS} ms each way, {MBIT} Mbit/s (wirefilter); ping round trip "
              f"{link.rtt_ms(8443):.1f} ms (TCP connect); mirror at {host}; server {bench.BIN}", flush=True)
        print("machine: %d cores, load average %.1f %.1f %.1f" % ((os.cpu_count(),) + os.getloadavg()),
              flush=True)
        server = bench.Server(tmp, env)

        # 1. Start-up, alternating with the Go client.
        go_t, srv_t = [], []
        for i in range(STARTS):
            t, failed = sh(str(ref), "startup", whole, env=refenv).split()
            go_t.append(float(t))
            before = log_bytes(env)
            srv_t.append(server.start())
            sent = log_bytes(env) - before
            if i + 1 < STARTS:
                server.stop()
            print(f"  start-up run {i + 1}: Go {float(t):.3f} s ({failed} failed), server {srv_t[-1]:.3f} s, "
                  f"{sent} bytes from the mirror", flush=True)
        g, s = statistics.median(go_t), statistics.median(srv_t)
        report(f"start-up to first answer (median of {STARTS})", f"{s:.3f} s", f"{g:.3f} s", s / g, "<= 0.8",
               s / g <= 0.8)

        # 2. "/pagination" at 1 and 64 clients, each beside the Go client.
        for conns in (1, 64):
            n, p50, p99, failed = sh(str(ref), "pagination", first, str(conns), str(SECONDS),
                                     env=refenv).split()
            before = log_bytes(env)
            rps, sp50, sp99, worst, errors = bench.wrk_pagination(conns, SECONDS)
            sent = log_bytes(env) - before
            pages = rps * SECONDS
            print(f"  /pagination {conns:>2} clients: server {rps:7.1f} req/s p50 {sp50 * 1e3:7.1f} ms "
                  f"p99 {sp99 * 1e3:7.1f} ms errors {errors}, {sent / max(pages, 1):.0f} bytes from the mirror "
                  f"per page; Go {int(n) / SECONDS:7.1f} rounds/s p50 {float(p50) * 1e3:7.1f} ms "
                  f"p99 {float(p99) * 1e3:7.1f} ms failures {failed}", flush=True)
            report(f"\"/pagination\" p50, {conns} clients", f"{sp50 * 1e3:.1f} ms", f"{float(p50) * 1e3:.1f} ms",
                   sp50 / float(p50), "<= 0.9", sp50 / float(p50) <= 0.9 and errors == 0)
    finally:
        if server:
            server.stop()
        if mirror_dir:
            subprocess.run(["ip", "netns", "exec", NS, sys.executable, str(bench.MIRROR), "stop", "--dir",
                            str(mirror_dir)], capture_output=True)
        link.close()
        shutil.rmtree(tmp, ignore_errors=True)
    print("all targets met" if all(results) else "some targets missed")
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main())
