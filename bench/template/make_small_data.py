#!/usr/bin/python3
"""Writes the JSON data (the oracle's --as generic) of the small-template
benchmark, one file per template of bench/template/small, from a fixed seed
so that every run renders the same bytes.

Usage: make_small_data.py OUT_DIR"""
import json, os, random, sys

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
rnd = random.Random(14)
words = ["alpha", "bravo", "<charlie>", "delta & echo", "fox'trot", "golf\"", "hotel", "india/juliet",
         "kilo?x=1", "lima", "mike", "Ünïcode", "oscar", "papa", "quebec", "romeo"]

def word():
    return rnd.choice(words)

def text(n):
    return " ".join(word() for _ in range(n))

data = {
    "catalogue": {
        "lang": "en", "title": "Spring <sale>", "ref": "mail&news", "page": 2, "pages": 7, "prev": 1,
        "theme": {"fg": "#123456", "bg": "rgb(1, 2, 3)", "hero": "spring sale.png", "cls": "theme-dark"},
        "cfg": {"currency": "EUR", "rate": 1.08, "flags": [True, False], "note": "</script><b>"},
        "items": [{"sku": 1000 + i, "slug": f"item-{i}/{word()}", "name": text(2), "width": 100 + i,
                   "price": round(rnd.uniform(1, 500), 2), "was": round(rnd.uniform(500, 900), 2),
                   "sale": i % 3 == 0, "tags": [word() for _ in range(i % 4)]} for i in range(40)],
    },
    "report": {
        "name": "Nightly <fleet>", "when": "2026-12-21 03:00", "mean": 0.4567, "up": 96, "note": "",
        "columns": ["id", "host", "load", "hex", "quoted", "pct", "up", "state", "exp"],
        "rows": [{"id": i * 37, "host": f"{word()}-{i}", "load": rnd.uniform(0, 8), "pct": rnd.randint(0, 100),
                  "up": i % 5 != 0, "state": i % 5} for i in range(120)],
    },
    "feed": {
        "user": {"name": "mike", "admin": True, "avatar": "/a/mike.png", "avatar2x": "/a/mike@2x.png"},
        "posts": [{"id": i, "title": text(3), "url": f"https://example.com/p/{i}?s={word()}", "body": text(12),
                   "color": rnd.choice(["red", "#abc", "expression(alert(1))", "blue"]), "depth": i % 4,
                   "pinned": i == 0, "score": rnd.randint(0, 20), "locked": i % 7 == 3,
                   "tags": [word() for _ in range(1 + i % 3)],
                   "comments": [{"who": rnd.choice(["mike", "oscar", "papa"]), "text": text(5)}
                                for _ in range(i % 5)]} for i in range(25)],
    },
    "form": {
        "id": 42, "next": "/home?tab=a b", "cls": "settings", "csrf": "t0k3n\"<>", "name": "Ann <O'Neil>",
        "mail": "ann@example.com", "max": 64, "lang": "de", "notice": "", "topic": "privacy & you",
        "color": "#fff", "langs": [{"code": c, "label": l} for c, l in
                                   [("en", "English"), ("de", "Deutsch"), ("fr", "Français"), ("es", "Español")]],
        "fields": [{"name": f"field{i}", "label": text(2), "hint": text(4), "type": rnd.choice(["text", "email", "tel"]),
                    "value": text(1), "len": 8 + i, "required": i % 2 == 0} for i in range(12)],
        "flags": {"news": True, "beta": False, "dark<mode>": True, "sms": False},
    },
}
for name, value in data.items():
    with open(os.path.join(out, name + ".json"), "w") as f:
        json.dump(value, f, ensure_ascii=False)
