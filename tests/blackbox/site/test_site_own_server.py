"""The site end to end with a server of each test's own: hostile API data, an
API that is unreachable or slow, a template set without the pagination view,
a list URL that must reach the API byte for byte."""
import json
import shutil
import signal
import threading
import time
import urllib.parse

import pytest

from sitekit import ALL, PAGES, ROOT, FakeAPI, names, write_catalogue


def test_escaped_reserved_characters_reach_the_api_unchanged(catalogue_api, make_site, tmp_path):
    target = "/api/v2/pokemon?offset=3&limit=3&q=a%20b+c:@/?!$'()*,;=~"
    api = FakeAPI(write_catalogue(tmp_path / "cat", extra_routes={target: "lists/page1.json"}))
    try:
        site = make_site(api.host, api.ca)
        value = f"https://{api.host}{target}"
        _, headers, _ = site.get("/form/send-pagination?" + urllib.parse.urlencode({"url": value}))
        _, headers, _ = site.get(headers["location"])
        before = len(api.requests())
        status, _, body = site.get(headers["location"])
        assert status == 200 and names(body) == PAGES[1]
        assert target in api.requests()[before:]
    finally:
        api.close()


def test_api_unreachable_at_start(make_site, catalogue_api):
    site = make_site("127.0.0.1:1", catalogue_api.ca)
    status, _, body = site.get("/")
    assert status == 200
    assert names(body) == []
    assert b'class="count"' not in body, "an empty list shows no count"
    assert b'<p class="empty"><strong>The data API sent no' in body
    status, _, body = site.get("/pagination")
    assert status == 200 and names(body) == []
    assert "127.0.0.1:1" in site.stdout()  # the fetch failures are printed


def test_set_without_pagination_view(make_site, catalogue_api, tmp_path):
    loc = tmp_path / "deploy"
    shutil.copytree(ROOT / "web" / "templates", loc / "web" / "templates")
    (loc / "web" / "templates" / "views" / "PaginationPokemons.gohtml").unlink()
    site = make_site(catalogue_api.host, catalogue_api.ca, template_location=loc)
    status, _, body = site.get("/pagination")
    assert (status, body) == (500, b"")
    status, _, body = site.get("/")
    assert status == 200 and names(body) == ALL
    assert "| 500 |" in site.stdout()


def test_hostile_api_data_is_rendered_inert(make_site, tmp_path):
    evil = {"name": "<script>alert('n')</script>", "weight": 1, "height": 2,
            "moves": [{"move": {"name": "\" onmouseover=\"alert(1)"}}],
            "types": [{"type": {"name": "'><img src=x onerror=alert(2)>"}}],
            "sprites": {"other": {"official-artwork": {"front_default": "javascript:alert(3)"}}}}
    d = write_catalogue(tmp_path / "cat", extra_details={"evil": evil})
    whole = json.loads((d / "lists" / "whole.json").read_text())
    whole["results"] = [{"name": "evil", "url": "https://{{HOST}}/details/evil.json"}]
    whole["next"] = "javascript:alert(4)"
    whole["previous"] = "\"><script>alert(5)</script>"
    (d / "lists" / "whole.json").write_text(json.dumps(whole))
    api = FakeAPI(d)
    try:
        site = make_site(api.host, api.ca)
        status, _, body = site.get("/")
        assert status == 200
        text = body.decode()
        assert names(body) == [evil["name"]]
        for raw in ("<script>alert", "<img src=x", "javascript:alert(3)", '" onmouseover', "'><"):
            assert raw not in text, raw
        assert 'src="#ZgotmplZ"' in text
        assert "&lt;script&gt;alert(&#39;n&#39;)&lt;/script&gt;" in text
        assert "&#34; onmouseover=&#34;alert(1)" in text
    finally:
        api.close()


def test_sigterm_while_a_page_waits_on_the_api(make_site, tmp_path):
    """The shutdown deadline (10 s) passes while the API holds a page."""
    d = write_catalogue(tmp_path / "cat")
    slow = json.loads((d / "lists" / "page0.json").read_text())
    slow["results"] = [{"name": "abra", "url": "https://{{HOST}}/delay-head/15/details/abra.json"}]
    (d / "lists" / "page0.json").write_text(json.dumps(slow))
    api = FakeAPI(d)
    try:
        site = make_site(api.host, api.ca)
        answer = {}
        t = threading.Thread(target=lambda: answer.update(r=_try_get(site, "/pagination")), daemon=True)
        t.start()
        deadline = time.monotonic() + 10
        while "/delay-head/15/details/abra.json" not in api.requests():
            assert time.monotonic() < deadline, "the page's fetch never reached the API"
            time.sleep(0.05)
        t0 = time.monotonic()
        site.proc.send_signal(signal.SIGTERM)
        status = site.proc.wait(timeout=14)
        took = time.monotonic() - t0
        assert status == 1
        assert 9.5 <= took < 13, took
        err = site.stderr()
        assert "Shutting down server, because of received signal.." in err
        assert "Server forced to shutdown:context deadline exceeded" in err
        assert "Server exiting.." not in err
    finally:
        api.close()


def _try_get(site, target):
    try:
        return site.get(target, timeout=20)
    except OSError as e:
        return e


def test_api_host_without_port_refuses_any_port(make_site, tmp_path):
    """APIHost without a port (the fake API on 443): a slug naming a port,
    even 443, is refused; the same URL without one is taken."""
    try:
        api = FakeAPI(write_catalogue(tmp_path / "cat"), port=443)
    except OSError as e:
        pytest.skip(f"cannot listen on port 443 here: {e}")
    try:
        site = make_site("127.0.0.1", api.ca)
        for slug, page in [("https://127.0.0.1:443/api/v2/pokemon?offset=3&limit=3", 0),
                           ("https://127.0.0.1:/api/v2/pokemon?offset=3&limit=3", 0),
                           ("https://127.0.0.1/api/v2/pokemon?offset=3&limit=3", 1)]:
            status, _, body = site.get("/pagination?" + urllib.parse.urlencode({"slug": slug}))
            assert status == 200 and names(body) == PAGES[page], slug
    finally:
        api.close()
