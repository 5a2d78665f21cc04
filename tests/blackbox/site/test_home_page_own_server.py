"""The home page on servers of the tests' own: a failing home template (a
clean 500, tried again on the next request), and a New Year crossed with a
wall clock the test controls (fakeclock.c, preloaded into the server)."""
import datetime
import re
import shutil
import subprocess
import time

import pytest

from sitekit import ROOT
from test_home_page import get


def failing_templates(tmp_path):
    """The example templates, with a home page that fails while it runs."""
    root = tmp_path / "tpl"
    shutil.copytree(ROOT / "web" / "templates", root / "web" / "templates")
    (root / "web" / "templates" / "views" / "Pokemons.gohtml").write_text(
        '{{define "views/Pokemons.gohtml"}}<p>{{index .NavigationLinks 7}}</p>{{end}}')
    return root


def test_failing_home_template_is_500_and_tried_again(make_site, catalogue_api, tmp_path):
    s = make_site(catalogue_api.host, catalogue_api.ca, failing_templates(tmp_path))
    for _ in range(2):
        status, h, body = get("/", {"Accept-Encoding": "gzip, br"})
        assert (status, body) == (500, b"")
    status, _, _ = get("/pagination")
    assert status == 200
    time.sleep(0.2)
    assert s.stderr().count("[Recovery]") == 2
    assert s.stderr().count("index out of range") == 2
    assert len(re.findall(r'\| 500 \|.*"/"', s.stdout())) == 2


def local_offset_to(moment):
    """Seconds to add to the real clock so that it reads `moment` (local) now."""
    return int(moment.timestamp() - time.time())


def test_new_year_with_a_test_clock(make_site, catalogue_api, tmp_path):
    cc = shutil.which("cc")
    if cc is None:
        pytest.fail("no C compiler for the test clock")
    shim = tmp_path / "fakeclock.so"
    subprocess.run([cc, "-shared", "-fPIC", "-O2", "-o", str(shim),
                    str(ROOT / "tests" / "blackbox" / "site" / "fakeclock.c"), "-ldl"], check=True)
    offset = tmp_path / "offset"
    year = datetime.datetime.now().year + 3
    offset.write_text(str(local_offset_to(datetime.datetime(year, 12, 31, 23, 59, 58))))
    s = make_site(catalogue_api.host, catalogue_api.ca, start=False)
    s.env.update(LD_PRELOAD=str(shim), FAKECLOCK_OFFSET_FILE=str(offset))
    s.start()
    _, h, before = get("/")
    assert f"© {year} ".encode() in before
    _, h_again, again = get("/")
    assert again == before and h_again["etag"] == h["etag"]
    offset.write_text(str(local_offset_to(datetime.datetime(year + 1, 1, 1, 0, 0, 1))))
    _, h_after, after = get("/")
    assert f"© {year + 1} ".encode() in after
    assert h_after["etag"] != h["etag"]
    # The old page's tag no longer matches: the new year's page comes whole.
    status, _, body = get("/", {"If-None-Match": h["etag"]})
    assert status == 200 and body == after
