#!/usr/bin/python3
"""Screenshots of the example pages for review: every path given, at a
desktop (1280x900) and a phone (390x844) window, in the light and the dark
colour scheme, in headless Chromium (browser.py). Only loopback is reached,
so artwork from the internet fails to load, as it does offline.

    /usr/bin/python3 tests/browser/shots.py --base http://127.0.0.1:8080 --shots DIR [--prefix P] PATH...

Writes DIR/P-<path>-<width>x<height>-<scheme>.png and prints each name; exit
status 1 when a page shows a broken image or has an accessibility finding."""
import argparse
import pathlib
import re
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from browser import HERE, Browser  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--base", default="http://127.0.0.1:8080")
    ap.add_argument("--shots", default=str(HERE / "artifacts"))
    ap.add_argument("--prefix", default="page")
    ap.add_argument("paths", nargs="+")
    a = ap.parse_args()
    shots = pathlib.Path(a.shots)
    shots.mkdir(parents=True, exist_ok=True)
    problems = []
    for width, height in ((1280, 900), (390, 844)):
        for scheme in ("light", "dark"):
            with Browser(width, height, scheme) as b:
                for p in a.paths:
                    b.open(a.base + p)
                    if b.broken_images():
                        problems.append(f"{p}: {b.broken_images()} broken images visible")
                    problems.extend(f"{p} ({scheme}): {f}" for f in b.problems())
                    name = re.sub(r"[^A-Za-z0-9]+", "_", p).strip("_") or "home"
                    out = shots / f"{a.prefix}-{name}-{width}x{height}-{scheme}.png"
                    b.screenshot(out)
                    print(out)
    for p in problems:
        print(p, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
