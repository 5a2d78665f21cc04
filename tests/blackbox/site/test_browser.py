"""A real browser through the site: headless Chromium (tests/browser/walk.js)
opens "/", follows "With Pagination", clicks Next twice and Previous once, and
checks the names on every page. Screenshots go to tests/browser/artifacts/."""
import json
import shutil
import subprocess

import pytest

from sitekit import ALL, PAGES, ROOT

BROWSER = ROOT / "tests" / "browser"


def test_walk_through_the_site(site, tmp_path):
    if shutil.which("chromium") is None and shutil.which("chromium-browser") is None:
        pytest.fail("chromium is not installed (scripts/install-deps.sh --test)")
    if not (BROWSER / "node_modules" / "playwright-core").is_dir():
        pytest.fail("playwright-core is not installed (scripts/install-deps.sh --test)")
    expect = tmp_path / "expect.json"
    expect.write_text(json.dumps({"home": ALL, "pages": [PAGES[0], PAGES[1], PAGES[2], PAGES[1]]}))
    r = subprocess.run(["node", str(BROWSER / "walk.js"), "--base", "http://127.0.0.1:8080",
                        "--expect", str(expect), "--shots", str(BROWSER / "artifacts")],
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    assert (BROWSER / "artifacts" / "5-previous.png").exists()
