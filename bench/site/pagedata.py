#!/usr/bin/env python3
"""Turns the real catalogue (shared/pokeapi/catalogue.tar.gz, unpacked) into
the page record as the template oracle reads it (--as pagedata).

    pagedata.py --catalogue DIR [--offset 0] [--limit 1154] [--host H] > page.json

DIR holds index.json and details/ID.json. The condensing is the site's own:
the first four move names and all type names, each followed by one blank, and
the official artwork's front picture. Count is the index's count; Next and
Previous are the list URLs on --host that the API mirror gives for the page
(empty at either end).
"""
import argparse
import json
import os
import sys

NAV = [{"Title": "All Pokemons", "Link": "/"}, {"Title": "With Pagination", "Link": "/pagination"}]


def condense(d):
    art = (((d.get("sprites") or {}).get("other") or {}).get("official-artwork") or {})
    return {
        "Name": d.get("name") or "",
        "Weight": d.get("weight") or 0,
        "Height": d.get("height") or 0,
        "Moves": "".join(m["move"]["name"] + " " for m in (d.get("moves") or [])[:4]),
        "Types": "".join(t["type"]["name"] + " " for t in (d.get("types") or [])),
        "Image": art.get("front_default") or "",
    }


def page(catalogue, offset, limit, host, slash=False):
    index = json.load(open(os.path.join(catalogue, "index.json")))
    count = index["count"]
    entries = index["results"][offset:offset + limit]
    pmap = {}
    for e in entries:
        ident = e["url"].rstrip("/").split("/")[-1]
        with open(os.path.join(catalogue, "details", ident + ".json")) as f:
            p = condense(json.load(f))
        pmap[p["Name"]] = p
    base = f"https://{host}/api/v2/pokemon{'/' if slash else ''}?offset=%d&limit={limit}"
    nxt = base % (offset + limit) if offset + limit < count else ""
    prev = base % max(offset - limit, 0) if offset > 0 else ""
    return {"NavigationLinks": NAV,
            "Data": {"Count": count, "Next": nxt, "Previous": prev, "PokemonMap": pmap}}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--catalogue", required=True)
    ap.add_argument("--offset", type=int, default=0)
    ap.add_argument("--limit", type=int, default=1154)
    ap.add_argument("--host", default="pokeapi.co")
    ap.add_argument("--slash", action="store_true", help='list path "/api/v2/pokemon/" in Next and Previous')
    a = ap.parse_args()
    json.dump(page(a.catalogue, a.offset, a.limit, a.host, a.slash), sys.stdout, separators=(",", ":"))


if __name__ == "__main__":
    main()
