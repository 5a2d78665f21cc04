#!/usr/bin/python3
"""Differential run on random templates: HTML fragments in every escaping
context, actions, if/range/with (with break and continue) and template calls,
each rendered by the reference engine (scripts/oracle.sh) and by
template-render; prints every template whose output, error or exit status
differs. Templates that recurse without end and stop at the depth limit with
the same error on both sides are counted apart.

Two readings differ from the reference engine on purpose, and their
differences are expected here (an error where the reference engine renders,
or output where it refuses; where both refuse, the error is the same): a
later call of an escaped copy continues from where the copy ends, and every
{{continue}} of a range body must agree with the loop (the reference engine
checks only the last one). The reference
engine also spins on some recursive templates; a side that runs over 60 s
reads as a difference.

    random_diff.py TEMPLATE_RENDER_BINARY [COUNT] [SEED]
"""
import json
import os
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from reference_diff import ORACLE, arguments, run  # noqa: E402

DATA = {"W": "red", "X": "a<b\"c'd&e /x+y", "S": "\u0001\b\t\n\u000b\f\r\"&'+/<>\\`$()*-.?[]^{|}\u2028 é",
        "E": "", "N": 42, "F": 1.5, "T": True, "Z": None, "U": "javascript:alert(1)",
        "H": "HTTPS://ok.example/a b?q=1&r=<2>#f", "P": "a b,c?d#e%zz%41", "Q": "q&a=b c/d",
        "Set": "/a.png 1x, javascript:x 2x", "Css": "a;b", "L": [1, 2.5, "x", None, {"b": 1, "a": "<"}],
        "M": {"k": "v", "a": [True, False], "z": None}, "Names": ["a", "b", "c"], "Nil": []}

PIECES = [
    '<a href="', '<a title="', "<a title='", '<a title=', '<a href=', '">', "'>", '>', ' ',
    '<p ', '<img srcset="', '<a onclick="', "<a onclick='", '<p style="', '<script>',
    '</script>', '<style>', '</style>', '<textarea>', '</textarea>', '<title>', '</title>',
    '<!--', '-->', 'x', 'a b', '/', '//', '/*', '*/', '"', "'", '?', '#', '=', 'url(', ')',
    '(', '[', ']', '{', '}', '\\', '&amp;', '&#39;', '&quot;', 'return ', '++', '+', '-',
    '\n', ';', ',', ':', '<', '</a>', '<b>', 'javascript:', 'http://h/', '%', '1.',
    '<script type="text/plain">', 'data-url="', 'class=', '<input ', 'checked ',
    'x = ', ' / ', '/re/', 'typeof ', '`', '${', '"str', "'s", '<script>var a = ',
    '<style>p { color: ', 'background: url("', "url('", ' !important', '@import ',
    '<a href="/p?q=', '&', '<img src=', '<svg>', '<a xlink:href="', '&#x3c;', '&lt;',
    '</scr', 'ipt>', '<!DOCTYPE html>', '\\u2028', '\\x3c', 'a.b', '0x1', '?:',
]
ACTIONS = ['{{.X}}', '{{.W}}', '{{.N}}', '{{.U}}', '{{.L}}', '{{.M}}', '{{.E}}', '{{.S}}',
           '{{.F}}', '{{.Z}}', '{{.X | html}}', '{{urlquery .Q}}', '{{.P}}', '{{print .W .N}}',
           '{{/* c */}}', '{{$v := .W}}', '{{template "c" .W}}', '{{template "c" .X}}',
           '{{template "d" .}}', '{{.S | printf "%q"}}', '{{js .X}}', '{{html .X .N}}',
           '{{.Set}}', '{{.Css}}', '{{.H}}', '{{len .Names}}', '{{index .Names 1}}']


def block(rng, depth, in_loop=False):
    """Random template text; in a range body (in_loop) a few actions are
    {{break}} and {{continue}}."""
    out = []
    for _ in range(rng.randint(1, 6)):
        r = rng.random()
        if r < 0.5:
            out.append(rng.choice(PIECES))
        elif in_loop and r < 0.53:
            out.append(rng.choice(['{{break}}', '{{continue}}']))
        elif r < 0.8 or depth >= 3:
            out.append(rng.choice(ACTIONS))
        else:
            kind = rng.choice(['if .T', 'if .E', 'range .Names', 'with .W', 'range .Nil'])
            s = '{{' + kind + '}}' + block(rng, depth + 1, in_loop or kind.startswith('range'))
            if rng.random() < 0.4:
                s += '{{else}}' + block(rng, depth + 1, in_loop)
            out.append(s + '{{end}}')
    return ''.join(out)


def endless_recursion(want, got):
    """Both stop at the depth limit with the same error, ours having written
    the same or less before it."""
    return (want[0] == got[0] == 2 and want[2] == got[2] and b"exceeded maximum template depth" in want[2]
            and want[1].startswith(got[1]))


def main():
    render, count, rng = arguments(__doc__)
    bad = accepted = 0
    with tempfile.TemporaryDirectory() as work:
        with open(os.path.join(work, "data.json"), "w") as f:
            json.dump(DATA, f)
        for _ in range(count):
            text = ('{{define "c"}}' + block(rng, 1) + '{{end}}{{define "d"}}' + block(rng, 1) +
                    '{{end}}' + block(rng, 0))
            with open(os.path.join(work, "t.gohtml"), "w") as f:
                f.write(text)
            args = ["--data", "data.json", "t.gohtml"]
            want = run([ORACLE] + args, work)
            got = run([render] + args, work)
            if want != got and endless_recursion(want, got):
                accepted += 1
            elif want != got:
                bad += 1
                print("DIFF for template:", repr(text))
                for who, (st, out, err) in (("reference", want), ("ours", got)):
                    print("  %-9s status %d, %d bytes out, stdout %r..., stderr %r" %
                          (who, st, len(out), out[:200], err[:300]))
    print("%d templates, %d differ (and %d stop at the depth limit, as accepted)" % (count, bad, accepted))
    sys.exit(1 if bad else 0)


main()
