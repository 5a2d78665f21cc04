"""The whole site end to end: the built server against the fake API, through
real sockets, with the example templates of the checkout. The tests of this
module share one server (read-only requests)."""
import http.client
import time
import urllib.parse

import pytest

from sitekit import ALL, FIRST, PAGE_TARGETS, PAGES, WHOLE, names


def first_page_targets():
    return {FIRST} | {f"/details/{n}.json" for n in PAGES[0]}


def test_home_lists_the_whole_catalogue_fetched_once(site, catalogue_api):
    before = catalogue_api.requests()
    assert before.count(WHOLE) == 1
    assert sorted(before) == sorted([WHOLE] + [f"/details/{n}.json" for n in ALL])
    pages = [site.get(t) for t in ("/", "/?slug=https://x/", "/?a=b&c")]
    for status, headers, body in pages:
        assert status == 200
        assert headers["content-type"] == "text/html; charset=utf-8"
        assert names(body) == ALL
        assert b">9</strong> of <strong>9</strong></p>" in body
    assert pages[0][2] == pages[1][2] == pages[2][2]
    assert catalogue_api.requests() == before, "a visit of / asked the API"
    assert f"Listening on :8080 with {len(ALL)} Pokémon, " in site.stderr()


def slug_cases(host):
    port = host.rsplit(":", 1)[1]
    good = f"https://{host}{PAGE_TARGETS[1]}"
    q = urllib.parse.quote
    return [
        # (query, expected page)
        ("", 0),
        ("?slug=", 0),
        ("?slug", 0),
        (f"?slug={q(good, safe='')}", 1),
        (f"?slug={q(f'https://{host}{PAGE_TARGETS[2]}', safe='')}", 2),
        (f"?slug={q(good, safe='')}&slug=", 1),
        (f"?slug=&slug={q(good, safe='')}", 0),
        (f"?slug={q(good, safe='')}%zz", 0),
        (f"?slug={q(good, safe='')}%zz&x=1", 0),
        (f"?slug={q(good.replace('https:', 'http:'), safe='')}", 0),
        (f"?slug={q(f'https://localhost:{port}{PAGE_TARGETS[1]}', safe='')}", 0),
        (f"?slug={q(f'https://127.0.0.1{PAGE_TARGETS[1]}', safe='')}", 0),
        (f"?slug={q(f'https://127.0.0.1:{int(port) + 1}{PAGE_TARGETS[1]}', safe='')}", 0),
        (f"?slug={q(f'https://user@{host}{PAGE_TARGETS[1]}', safe='')}", 0),
        (f"?slug={q(f'https://{host}/details/abra.json?offset=3&limit=3', safe='')}", 0),
        (f"?slug={q(f'https://{host}/api/v2/pokemon/3/?offset=3&limit=3', safe='')}", 0),
        (f"?slug={q(f'https://{host}/api/v2/berry?offset=3&limit=3', safe='')}", 0),
    ]


def test_pagination_takes_only_accepted_slugs(site, catalogue_api):
    allowed = first_page_targets() | {t for t in PAGE_TARGETS}
    allowed |= {f"/details/{n}.json" for p in PAGES for n in p}
    for query, page in slug_cases(catalogue_api.host):
        before = len(catalogue_api.requests())
        status, headers, body = site.get("/pagination" + query)
        assert status == 200, query
        assert headers["content-type"] == "text/html; charset=utf-8"
        assert names(body) == PAGES[page], query
        asked = catalogue_api.requests()[before:]
        want = {PAGE_TARGETS[page]} | {f"/details/{n}.json" for n in PAGES[page]}
        assert sorted(asked) == sorted(want), f"{query}: the API was asked for {asked}"
        assert set(asked) <= allowed


def test_next_button_road_302_301_200(site, catalogue_api):
    status, _, body = site.get("/pagination")
    # The Next form of the first page carries the API's next URL under "url".
    nxt = f"https://{catalogue_api.host}{PAGE_TARGETS[1]}"
    assert f'name="url" value="{nxt.replace("&", "&amp;")}"'.encode() in body
    assert b"Previous</button>" not in body
    target = "/form/send-pagination?" + urllib.parse.urlencode({"url": nxt})
    status, headers, body = site.get(target)
    assert status == 302
    escaped = urllib.parse.quote(nxt, safe="-_.~")
    assert headers["location"] == "/pagination/?slug=" + escaped
    status, headers, _ = site.get(headers["location"])
    assert status == 301
    assert headers["location"] == "/pagination?slug=" + escaped
    status, _, body = site.get(headers["location"])
    assert status == 200
    assert names(body) == PAGES[1]
    assert b"Previous</button>" in body and b"Next</button>" in body


@pytest.mark.parametrize("value", [
    "{api}/api/v2/pokemon?offset=3&limit=3&q=a b+c",
    "{api}/api/v2/pokemon?offset=3&limit=3&r=:/?#[]@!$&'()*,;=%~é",
    "",
])
def test_url_value_arrives_unchanged(site, catalogue_api, value):
    value = value.format(api=f"https://{catalogue_api.host}")
    status, headers, _ = site.get("/form/send-pagination?" + urllib.parse.urlencode({"url": value}))
    assert status == 302
    loc = headers["location"]
    assert loc.startswith("/pagination/?slug=")
    enc = loc[len("/pagination/?slug="):]
    # "+" for the space, uppercase escapes for everything but A-Z a-z 0-9 - _ . ~
    assert enc == urllib.parse.quote_plus(value, safe="-_.~")
    status, headers, _ = site.get(loc)
    assert (status, headers["location"]) == (301, "/pagination?slug=" + enc)
    assert urllib.parse.unquote_plus(enc) == value


@pytest.mark.parametrize("query,location", [
    ("", "/pagination/?slug="),
    ("?x=1", "/pagination/?slug="),
    ("?url=a&url=b", "/pagination/?slug=a"),
    ("?url=%zz", "/"),
    ("?url=a;b", "/"),
    ("?x=1;y=2&url=a", "/"),
])
def test_form_redirects(site, query, location):
    status, headers, body = site.get("/form/send-pagination" + query)
    assert status == 302
    assert headers["location"] == location
    assert headers["content-type"] == "text/html; charset=utf-8"


def test_empty_slug_road_ends_on_first_page(site):
    _, headers, _ = site.get("/form/send-pagination")
    _, headers, _ = site.get(headers["location"])
    assert headers["location"] == "/pagination?slug="
    status, _, body = site.get(headers["location"])
    assert status == 200 and names(body) == PAGES[0]


def test_access_log_and_other_methods(site):
    c = http.client.HTTPConnection("127.0.0.1", 8080, timeout=10)
    c.request("POST", "/pagination", body=b"")
    r = c.getresponse()
    assert (r.status, r.read()) == (404, b"404 page not found")
    c.close()
    site.get("/pagination?slug=")
    time.sleep(0.2)
    log = site.stdout()
    assert '| POST     "/pagination"' in log
    assert '| GET      "/pagination?slug="' in log
