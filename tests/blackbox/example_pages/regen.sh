#!/usr/bin/env bash
# Writes expected.json, the example deployment's pages as Go's html/template
# renders them (scripts/oracle.sh), for test_example_pages.py: each view with
# each record, the year of the footer written YEAR.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../../.." && pwd)"
/usr/bin/python3 - "$here" "$root" <<'PY'
import json, pathlib, re, subprocess, sys
here, root = map(pathlib.Path, sys.argv[1:])
files = sorted(str(p) for p in (root / "web" / "templates").rglob("*.gohtml"))
pages = {}
for record in ("record", "empty"):
    for view in ("Pokemons", "PaginationPokemons"):
        out = subprocess.run([str(root / "scripts" / "oracle.sh"), "--data", str(here / f"{record}.json"),
                              "--as", "pagedata", "--exec", f"views/{view}.gohtml", *files],
                             check=True, capture_output=True).stdout.decode()
        pages[f"{record}.{view}"] = re.sub(r"\u00a9 [0-9]{4} ", "\u00a9 YEAR ", out)
(here / "expected.json").write_text(json.dumps(pages, indent=1, ensure_ascii=False) + "\n")
PY
