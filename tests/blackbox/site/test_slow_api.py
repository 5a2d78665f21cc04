"""A slow API: the visitor still gets the page, in time, with the cards that
came, empty cards for the details that did not, and their failure lines."""
import json
import time
import urllib.parse

from sitekit import FakeAPI, Site, listing, names, write_catalogue

SLOW_LIST = "/api/v2/pokemon?offset=0&limit=3"
LIST_DELAY = 2.0
# Details that would come long after the page's 27 s (and after the
# client's 30 s): each card's fetch is ended by the page's deadline.
LATE = ["/delay-head/60/details/bulbasaur.json", "/delay-body/60/details/charmander.json"]


def test_a_slow_api_still_gives_the_page_with_empty_cards(tmp_path):
    d = write_catalogue(tmp_path / "api", extra_routes={
        SLOW_LIST: {"file": "lists/slow.json", "delay": LIST_DELAY}})
    page = listing(["abra"])
    page["results"] += [{"name": "late", "url": "https://{{HOST}}" + t} for t in LATE]
    (d / "lists" / "slow.json").write_text(json.dumps(page))
    api = FakeAPI(d)
    site = Site(tmp_path / "site", api.host, api.ca).start()
    try:
        slug = urllib.parse.quote(f"https://{api.host}{SLOW_LIST}", safe="")
        t0 = time.monotonic()
        status, _, body = site.get("/pagination?slug=" + slug, timeout=45)
        took = time.monotonic() - t0
    finally:
        site.stop()
        api.close()
    assert status == 200
    # The page's deadline, not the client's 30 s from each request.
    assert 25 < took < 30, took
    # The two late cards share the empty name, which the example templates
    # show as "unknown", first in the map's order.
    assert names(body) == ["unknown", "abra"], names(body)
    lines = site.stdout().splitlines()
    for target in LATE:
        url = f"https://{api.host}{target}"
        if "delay-head" in target:
            assert f'Get "{url}": context deadline exceeded' in lines, lines
        else:
            assert "context deadline exceeded" in lines, lines
    assert lines.count("unexpected end of JSON input") == 2, lines
