"""SIGHUP reloads the site: under load with no failed request and the new
pages right after the swap; a reload that fails leaves the old site serving
with one line that says why."""
import http.client
import re
import shutil
import signal
import subprocess
import threading
import time

import pytest

from opskit import ALL, FakeAPI, OpsServer, http_get, metric, wait_for, write_catalogue, write_templates


@pytest.fixture
def fixtures(tmp_path):
    return write_catalogue(tmp_path / "catalogue")


@pytest.fixture
def api(fixtures):
    a = FakeAPI(fixtures)
    yield a
    a.close()


@pytest.fixture
def server(api, tmp_path):
    s = OpsServer(tmp_path / "run", api.host, api.ca).start()
    s.wait_listening()
    wait_for(lambda: s.admin("/readyz")[0] == 200, 10, "ready")
    yield s
    s.stop()


class Load:
    """Clients on keep-alive connections, each asking for "/" and "/pagination"
    in turn until stopped, for at most `limit` seconds and `most` requests."""

    def __init__(self, clients=4, limit=20.0, most=4000):
        self.results = []  # (start time, path, status or error text, body)
        self.lock = threading.Lock()
        self.stop = threading.Event()
        self.threads = [threading.Thread(target=self.run, args=(limit, most)) for _ in range(clients)]
        for t in self.threads:
            t.start()

    def run(self, limit, most):
        end = time.monotonic() + limit
        conn = http.client.HTTPConnection("127.0.0.1", 8080, timeout=10)
        n = 0
        while not self.stop.is_set() and time.monotonic() < end and n < most:
            path = ("/", "/pagination")[n % 2]
            n += 1
            started = time.monotonic()
            try:
                conn.request("GET", path)
                r = conn.getresponse()
                result = (started, path, r.status, r.read().decode(errors="replace"))
            except (OSError, http.client.HTTPException) as e:
                result = (started, path, f"{type(e).__name__}: {e}", "")
                conn.close()
                conn = http.client.HTTPConnection("127.0.0.1", 8080, timeout=10)
            with self.lock:
                self.results.append(result)
        conn.close()

    def finish(self):
        self.stop.set()
        for t in self.threads:
            t.join(30)
        return self.results


def test_reload_under_load_swaps_the_site_without_a_failed_request(server):
    # wrk on "/" beside the clients that check each answer (4 s, then it ends).
    wrk = shutil.which("wrk")
    bench = subprocess.Popen([wrk, "-t2", "-c16", "-d4s", "http://127.0.0.1:8080/"], stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True) if wrk else None
    load = Load()
    try:
        time.sleep(1)
        write_templates(server.site, "v2")
        server.send(signal.SIGHUP)
        server.wait_log("Reloaded: 2 template files under")
        swapped = time.monotonic()
        time.sleep(1)
    finally:
        results = load.finish()
        report = bench.communicate(timeout=30)[0] if bench else ""
    assert server.proc.poll() is None
    if bench:
        assert bench.returncode == 0, report
        assert re.search(r"\d+ requests in", report), report
        assert "Socket errors" not in report and "Non-2xx" not in report, report
    failed = [r for r in results if r[2] != 200]
    assert not failed, failed[:5]
    assert any(r[3].startswith("home v1") for r in results)
    after = [r for r in results if r[0] > swapped]
    assert {r[1] for r in after} == {"/", "/pagination"}
    assert all(r[3] == ("home v2 " + " ".join(ALL) if r[1] == "/" else "page v2") for r in after), \
        {r[3][:20] for r in after}
    assert metric(server.metrics(), 'quorvane_reloads_total{outcome="ok"}') == 1
    assert f"Reloaded: 2 template files under {server.site}/web/templates, {len(ALL)} Pokémon" in server.stderr()
    assert server.stop() == 0


@pytest.mark.parametrize("fault, line", [
    ("template", "Reload failed, the old site serves on: template: Pokemons.gohtml:1: "),
    ("config", "Reload failed, the old site serves on: config file: While parsing config: (1, "),
    ("catalogue", "Reload failed, the old site serves on: the whole-catalogue fetch brought no Pokémon"),
])
def test_failed_reload_leaves_the_old_site_serving(server, fixtures, fault, line):
    write_templates(server.site, "v2")  # would be served, had the reload succeeded
    if fault == "template":
        write_templates(server.site, "v2", broken=True)
    elif fault == "config":
        (server.dir / "config.toml").write_text("TemplateLocation = = 1\n")
    else:
        (fixtures / "lists" / "whole.json").unlink()
    server.send(signal.SIGHUP)
    server.wait_log("Reload failed")
    fails = [l for l in server.stderr().splitlines() if "Reload" in l]
    assert len(fails) == 1 and line in fails[0], fails
    assert http_get(8080, "/") == (200, "home v1 " + " ".join(ALL))
    assert http_get(8080, "/pagination") == (200, "page v1")
    assert server.admin("/readyz") == (200, "ready")
    text = server.metrics()
    assert metric(text, 'quorvane_reloads_total{outcome="error"}') == 1
    assert metric(text, 'quorvane_reloads_total{outcome="ok"}') == 0
    assert server.stop() == 0
