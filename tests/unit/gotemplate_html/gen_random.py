#!/usr/bin/env python3
"""Writes N random templates (HTML fragments, actions and control structures)
into FOLDER, with the cases' data, for a differential run:

    gen_random.py FOLDER N [SEED]
    ./regen.sh FOLDER
    GOTEMPLATE_HTML_CASES=FOLDER build/.../test_gotemplate_html
"""
import os
import random
import shutil
import sys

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
    '</scr', 'ipt>', '<!DOCTYPE html>', '\u2028', '\x3c', 'a.b', '0x1', '?:',
]
ACTIONS = ['{{.X}}', '{{.W}}', '{{.N}}', '{{.U}}', '{{.L}}', '{{.M}}', '{{.E}}', '{{.S}}',
           '{{.F}}', '{{.Z}}', '{{.X | html}}', '{{urlquery .Q}}', '{{.P}}', '{{print .W .N}}',
           '{{/* c */}}', '{{$v := .W}}', '{{template "c" .W}}', '{{template "c" .X}}']


def block(rng, depth):
    out = []
    for _ in range(rng.randint(1, 6)):
        r = rng.random()
        if r < 0.5:
            out.append(rng.choice(PIECES))
        elif r < 0.8 or depth >= 3:
            out.append(rng.choice(ACTIONS))
        else:
            kind = rng.choice(['if .T', 'if .E', 'range .Names', 'with .W', 'range .Nil'])
            s = '{{' + kind + '}}' + block(rng, depth + 1)
            if rng.random() < 0.4:
                s += '{{else}}' + block(rng, depth + 1)
            out.append(s + '{{end}}')
    return ''.join(out)


def main():
    folder, n = sys.argv[1], int(sys.argv[2])
    rng = random.Random(int(sys.argv[3]) if len(sys.argv) > 3 else 1)
    os.makedirs(folder, exist_ok=True)
    here = os.path.dirname(os.path.abspath(__file__))
    shutil.copy(os.path.join(here, 'cases', 'data.json'), os.path.join(folder, 'data.json'))
    for i in range(n):
        text = ('{{define "c"}}' + block(rng, 1) + '{{end}}{{define "d"}}' + block(rng, 1) +
                '{{end}}' + block(rng, 0))
        with open(os.path.join(folder, 'r%05d.tmpl' % i), 'w') as f:
            f.write(text)


main()
