"""The operator's listener through real sockets: endpoints, counters that
count, readiness (API down, healing, draining), and bad AdminAddress values."""
import http.client
import json
import signal
import socket
import threading
import time

import pytest

from opskit import (ADMIN, ALL, FIRST, WHOLE, FakeAPI, OpsServer, http_get, metric, wait_for, write_catalogue)
from quorvane_proc import DEAD_API_HOST, ServerProcess, log_messages, write_site


@pytest.fixture(scope="module")
def api(tmp_path_factory):
    a = FakeAPI(write_catalogue(tmp_path_factory.mktemp("catalogue")))
    yield a
    a.close()


@pytest.fixture
def servers():
    started = []
    yield started
    for s in started:
        s.stop()


def test_endpoints_and_counters(api, tmp_path, servers):
    s = OpsServer(tmp_path, api.host, api.ca).start()
    servers.append(s)
    s.wait_listening()
    assert wait_for(lambda: s.admin("/readyz") == (200, "ready"), 10, "ready")
    assert s.admin("/healthz") == (200, "ok")

    before = s.metrics()
    assert metric(before, 'quorvane_http_requests_total{route="/",code="200"}') is None
    for _ in range(3):
        assert http_get(8080, "/")[0] == 200
    assert http_get(8080, "/pagination")[0] == 200
    # The operator's paths are not the site's: 404 there, counted as "other".
    for path in ("/healthz", "/readyz", "/metrics"):
        assert http_get(8080, path) == (404, "404 page not found")

    # A request is counted once its answer has gone, so the client can read
    # the answer before the count moves: wait for the last one.
    other = 'quorvane_http_requests_total{route="other",code="404"}'
    assert wait_for(lambda: metric(s.metrics(), other) == 3, 10, "the 404s counted")
    text = s.metrics()
    assert metric(text, 'quorvane_http_requests_total{route="/",code="200"}') == 3
    assert metric(text, 'quorvane_http_requests_total{route="/pagination",code="200"}') == 1
    assert metric(text, 'quorvane_http_requests_total{route="other",code="404"}') == 3
    assert metric(text, 'quorvane_http_request_duration_seconds_count{route="/"}') == 3
    assert metric(text, 'quorvane_http_request_duration_seconds_bucket{route="/",le="+Inf"}') == 3
    home_bytes = len(http_get(8080, "/")[1].encode())
    home_total = 'quorvane_http_response_bytes_total{route="/"}'
    assert wait_for(lambda: metric(s.metrics(), home_total) == 4 * home_bytes, 10, "the fourth answer counted")
    text = s.metrics()
    assert metric(text, 'quorvane_http_response_bytes_total{route="other"}') == 3 * len("404 page not found")
    assert metric(text, "quorvane_catalogue_pokemon") == len(ALL)
    # The whole list, its details, the first page and its details.
    assert metric(text, 'quorvane_api_requests_total{outcome="ok"}') == 1 + len(ALL) + 1 + 3
    assert metric(text, 'quorvane_api_requests_total{outcome="error"}') == 0
    assert metric(text, "quorvane_api_request_duration_seconds_count") == 1 + len(ALL) + 1 + 3
    assert metric(text, "quorvane_api_response_bytes_total") > 0
    assert metric(text, 'quorvane_build_info{version="0.1.0"}') == 1
    # Two kept-alive connections on 8080 are open while the gauge is read.
    held = [http.client.HTTPConnection("127.0.0.1", 8080, timeout=10) for _ in range(2)]
    for c in held:
        c.request("GET", "/form/send-pagination")
        c.getresponse().read()
    assert metric(s.metrics(), "quorvane_http_connections") == 2
    for c in held:
        c.close()
    assert wait_for(lambda: metric(s.metrics(), "quorvane_http_connections") == 0, 5, "the gauge to fall")
    for name in ("process_resident_memory_bytes", "process_open_fds", "process_cpu_seconds_total",
                 "process_start_time_seconds"):
        assert metric(text, name) > 0, name
    assert abs(metric(text, "process_start_time_seconds") - time.time()) < 60
    for line in text.splitlines():  # every line a comment or a sample
        assert line.startswith("# HELP ") or line.startswith("# TYPE ") or " " in line, line
    assert s.stop() == 0


