"""The example deployment (web/templates) renders byte for byte as Go's
html/template renders it (example_pages/expected.json, written by
example_pages/regen.sh with the oracle), for a full record (escaping, an
empty name and image, a refused URL) and an empty one."""
import json
import os
import pathlib
import re
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
HERE = pathlib.Path(__file__).resolve().parent / "example_pages"
EXPECTED = json.loads((HERE / "expected.json").read_text(encoding="utf-8"))


@pytest.mark.parametrize("page", sorted(EXPECTED))
def test_example_pages_match_go(page):
    record, view = page.split(".")
    tool = pathlib.Path(os.environ.get("QUORVANE_BUILD", ROOT / "build")) / "tools" / "template-render" / "template-render"
    if not tool.exists():
        pytest.fail(f"not built: {tool}")
    files = sorted(str(p) for p in (ROOT / "web" / "templates").rglob("*.gohtml"))
    p = subprocess.run([str(tool), "--data", str(HERE / f"{record}.json"), "--as", "pagedata",
                        "--exec", f"views/{view}.gohtml", *files], capture_output=True, timeout=30)
    assert p.returncode == 0, p.stderr
    got = re.sub(r"\u00a9 [0-9]{4} ", "\u00a9 YEAR ", p.stdout.decode())
    assert got == EXPECTED[page]
