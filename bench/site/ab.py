#!/usr/bin/env python3
"""Server builds (or one build under other settings) against each other on
"/" without compression, each measured against nginx on the same page bytes
in the round next to it (run through bench/site/ab.sh, inside a private
network namespace).

    bench/site/ab.sh NAME=BUILD_DIR[:VAR=VALUE,...] ...

Each round runs, for every variant in turn, wrk on nginx and then wrk on that
variant, freshly started on the serving cores (so that where its threads land
varies from round to round as it does between runs). For each variant it
prints the median of its requests/s, the median of its ratios to the nginx
round next to it (the figure to read: slow drifts of the machine cancel),
and per request: wrk's CPU time ("wrk us"), the server's context switches,
and with AB_TCP=1 the TCP segments (both directions) and the receiver's
zero-window advertisements (nstat).

    AB_ROUNDS   rounds (default 6)
    AB_SECONDS  seconds per wrk run (default 4)
    AB_CONNS    connections (default 1; wrk threads: up to 4)

Cores as in bench.py: $QV_BENCH_SERVE_CPUS for the server and nginx,
$QV_BENCH_LOAD_CPUS for wrk. Everything started here is stopped here.
"""
import os
import pathlib
import re
import statistics
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import bench  # noqa: E402

ROUNDS = int(os.environ.get("AB_ROUNDS", "6"))
SECONDS = int(os.environ.get("AB_SECONDS", "4"))
CONNS = int(os.environ.get("AB_CONNS", "1"))
TCP = bool(os.environ.get("AB_TCP"))


def variants(args):
    """[(name, binary, extra environment)] from NAME=BUILD_DIR[:VAR=VALUE,...]."""
    out = []
    for arg in args:
        name, sep, rest = arg.partition("=")
        if not sep or not name:
            sys.exit(f"not NAME=BUILD_DIR[:VAR=VALUE,...]: {arg}")
        build, _, settings = rest.partition(":")
        binary = pathlib.Path(build).resolve() / "cmd" / "quorvane" / "quorvane"
        if not binary.exists():
            sys.exit(f"{name}: no binary at {binary}")
        extra = dict(kv.split("=", 1) for kv in settings.split(",") if kv)
        out.append((name, binary, extra))
    return out


def context_switches(pid):
    """Voluntary and involuntary context switches of all of `pid`'s threads."""
    n = 0
    for task in pathlib.Path(f"/proc/{pid}/task").iterdir():
        for line in open(task / "status"):
            if "ctxt_switches" in line:
                n += int(line.split()[1])
    return n


def tcp_counters():
    """Segments and zero-window advertisements since the last call (nstat)."""
    out = bench.sh("nstat")
    want = {"TcpOutSegs": 0, "TcpExtTCPWantZeroWindowAdv": 0}
    for line in out.splitlines():
        f = line.split()
        if len(f) >= 2 and f[0] in want:
            want[f[0]] = int(f[1])
    return want


def run(port, server_pid):
    """One wrk run on `port`: requests/s and, per request, wrk's CPU
    microseconds, the server's context switches (when `server_pid` is given)
    and the TCP counters (both directions)."""
    cmd = ["taskset", "-c", bench.LOAD_CPUS, "wrk", "-t", str(min(CONNS, 4)), "-c", str(CONNS), "-d",
           f"{SECONDS}s", "--timeout", "30s", f"http://127.0.0.1:{port}/"]
    switches = context_switches(server_pid) if server_pid else 0
    if TCP:
        tcp_counters()
    before = os.times()
    out = bench.sh(*cmd, timeout=SECONDS + 60)
    after = os.times()
    done = int(re.search(r"(\d+) requests in", out).group(1))
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    cpu = (after.children_user - before.children_user) + (after.children_system - before.children_system)
    per = {"wrk us": cpu / done * 1e6}
    if server_pid:
        per["switches"] = (context_switches(server_pid) - switches) / done
    if TCP:
        c = tcp_counters()
        per["segments"] = c["TcpOutSegs"] / done
        per["zero windows"] = c["TcpExtTCPWantZeroWindowAdv"] / done
    return rps, per


def main():
    chosen = variants(sys.argv[1:])
    if not chosen:
        sys.exit(__doc__)
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="qv-bench-ab-"))
    os.chmod(tmp, 0o755)  # nginx's workers read below it
    mirror_dir, env = bench.start_mirror(tmp)
    server = bench.Server(tmp, env)
    started = {}
    base_env = server.env
    try:
        bench.BIN = chosen[0][1]
        server.start(cpus=bench.SERVE_CPUS)
        bench.wait_for_forms()
        page = bench.fetch("/")[2]
        gz = bench.fetch("/", "gzip")[2]
        server.stop()
        workers = bench.start_nginx(tmp, page, gz, started)
        print(f"\"/\" page: {len(page)} bytes; servers and nginx ({workers} workers) on cores "
              f"{bench.SERVE_CPUS}, wrk on {bench.LOAD_CPUS}; {CONNS} connection(s), {ROUNDS} rounds of "
              f"{SECONDS} s", flush=True)
        runs = {name: [] for name, _, _ in chosen}
        nginx_runs = []
        for r in range(ROUNDS):
            line = []
            for name, binary, extra in chosen:
                n_rps, n_per = run(8081, None)
                nginx_runs.append((n_rps, n_per))
                bench.BIN = binary
                server.env = dict(base_env, **extra)
                server.start(cpus=bench.SERVE_CPUS)
                bench.wait_for_forms()  # the compressors run on the serving cores until then
                s_rps, s_per = run(8080, server.proc.pid)
                server.stop()
                runs[name].append((s_rps, s_rps / n_rps, s_per))
                line.append(f"nginx {n_rps:.0f} {name} {s_rps:.0f}")
            print(f"round {r + 1}: " + ", ".join(line), flush=True)
        med = statistics.median
        n_per = {k: med(p[k] for _, p in nginx_runs) for k in nginx_runs[0][1]}
        print(f"{'nginx':<12} {med(r for r, _ in nginx_runs):9.0f}/s" +
              "".join(f"  {k} {v:.2f}" for k, v in n_per.items()))
        for name, rs in runs.items():
            per = {k: med(p[k] for _, _, p in rs) for k in rs[0][2]}
            ratios = " ".join(f"{x:.2f}" for _, x, _ in rs)
            print(f"{name:<12} {med(r for r, _, _ in rs):9.0f}/s  vs nginx {med(x for _, x, _ in rs):5.3f} "
                  f"(rounds {ratios})" + "".join(f"  {k} {v:.2f}" for k, v in per.items()))
    finally:
        bench.stop_all(server, started, mirror_dir)
    return 0


if __name__ == "__main__":
    sys.exit(main())
