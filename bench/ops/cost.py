#!/usr/bin/env python3
"""The cost per "/" request of two server builds, in paired rounds: CPU time
per request (perf stat's task-clock of the server process, user and kernel;
virtual machines often count no cycles) and requests/s,
at the same load on the same cores. The site is the black-box tests' small
catalogue (nine Pokémon) behind the fake API, so the page is small and any
fixed cost per request shows as much as it can.

    scripts/netns.sh /usr/bin/python3 bench/ops/cost.py OFF_BUILD ON_BUILD

    COST_ROUNDS   rounds (default 8); each runs both builds, in turn first
    COST_SECONDS  seconds of wrk per run (default 4)
    COST_CONNS    connections (default 4)
Servers on cores 0-3, wrk on 4-7. Prints each build's median CPU
microseconds per request and requests/s and the median of the per-round
ratios ON/OFF.
"""
import os
import pathlib
import re
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "blackbox" / "ops"))
from opskit import FakeAPI, OpsServer, port_open, wait_for, write_catalogue  # noqa: E402

ROUNDS = int(os.environ.get("COST_ROUNDS", "8"))
SECONDS = int(os.environ.get("COST_SECONDS", "4"))
CONNS = int(os.environ.get("COST_CONNS", "4"))


def run(build, tmp, api, n):
    os.environ["QUORVANE_BUILD"] = str(build)
    s = OpsServer(pathlib.Path(tmp) / f"run{n}", api.host, api.ca, admin="127.0.0.1:9180")
    s.start()
    subprocess.run(["taskset", "-pac", "0-3", str(s.proc.pid)], capture_output=True, check=True)
    s.wait_listening()
    counts = tempfile.NamedTemporaryFile("r", suffix=".perf")
    out = subprocess.run(["perf", "stat", "-x", ",", "-e", "task-clock", "-o", counts.name, "-p", str(s.proc.pid),
                          "--", "taskset", "-c", "4-7", "wrk", "-t", "2", "-c", str(CONNS), "-d", f"{SECONDS}s",
                          "http://127.0.0.1:8080/"], capture_output=True, text=True, timeout=SECONDS + 60).stdout
    done = int(re.search(r"(\d+) requests in", out).group(1))
    assert "Non-2xx" not in out and "Socket errors" not in out, out
    msec = float(re.search(r"^([\d.]+),[^,]*,task-clock", counts.read(), re.M).group(1))
    assert s.stop() == 0
    wait_for(lambda: not port_open(), 10, "port 8080 to close")
    return 1000 * msec / done, done / SECONDS


def main():
    off, on = (pathlib.Path(a).resolve() for a in sys.argv[1:3])
    with tempfile.TemporaryDirectory() as tmp:
        api = FakeAPI(write_catalogue(pathlib.Path(tmp) / "catalogue"))
        try:
            res = {"off": [], "on": []}
            for r in range(ROUNDS):
                order = [("off", off), ("on", on)] if r % 2 == 0 else [("on", on), ("off", off)]
                for name, build in order:
                    res[name].append(run(build, tmp, api, f"{r}{name}"))
                print(f"round {r + 1}: off {res['off'][-1][0]:.2f} us {res['off'][-1][1]:.0f}/s, "
                      f"on {res['on'][-1][0]:.2f} us {res['on'][-1][1]:.0f}/s", flush=True)
        finally:
            api.close()
    for name in ("off", "on"):
        c = statistics.median(x[0] for x in res[name])
        t = statistics.median(x[1] for x in res[name])
        print(f"{name:4} {c:8.2f} CPU us/request {t:10.0f} requests/s")
    cyc = statistics.median(b[0] / a[0] for a, b in zip(res["off"], res["on"]))
    thr = statistics.median(b[1] / a[1] for a, b in zip(res["off"], res["on"]))
    print(f"on/off: CPU per request {cyc:.3f}, requests/s {thr:.3f} (medians of the rounds' ratios)")


if __name__ == "__main__":
    main()