def test_readiness_with_the_api_down_and_the_catalogue_healing(tmp_path, servers):
    # The whole list is missing at start: the API answers 404 with HTML.
    fixtures = write_catalogue(tmp_path / "catalogue")
    whole = fixtures / "lists" / "whole.json"
    kept = whole.read_text()
    whole.unlink()
    api = FakeAPI(fixtures)
    try:
        s = OpsServer(tmp_path / "run", api.host, api.ca).start()
        servers.append(s)
        s.wait_listening()
        status, body = s.admin("/readyz")
        assert (status, body) == (503, "the catalogue is empty; it is being fetched again")
        assert http_get(8080, "/") == (200, "home v1")
        s.wait_log("The catalogue is still empty (the whole-catalogue fetch brought no Pokémon); "
                   "fetching it again in 2 s", timeout=10)
        whole.write_text(kept)
        s.wait_log(f"Fetched the whole catalogue again: {len(ALL)} Pokémon", timeout=10)
        assert s.admin("/readyz") == (200, "ready")
        assert http_get(8080, "/") == (200, "home v1 " + " ".join(ALL))
        assert metric(s.metrics(), "quorvane_catalogue_pokemon") == len(ALL)
        assert s.stop() == 0
    finally:
        api.close()


def test_readiness_turns_503_while_draining(tmp_path, servers):
    # The first list page holds one Pokémon whose details take 3 s.
    slow = {"count": 1, "next": None, "previous": None,
            "results": [{"name": "abra", "url": "https://{{HOST}}/delay-head/3/details/abra.json"}]}
    fixtures = write_catalogue(tmp_path / "catalogue", extra_routes={FIRST: "lists/slow.json"})
    (fixtures / "lists" / "slow.json").write_text(json.dumps(slow))
    api = FakeAPI(fixtures)
    try:
        s = OpsServer(tmp_path / "run", api.host, api.ca).start()
        servers.append(s)
        s.wait_listening()
        wait_for(lambda: s.admin("/readyz")[0] == 200, 10, "ready")
        answer = {}
        t = threading.Thread(target=lambda: answer.update(page=http_get(8080, "/pagination")))
        t.start()
        wait_for(lambda: any("delay-head" in r for r in api.requests()), 5, "the slow details request")
        s.send(signal.SIGTERM)
        s.wait_log("Shutting down server, because of received signal..")
        assert s.admin("/readyz") == (503, "shutting down")
        assert s.admin("/healthz") == (200, "ok")
        t.join(10)
        assert answer["page"] == (200, "page v1")
        assert s.proc.wait(10) == 0
    finally:
        api.close()


@pytest.mark.parametrize("address, reason", [
    ("no-port", "listen tcp no-port: missing port in address"),
    ("127.0.0.1:9181", "listen tcp 127.0.0.1:9181: bind: address already in use"),
])
def test_bad_admin_address_ends_the_start(quorvane_bin, workdir, start_server, address, reason):
    write_site(workdir, extra=f'AdminAddress = "{address}"\n')
    taken = socket.socket()
    taken.bind(("127.0.0.1", 9181))
    taken.listen(1)
    try:
        p = start_server()
        assert p.wait(20) == 1
        assert log_messages(p.stderr()) == [reason]
        assert "Fetching the whole catalogue" not in p.stderr()  # before the long fetch
    finally:
        taken.close()


def test_no_admin_address_no_listener(api, tmp_path, servers):
    s = OpsServer(tmp_path, api.host, api.ca, admin=None).start()
    servers.append(s)
    s.wait_listening()
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", 9180), timeout=1).close()
