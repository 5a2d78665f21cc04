#!/usr/bin/python3
"""Differential run of the scanner and parser on random template texts:
actions built from a soup of tokens (literals of every kind, malformed
ones, keywords, declarations, trim markers, parentheses, line breaks) and
nested if/range/with/block/define structures, most of them broken somewhere.
Each text is rendered by the reference engine (scripts/oracle.sh) and by the
given template-render; prints every text whose first line of output, error
or exit status differs. The first error and its line are what is compared:
a parse error must be the same error at the same line.

    parse_diff.py TEMPLATE_RENDER_BINARY [COUNT] [SEED]
"""
import os
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from reference_diff import ORACLE, arguments, run  # noqa: E402

ATOMS = ['.', '.A', '.A.B', '$', '$x', '$i', '$x.A', 'nil', 'true', 'false', '1', '-2', '0x1F', '1.5', '1e3',
         "'a'", '"s"', '`r`', 'printf', 'len', 'index', 'nope', '(', ')', '|', ' ', ' ', ',', ':=', '=',
         '0b101', '0o17', '017', '1_000', '1i', '1+2i', '0x1p-2', '.5', '5.', '1__0', '0x_1', '08', '1e', '0x',
         '+', '-', '"\\x41"', '"\\q"', "'\\n'", "'ab'", '\n', '$y', '(.A).B', '"a', "'", '`', '#', '\u00e9',
         '0X1P4', '1E+5', '9223372036854775808', '18446744073709551616', '1e400', '0x1.8p1', '0.0i', '1.5e-3i']
KEYWORDS = ['if', 'else', 'end', 'range', 'with', 'define "d"', 'block "b" .', 'template "d"', 'template "x" .',
            'break', 'continue', 'else if', '/* c */', 'define', 'template', 'block "b"', 'define `d`',
            'else with', 'range $i, $x =', 'with $x = .']
DECLARATIONS = ['$x := ', '$x = ', '$i, $x := ', '$i, $x, $y := ', '$x, $y = ']


def action(rng):
    parts = []
    if rng.random() < 0.3:
        parts.append(rng.choice(KEYWORDS) + (' ' if rng.random() < 0.6 else ''))
    if rng.random() < 0.15:
        parts.append(rng.choice(DECLARATIONS))
    for _ in range(rng.randint(0, 5)):
        parts.append(rng.choice(ATOMS) + (' ' if rng.random() < 0.5 else ''))
    left = rng.choice(['{{', '{{', '{{', '{{- ', '{{-'][:5 if rng.random() < 0.2 else 4])
    right = rng.choice(['}}', '}}', '}}', ' -}}', '-}}', '}', ''][:7 if rng.random() < 0.2 else 4])
    return left + ''.join(parts) + right


def structure(rng, depth):
    out = []
    for _ in range(rng.randint(0, 4)):
        r = rng.random()
        if r < 0.25:
            out.append(rng.choice(['x', ' ', '\n', 'a\nb']))
        elif r < 0.5 and depth < 6:
            head = rng.choice(['if', 'range', 'with', 'block "b"', 'define "d"'])
            pipe = rng.choice(['.', '.A', '$x := .A', '$i, $x := .', '(.A)', 'eq 1 1', '(len (index . 1))'])
            out.append('{{' + head + ' ' + pipe + '}}' + structure(rng, depth + 1))
            if rng.random() < 0.4:
                out.append(rng.choice(['{{else}}', '{{else if .B}}', '{{ else }}', '{{- else -}}']))
                out.append(structure(rng, depth + 1))
            if rng.random() < 0.95:
                out.append(rng.choice(['{{end}}', '{{ end }}', '{{end -}}', '{{end .}}']))
        else:
            out.append(action(rng))
    return ''.join(out)


def text(rng):
    if rng.random() < 0.7:
        return structure(rng, 0)
    return ''.join(action(rng) if rng.random() < 0.6 else rng.choice(['x', '\n', ' '])
                   for _ in range(rng.randint(1, 6)))


def first_line(result):
    status, out, err = result
    return status, (out + err).split(b'\n')[0]


def main():
    render, count, rng = arguments(__doc__, default_count=2000)
    bad = 0
    with tempfile.TemporaryDirectory() as work:
        for _ in range(count):
            t = text(rng)
            with open(os.path.join(work, "t.gohtml"), "w") as f:
                f.write(t)
            want = first_line(run([ORACLE, "t.gohtml"], work))
            got = first_line(run([render, "t.gohtml"], work))
            if want != got:
                bad += 1
                print("DIFF for template:", repr(t))
                print("  reference status %d: %r" % want)
                print("  ours      status %d: %r" % got)
    print("%d templates, %d differ" % (count, bad))


if __name__ == "__main__":
    main()
