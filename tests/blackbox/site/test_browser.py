"""A real browser through the site: headless Chromium driven by Debian's
python3-selenium and chromium-driver (tests/browser/walk.py) opens "/",
follows "With Pagination", clicks Next twice and Previous once, and checks
the names and the accessibility of every page. Screenshots go to
tests/browser/artifacts/."""
import sys

from sitekit import ALL, PAGES, ROOT

BROWSER = ROOT / "tests" / "browser"
sys.path.insert(0, str(BROWSER))
from walk import walk  # noqa: E402


def test_walk_through_the_site(site):
    failures = walk("http://127.0.0.1:8080", {"home": ALL, "pages": [PAGES[0], PAGES[1], PAGES[2], PAGES[1]],
                                                  "positions": ["1–3", "4–6", "7–9", "4–6"]},
                    BROWSER / "artifacts")
    assert not failures, "\n".join(failures)
    assert (BROWSER / "artifacts" / "5-previous.png").exists()
