#!/usr/bin/python3
"""Writes the home page's record (the oracle's --as pagedata JSON) for the
first N Pokémon of the catalogue archive: name, weight, height, the first four
move names, the type names, the official artwork URL.

Usage: make_data.py CATALOGUE.tar.gz N OUT.json"""
import json, sys, tarfile

src, n, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
with tarfile.open(src) as tar:
    members = {m.name.lstrip("./"): m for m in tar.getmembers() if m.isfile()}
    index = json.load(tar.extractfile(members["index.json"]))
    pokemons = {}
    for entry in index["results"][:n]:
        ident = entry["url"].rstrip("/").split("/")[-1]
        m = members.get(f"details/{ident}.json")
        if m is None:
            continue
        d = json.load(tar.extractfile(m))
        art = (((d.get("sprites") or {}).get("other") or {}).get("official-artwork") or {}).get("front_default") or ""
        pokemons[d["name"]] = {
            "Name": d["name"], "Weight": d["weight"], "Height": d["height"],
            "Moves": "".join(x["move"]["name"] + " " for x in d["moves"][:4]),
            "Types": "".join(x["type"]["name"] + " " for x in d["types"]),
            "Image": art,
        }
page = {
    "NavigationLinks": [{"Title": "All Pokemons", "Link": "/"}, {"Title": "With Pagination", "Link": "/pagination"}],
    "Data": {"Count": len(pokemons), "Next": "", "Previous": "", "PokemonMap": pokemons},
}
with open(out, "w") as f:
    json.dump(page, f)
print(f"{out}: {len(pokemons)} cards")
