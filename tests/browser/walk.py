#!/usr/bin/python3
"""Walks the site in headless Chromium the way a visitor does: "/", the
"With Pagination" link, Next twice, Previous once. On each page it compares
the names on the cards with the expected lists, and checks that the page
marks its own navigation link (aria-current="page"), asks for no
/favicon.ico, shows no broken image (artwork off loopback fails to load here,
as it does offline), logs no script error, and has no accessibility finding
(a11y.js). The home page shows how many it holds, a pagination page its
position in the API's list.

    /usr/bin/python3 tests/browser/walk.py --base http://127.0.0.1:8080 \\
        --expect expect.json [--shots DIR]

expect.json: {"home": [names...], "pages": [[...], [...], [...], [...]],
"positions": ["1–3", ...]}: the names in page order for "/" and for the four
pagination pages met, and the position each of those pages shows.
Screenshots of every step go to DIR (default: tests/browser/artifacts).
Exit status 0 when every page passed, 1 otherwise, with the reasons."""
import argparse
import json
import pathlib
import sys
from urllib.parse import urlsplit

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from browser import HERE, Browser  # noqa: E402


def walk(base, expect, shots):
    """Returns the list of failures; empty when the walk passed."""
    shots = pathlib.Path(shots)
    shots.mkdir(parents=True, exist_ok=True)
    failures = []
    with Browser() as b:
        d = b.driver
        step = 0

        def check(what, want, where):
            nonlocal step
            step += 1
            b.screenshot(shots / f"{step}-{what}.png")
            here = f"{what} ({d.current_url})"
            got = [e.get_attribute("textContent").strip() for e in d.find_elements("css selector", ".card .name")]
            if got != want:
                failures.append(f"{here}: names {got}, want {want}")
            position = d.execute_script("return document.querySelector('.count .shown').textContent")
            if position != where:
                failures.append(f"{here}: position {position!r}, want {where!r}")
            current = d.execute_script(
                "return [...document.querySelectorAll('nav a[aria-current=\"page\"]')].map(a => a.pathname)")
            if current != [urlsplit(d.current_url).path]:
                failures.append(f"{here}: links marked current: {current}")
            if b.broken_images():
                failures.append(f"{here}: {b.broken_images()} broken images shown")
            failures.extend(f"{here}: {p}" for p in b.problems())
            print(f"ok {step} {what}: {len(got)} names at {d.current_url}")

        def button(name):
            found = d.find_elements("xpath", f"//button[normalize-space()='{name}']")
            return found[0] if found else None

        b.open(base + "/")
        check("home", expect["home"], str(len(expect["home"])))
        links = d.find_elements("link text", "With Pagination")
        if not links:
            return failures + ['"/" has no "With Pagination" link']
        b.click_and_wait(links[0])
        check("pagination", expect["pages"][0], expect["positions"][0])
        if button("Previous") is not None:
            failures.append("the first page shows a Previous button")
        for what, i, name in (("next-1", 1, "Next"), ("next-2", 2, "Next"), ("previous", 3, "Previous")):
            target = button(name)
            if target is None:
                return failures + [f"{d.current_url} has no {name} button"]
            b.click_and_wait(target)
            check(what, expect["pages"][i], expect["positions"][i])
        if not urlsplit(d.current_url).path.startswith("/pagination"):
            failures.append(f"the walk ended at {d.current_url}")
        failures.extend(f"{u} was asked for" for u in b.requests() if urlsplit(u).path == "/favicon.ico")
        failures.extend(f"script error: {m}" for m in b.console_errors() if "127.0.0.1:9/" not in m)
    return failures


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--base", default="http://127.0.0.1:8080")
    ap.add_argument("--expect", required=True)
    ap.add_argument("--shots", default=str(HERE / "artifacts"))
    a = ap.parse_args()
    failures = walk(a.base, json.loads(pathlib.Path(a.expect).read_text()), a.shots)
    for f in failures:
        print(f"browser walk: {f}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
