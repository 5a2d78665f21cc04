#!/usr/bin/python3
"""Random differential run of printf-heavy templates: each template mixes
printf calls whose format is a constant of the template (read once when the
template is compiled) with piped and nested calls, print and println, literal and data
operands, too few and too many arguments, variables, range bodies and
several escaping contexts; each is rendered by the reference engine
(scripts/oracle.sh) and by the given template-render, and every template
whose output or error differs is printed. %p is left out: pointers have no
stable value here.

    printf_diff.py TEMPLATE_RENDER_BINARY [COUNT] [SEED]
"""
import json
import os
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from reference_diff import arguments, render_both  # noqa: E402

VALUES = [0, 7, -42, 255, 65, 0x1F600, 9223372036854775807, -9223372036854775808, 3.5, -0.0, 0.1, 2.675,
          9.995, 1e21, 1e-7, 123456.789, 5e-324, "", "a", "mike-0", "h\u00e9llo", "a\"b<c>&'", "tab\there",
          "\u00e9\u200b", "x" * 40, True, False, None, [1, "x", None], {"k": 1, "a": [2.5]}, [], {}]
LITERALS = ["0", "7", "-3", "1.5", "-2.25", "1e3", "0x1F", "'x'", "\"s\"", "\"<b>\"", "true", "false", "nil",
            "1i", "2.5e-3"]
VERBS = "vvvddddsssqxXfffeEgGtbcoOUT%"
FLAGS = "#0+- "
CONTEXTS = [("", ""), ('<p title="', '">'), ("<p title='", "'>"), ("<p title=", ">"), ('<a href="/x?q=', '">'),
            ('<a href="', '">'), ("<script>var x = ", ";</script>"), ("<script>var s = \"", "\";</script>"),
            ("<style>p{color: ", "}</style>"), ("<textarea>", "</textarea>"), ("<!-- ", " -->")]


def directive(rng, plain):
    s = "%" + "".join(rng.sample(FLAGS, rng.choice([0, 0, 0, 1, 1, 2])))
    if not plain and rng.random() < 0.05:
        s += "[%d]" % rng.randint(0, 3)
    r = rng.random()
    if r < 0.35:
        s += str(rng.choice([1, 2, 3, 5, 8, 12, 20, 70]))
    elif r < 0.37 and not plain:
        s += "*"
    if rng.random() < 0.35:
        s += "." + str(rng.choice([0, 1, 2, 3, 6, 17, 20]))
    return s + rng.choice(VERBS)


def random_format(rng):
    plain = rng.random() < 0.9  # no '*' or [n]: the prepared path
    parts = []
    for _ in range(rng.randint(0, 4)):
        parts.append(rng.choice(["", "", "|", " x ", "-", "<", "&", "\u00e9", ":"]))
        parts.append(directive(rng, plain))
    parts.append(rng.choice(["", "", "%", "%-5.", " end"]))
    return "".join(parts)


def operand(rng, refs):
    r = rng.random()
    if r < 0.6:
        return rng.choice(refs)
    if r < 0.9:
        return rng.choice(LITERALS)
    return "(len .l)"


def call(rng, refs, depth=0):
    fmt = random_format(rng)
    n = fmt.count("%") - 2 * fmt.count("%%")
    count = max(0, n + rng.choice([0, 0, 0, 0, -1, 1, 2]))
    args = [operand(rng, refs) for _ in range(count)]
    if depth == 0 and args and rng.random() < 0.15:
        args[rng.randrange(len(args))] = "(" + call(rng, refs, 1) + ")"
    return "printf %s %s" % (json.dumps(fmt, ensure_ascii=False), " ".join(args))


def action(rng, names):
    refs = ["." + n for n in names]
    r = rng.random()
    if r < 0.55:
        return "{{%s}}" % call(rng, refs)
    if r < 0.7:
        return "{{%s | %s}}" % (operand(rng, refs), call(rng, refs))
    if r < 0.78:
        return "{{$v := %s}}[{{$v}}]" % call(rng, refs)
    if r < 0.86:
        return "{{range $i, $e := .l}}({{%s}}){{end}}" % call(rng, [".", "$i", "$e", "$.a"])
    if r < 0.9:
        fn = rng.choice(["print", "println"])
        return "{{%s %s}}" % (fn, " ".join(operand(rng, refs) for _ in range(rng.randint(0, 4))))
    if r < 0.94:
        return "{{if eq (printf \"%%v\" %s) \"7\"}}seven{{else}}{{%s}}{{end}}" % (rng.choice(refs), call(rng, refs))
    return "{{with %s}}{{%s}}{{end}}" % (rng.choice(refs), call(rng, [".", "$.b"]))


def main():
    render, count, rng = arguments(__doc__, 2000)
    names = ["a", "b", "c", "d", "e"]
    bad = 0
    with tempfile.TemporaryDirectory() as work:
        for t in range(count):
            data = {n: rng.choice(VALUES) for n in names}
            data["l"] = [rng.choice(VALUES) for _ in range(rng.randint(0, 3))]
            body = []
            for _ in range(rng.randint(2, 6)):
                pre, post = rng.choice(CONTEXTS)
                body.append(pre + action(rng, names) + post)
            text = "\n".join(body) + "\n"
            want, got = render_both(render, work, text, data)
            if want != got:
                bad += 1
                if bad <= 30:
                    # From a little before the first byte that differs.
                    at = next((k for k, (x, y) in enumerate(zip(want[1], got[1])) if x != y),
                              min(len(want[1]), len(got[1])))
                    at = max(0, at - 100)
                    print("template %d differs:\n%s  data %s\n  reference %r\n  ours      %r" %
                          (t, text, json.dumps(data)[:300], (want[0], want[1][at:at + 300], want[2][:300]),
                           (got[0], got[1][at:at + 300], got[2][:300])))
    print("%d printf-heavy templates: %d differ" % (count, bad))
    sys.exit(1 if bad else 0)


main()
