#!/usr/bin/python3
"""Random differential run of the leaf functions through a whole engine:
printf with random verbs, flags, widths, precisions and argument indexes
over random operands, and every escaping context over random hostile
strings; each rendered by the reference engine (scripts/oracle.sh) and by
the given template-render; prints each line that differs.

    random_diff.py TEMPLATE_RENDER_BINARY [COUNT] [SEED]

Accepted differences: pointer addresses (%p, and pointers below the top of a
value), which have no stable value here.
"""
import os
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from reference_diff import arguments, render_both  # noqa: E402

OPERANDS = [0, 1, -1, 42, -300, 255, 65, 0x1F600, 9223372036854775807, 1.5, -0.0, 0.1, 1e21, 1e-7,
            2.5e-310, 123456.789, "", "a", "h\u00e9llo", "a\"b", "\u00e9\u200b\t", True, False, None,
            [1, "x", None], {"k": 1, "a": [2.5]}, [], {}]
VERBS = "vdbcoOqxXUeEfFgGstT%wz"
PIECES = list("aZ09 -_.~!#$&*+,/:;=?@[]%'\"()<>\\^`{|}\t\n\r\x0b\x0c\x01\x7f") + [
    "\u00e9", "\u2028", "\u2029", "\ufeff", "\U0001F600", "%41", "%zz", "javascript:", "http:", "\\61",
    "\\000041", "\\110000", "\\d800", "\\", "--",
    "<!--", "-->", "</script", "expression", ",", " 2x", "data:", "mailto:", "\\0"]
CONTEXTS = [
    ('<p>', '</p>'), ('<p title="', '">'), ("<p title='", "'>"), ('<p title=', '>'), ('<a href="', '">'),
    ('<a href="/x', '">'), ('<a href="/?q=', '">'), ('<a href=', '>'), ('<img srcset="', '">'),
    ('<script>x=', ';</script>'), ('<script>"', '";</script>'), ("<script>'", "';</script>"),
    ('<script>/', '/;</script>'), ('<p onclick="x=', ';">'), ('<p onclick="\'', '\';">'),
    ('<style>p{color:', '}</style>'), ('<style>p{content:"', '"}</style>'),
    ('<style>p{content:"/x', '"}</style>'), ('<style>p{background:url(', ')}</style>'),
    ('<p style="color:', '">'), ('<title>', '</title>'), ('<textarea>', '</textarea>'),
    ('<p style="background:url(\'', '\')">'), ('<a href="#', '">')]


def random_format(rng):
    parts = []
    for _ in range(rng.randint(1, 4)):
        s = "%" + "".join(rng.sample("#0+- ", rng.randint(0, 3)))
        if rng.random() < 0.1:
            s += "[%d]" % rng.randint(0, 4)
        r = rng.random()
        if r < 0.3:
            s += str(rng.randint(0, 12))
        elif r < 0.35:
            s += "*"
        if rng.random() < 0.4:
            s += "." + (str(rng.randint(0, 8)) if rng.random() < 0.9 else "*")
        parts.append(s + rng.choice(VERBS) + rng.choice(["", "|", " x "]))
    return "".join(parts)


def compare(render, work, text, data, label, what):
    want, got = render_both(render, work, text, data)
    if want[0] != got[0] or want[2] != got[2]:
        print("%s: status/error differ: %r vs %r" % (label, want[:3:2], got[:3:2]))
        return 1
    bad = 0
    for i, (x, y) in enumerate(zip(want[1].split(b"\n"), got[1].split(b"\n"))):
        if x != y:
            bad += 1
            print("%s %r\n  reference %r\n  ours      %r" % (label, what(i), x[:300], y[:300]))
    return bad


def main():
    render, count, rng = arguments(__doc__)
    bad = 0
    with tempfile.TemporaryDirectory() as work:
        data, acts, calls = {}, [], []
        for i in range(count):
            fmt, refs = random_format(rng), []
            for j in range(rng.randint(0, 5)):
                data["v%d_%d" % (i, j)] = rng.choice(OPERANDS) if rng.random() < 0.85 else rng.randint(-20, 20)
                refs.append(".v%d_%d" % (i, j))
            data["f%d" % i] = fmt
            acts.append("{{printf .f%d %s}}\n" % (i, " ".join(refs)))
            calls.append((fmt, [data[r[1:]] for r in refs]))
        bad += compare(render, work, "".join(acts), data, "printf", lambda i: calls[i] if i < len(calls) else None)
        # Mostly short values; some long enough to cross the escapers' 16-byte blocks.
        sizes = [rng.randint(0, 8) if rng.random() < 0.7 else rng.randint(9, 40) for _ in range(count)]
        values = ["".join(rng.choice(PIECES) for _ in range(n)) for n in sizes]
        for pre, post in CONTEXTS:
            bad += compare(render, work, "{{range .vs}}" + pre + "{{.}}" + post + "\n{{end}}", {"vs": values},
                           "context " + pre, lambda i: values[i] if i < len(values) else None)
    print("%d printf calls and %d values in %d contexts: %d lines differ" % (count, count, len(CONTEXTS), bad))
    sys.exit(1 if bad else 0)


main()
