#!/usr/bin/python3
"""Records the reference engine's output (scripts/oracle.sh) for the cases of
the printing functions, the built-in functions and the HTML escapers.

Each case is one template run with JSON data ({"v": VALUE} or {"f": FORMAT,
"a0": ..., "a1": ...}); what the template prints around the action is
constant text, so the action's own output is the bytes between a known
prefix and suffix.

    escapers.txt   ## CHAIN (names of tmpl::html::Escaper, comma-separated)
                   ## value: JSON      then the output bytes up to "## end"
    printf.txt     ## format / args (JSON list)  then the output
    builtins.txt   ## call: TEMPLATE-CALL / args (JSON list)  then
                   ## out: BYTES or ## error: TEXT

Usage: regen.py   (rewrites the three .txt files next to it)
"""
import json, os, subprocess, sys, tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ORACLE = os.path.join(HERE, "..", "..", "..", "scripts", "oracle.sh")

# chain -> (prefix, suffix): the action {{.v}} sits between them.
CONTEXTS = [
    ("Text", "<p>", "</p>"),
    ("Rcdata", "<title>", "</title>"),
    ("Rcdata", "<textarea>", "</textarea>"),
    ("AttrValue", '<p title="', '">'),
    ("AttrValue", "<p title='", "'>"),
    ("AttrUnquoted", "<p title=", ">"),
    ("AttrName", "<p ", "=1>"),
    ("UrlFilter,UrlNormalize,AttrValue", '<a href="', '">'),
    ("UrlNormalize,AttrValue", '<a href="/x', '">'),
    ("UrlEscape,AttrValue", '<a href="/?q=', '">'),
    ("UrlFilter,UrlNormalize,AttrUnquoted", "<a href=", ">"),
    ("Srcset,AttrValue", '<img srcset="', '">'),
    ("JsValue", "<script>", "</script>"),
    ("JsString", '<script>"', '"</script>'),
    ("JsString", "<script>'", "'</script>"),
    ("JsRegexp", "<script>/", "/</script>"),
    ("JsValue,AttrValue", '<p onclick="', '">'),
    ("JsString,AttrValue", '<p onclick="\'', '\'">'),
    ("JsRegexp,AttrValue", '<p onclick="/', '/">'),
    ("CssValue", "<style>p{color:", "}</style>"),
    ("CssValue,AttrValue", '<p style="color:', '">'),
    ("UrlFilter,UrlNormalize", "<style>p{background:url(", ")}</style>"),
    ("UrlNormalize", "<style>p{background:url(/x", ")}</style>"),
    ("UrlFilter,CssEscape", '<style>p{content:"', '"}</style>'),
    ("CssEscape", '<style>p{content:"/x', '"}</style>'),
    ("CssEscape,AttrValue", '<p style="content:\'/x', '\'">'),
    ("Comment", "<!-- ", " -->"),
]

VALUES = [
    "", "plain", "a b", "<b>\"x\" & 'y'</b>", "+=`~!@#$%^&*()_{}[]|\\:;?,./",
    "\u00e9\u2028\u2029\ufeff\U0001F600", "\x00\x01\t\n\r\x0b\x0c\x7f",
    "javascript:alert(1)", "JavaScript:x", "http://a.b/c?d=e&f=g#h", "mailto:x@y",
    "/path/to a%20b%zz?q=1", "data:text/html,x", " https:x", "x:y/z", "a/b:c",
    "onclick", "href", "data-x", "style", "xmlns:a", "SRC", "title", "a-b", "a1",
    "expression(alert(1))", "red", "#fff", "10px solid", "url(x)", "-->", "</script>",
    "/* c */", "a\\b", "1e3", "${x}",
    "http://a/b.png 2x, http://c/d.png 100w", " x.png , javascript:y 1x,z.png",
    "a,b", "2x", "http://x/a b.png",
    0, 1, -5, 42, 3.5, -0.25, 1e21, 1e-7, 123456789, True, False, None,
    [1, "a", None], {"b": 1, "a": "<x>"}, [], {}, [[1], {"k": [True]}],
    "\\u0041", "foo/bar", "a'b", "\"", "'", "<!--", "&", "\xff",
    # A rewritten byte at each edge of the 16-, 8- and 4-byte blocks the
    # escapers scan in, and clean texts just over a block.
    "abc<", "abcd'", "abcdefg&", "abcdefgh\"", "abcdefghijklmno+", "abcdefghijklmnop<", "abcdefghijklmnopq",
    "abcdefghijklmnopqrstuvwxyz01234>", "abcdefghijklmnopqrstuvwxyz012345 x", "abcdefghijklmno\u00e9x",
    "http://a.b/cdefghijklmnopqrstuvwxyz/0123456789.png", "http://a.b/cdefghijkl%zz mnop&q=r+s",
    "/abcdefghijklmn/%41%4", "abcdefghijklmnopqrstuvwxyz0123\n",
    # Integers at the edges of their digit counts.
    9, 10, 99, 100, 999, 1000, 9999, 10000, -9999,
    # CSS words spelt apart, in other case, escaped; almost one.
    "e x p-r.e,s s i o n", "MozBinding", "exp\\72 ession", "expressio", "a--b",
    # CSS escapes of six hex digits and of five; past U+10FFFF; a surrogate.
    "\\000041x", "\\00004x", "\\110000x", "\\FFFFFFq", "\\10FFFFz", "\\d800 y",
    # Schemes folded as Unicode folds them: long s is s; dotted and dotless i are not i.
    "http\u017f://x", "HTTP\u017F:x", "https\u017f:x", "ma\u0131lto:x", "ma\u0130lto:x", "\u017f:x",
    # Schemes told from a URL's first eight bytes, and near misses.
    "HtTpS://a/b", "hTTp://a/b", "httpss://a/b", "http:/a/bcd", "https:x//a",
    # Runes an unquoted value writes as references (U+FDD0-U+FDEF, U+FFF0-U+FFFF) and their neighbours.
    "a\ufffdb", "\ufdd0\ufdef", "a\ufff0b\uffff", "\ufffe", "a\ufdcfb\ufdf0\uffef",
]


def run(template, data):
    with tempfile.TemporaryDirectory() as d:
        t = os.path.join(d, "t.gohtml")
        with open(t, "w", encoding="utf-8", newline="") as f:
            f.write(template)
        dp = os.path.join(d, "data.json")
        with open(dp, "w", encoding="utf-8") as f:
            json.dump(data, f)
        p = subprocess.run([ORACLE, "--data", dp, t], capture_output=True)
        return p.returncode, p.stdout, p.stderr.decode("utf-8", "replace")


def unescape_text(b):
    """Undoes element-text escaping of the action's output (no NUL in cases)."""
    out, i = bytearray(), 0
    reps = {b"&amp;": b"&", b"&lt;": b"<", b"&gt;": b">", b"&#34;": b'"', b"&#39;": b"'", b"&#43;": b"+"}
    while i < len(b):
        for k, v in reps.items():
            if b.startswith(k, i):
                out += v
                i += len(k)
                break
        else:
            out.append(b[i])
            i += 1
    return bytes(out)


def escapers():
    lines = []
    for chain, pre, post in CONTEXTS:
        for v in VALUES:
            rc, out, err = run(pre + "{{.v}}" + post, {"v": v})
            if rc != 0:
                continue  # an escaping error: not a case of the escaper itself
            pb, sb = pre.encode(), post.encode()
            if pre.startswith("<!--"):
                pb, sb = b"", b""  # the comment is dropped whole
            assert out.startswith(pb) and out.endswith(sb), (pre, v, out)
            body = out[len(pb):len(out) - len(sb)]
            lines.append(b"## " + chain.encode() + b"\n## value: " + json.dumps(v).encode() + b"\n" + body + b"\n## end\n")
    return b"".join(lines)


# printf: (format, args). Arguments are JSON values (integers int64, others
# float64), read from data fields as the test reads them.
FLOATS = [0.1, 1e-05, 100000000.0, 123456.0, 1234567.0, -0.0, 2.5e-300, 1.7976931348623157e+308,
          5e-324, 1.5, 2.5, -3.14159, 1e21, 0.000123456789, 255.0 + 0.5, 1e100]
PRINTF = []
for v in FLOATS:
    PRINTF.append(("%v|%e|%E|%f|%F|%g|%G|%b|%x|%X", [v] * 10))
    PRINTF.append(("%.3e|%.0f|%.2g|%#g|%#.3x|%+.1e|% g|%08.2f|%-9.1f|%+x|%.0x|%#v|%5.1v", [v] * 13))
INTS = [0, 1, -1, 7, -7, 255, 65, 233, 0x1F600, 9223372036854775807, -9223372036854775808, 0x10FFFF + 1]
for v in INTS:
    # (the escaped output cannot show a NUL: no %c of 0)
    PRINTF.append(("%v|%d|%b|%o|%O|%x|%X|%c|%q|%U|%#U|%+q|%#q" if v else "%v|%d|%b|%o|%O|%x|%X|%q|%U|%#U|%+q|%#q", [v] * 13))
    PRINTF.append(("%+d|% d|%08d|%-8d|%#x|%#X|%#o|%#b|%.5d|%8.3d|%.0d|%5.0d|%08.3d|%-05d|%#08x|%.6U|%x", [v] * 17))
STRINGS = ["", "abc", "h\u00e9llo", "a\"b\\c\n", "\u00e9\u0001\u200b", "`raw`", "\ufeff",
           "tab\there", "\U0001F600x"]
for v in STRINGS:
    PRINTF.append(("%v|%s|%q|%x|%X|% x|%#x|%# X|%10s|%-10s|%.1s|%05s|%.2q|%+q|%#q|%.1x|%8q", [v] * 17))
PRINTF += [
    # %#U of a surrogate: no quoted rune after it
    ("%#U|%#U|%#U|%#-12U|", [55296, 57343, 65, 55296]),
    # argument positions: unclosed, not a number, before a written width or '.',
    # moving the position for the next directive
    ("%[1|%d|%[12x|%[a1|%d", [3, -4]),
    ("%[1x|%d]", [3]),
    ("ab%12[12|%.[3d|", [3, 4]),
    # a malformed position lets another follow; a number, even out of range, does not
    ("%[x][2]*d|%[x][2].1d|%[x][1]d|%[9][1]d|%[0][2]d|%d|%[1[x|%[1000001][1]d|%[10000010][1]d", [3, -4, "s"]),
    ("%[1]5.[2]*d|%[2]5d %d|%.[2]5d|%[2]*%d|%.[2]*[1]d|%[1].d", [3, -4, 5]),
    # a written width or precision past the limit takes the rest of the format
    ("%10000010dabc|%d", [3]),
    ("x%.10000010d|%d", [3, 4]),
    ("%t|%v|%5t|%-6t|%d|%s", [True, False, True, False, True, True]),
    ("%v|%d|%s|%x|%q|%+v|%#v|%T", [[1, "a", None, 2.5, True]] * 8),
    ("%v|%d|%s|%x|%q|%+v|%#v|%T", [{"b": 1, "a": [1, 2], "c": None, "d": {"e": "f"}}] * 8),
    ("%v|%d|%s|%x|%T|%#v", [[]] * 6),
    ("%v|%d|%s|%x|%T|%#v", [{}] * 6),
    ("%6.2f|%-6d|%06d|% d", [[1.5, -2.25], [3, -4], [5, 6], [7, -8]]),
    ("%v|%d|%s|%T|%q|%x|%5v|%-5v|%05v", [None] * 9),
    ("%5.2f|%-+6d|%#x|%08.3f|%3c|%w|%z|%!|%.2s", ["b", "x", 1.5, "s", "xy", 1, "z", 2, 3.5]),
    ("%d %s", [1]),
    ("hi", ["a", 2, None, 1.5]),
    ("%d", [1, 2, "x", None, [1], {"a": 1}]),
    ("%[2]d %[1]d %d", [1, 2]),
    ("%[3]*.[2]*[1]f|%[1]d %d", [12.0, 2, 6]),
    ("%[0]d|%[5]d|%[x]d|%[1]", [1]),
    ("%[2]d|%d", [1]),
    ("%*d|%.*d|%-*d|%*d|%.*f", ["a", 1, "b", 2, 4, 7, -4, 8, -1, 2.5]),
    ("%*d|%.*d", [10000000, 1, 10000000, 1]),
    ("%", []),
    ("%5", [1]),
    ("%-", []),
    ("%.", [1]),
    ("%%|%5%|%-%", []),
    ("%v %v", ["a"]),
    ("%s|%d", ["\xff", "\xff"]),
    ("%c|%c|%c", [-1, 55296, 1114111]),
    ("%.3d|%+.3d|% 05d|%+05d|%x|%X|%o|%b|%O", [-5, 5, 5, -5, -255, -255, -8, -5, -8]),
    ("%U|%#U|%#U|%#.2U|%08U|%-8U|", [-1, 32, 0x1F600, 65, 65, 65]),
    ("%e|%f|%g|%v|%+v|% v|%08v|%x|%b|%.3g", [float("inf")] * 0 + [1e-320] * 10),
    ("%.60f|%.30e|%.20g|%#.0f|%#.0e|%#.0g|%#x", [0.1] * 7),
    # an index before a written width or precision; %w; %T's precision; zero padding
    ("%[4]6F x %t%0 F", ["a", -2, -0.0, 12, 7]),
    ("%[1].2f|%[2]*d|%.[1]2f|%[1]5.2f|%[3].*f|%-[1]d|%[1]-d|%.[3]*[1]f|%[1]", [1.5, 4, 2]),
    ("%-8w|%w|%w", [[1, "x", None], {"k": 1}, None]),
    ("%#.*O|%#5O|%#O|%O", [{}, 19, 1, 8, -8]),
    ("%-+4.0T|%0.4T|%.0T|%+.0T|%0#12.2T|%06T", [0, 1e-07, "s", None, None, True]),
    ("%#0 10c|%#+05c|%05q|%-05c|%05U|%08.3U", [255, 255, 97, 97, 97, 97]),
    ("% #012v|%#+.2v|%#.0v|%#5v|%#v", ["a\"b", "\u00e9\u200b\t", {"k": 1, "a": [2.5]}, [1, "x", None], [None]]),
    ("%06x|%.0x|%06X|%-6x|", ["", "a", "", ""]),
    ("%#X|%#x|%#.2X|%#g|%#G", [2.5, 2.5, 2.5, 2.5, 2.5]),
    ("%8v|%-8v|%08d", [[1, None, "a"], {"a": None}, [None, 2]]),
    ("%06v|%-06v|%0+ 6v|%6v", [None, None, None, None]),
    ("%v|%.1f|%5.1f|%x|%g", [123456789012345678901234.0] * 5),
]

# builtins: (call, args). An argument "$missing" is a key absent from the
# data; the others are data fields.
LIST = [1, 2, 3]
MAP = {"a": 1, "b": [1], "n": None}
BUILTINS = []
def B(call, *args):
    BUILTINS.append((call, list(args)))
for x in [0, 1, "", "a", None, [], [0], {}, {"a": 1}, True, False, 0.0, 2.5, "$missing"]:
    B("not", x)
    B("and", x, "last")
    B("or", x, "last")
    B("len", x)
for x in [0, 1, 2, 3, -1, "a", 1.5, None, "$missing", True]:
    B("index", LIST, x)
    B("index", "h\u00e9llo", x)
    B("slice", LIST, x)
    B("slice", "h\u00e9llo", x)
for k in ["a", "b", "n", "x", 1, None, "$missing"]:
    B("index", MAP, k)
B("index", MAP, "b", 0)
B("index", MAP, "x", 0)
B("index", MAP, "n", 0)
B("index", None, 0)
B("index", "$missing", 0)
B("index", LIST, 0, 1)
B("index", 3, 1)
B("index", LIST)
B("index", [[1, [2, 3]]], 0, 1, 1)
B("slice", LIST)
B("slice", LIST, 1, 2)
B("slice", LIST, 1, 2, 3)
B("slice", LIST, 0, 1, 2, 3)
B("slice", LIST, 2, 1)
B("slice", LIST, 1, 3, 2)
B("slice", LIST, 3)
B("slice", LIST, 1, 4)
B("slice", LIST, 0, 1, 4)
B("slice", LIST, 4)
B("slice", LIST, 5)
B("index", [1, 2, 3, 4, 5], 5)
B("index", [1, 2, 3, 4, 5], 6)
B("index", [], 0)
B("index", "abc", 3)
B("index", [1, 2, 3, 4, 5], 7)
B("index", [1, 2, 3, 4, 5], 8)
B("slice", [1, 2, 3, 4, 5, 6, 7, 8, 9], 2, 16)
B("slice", "abc", 1, 2, 3)
B("slice", "abc", 1, 3)
B("slice", None, 1)
B("slice", 3, 1)
B("slice", MAP, 1)
B("slice", "$missing")
COMPARE = [1, 2, 1.5, 2.5, "a", "b", True, False, None, "$missing", LIST, [], MAP, {}]
for a in COMPARE:
    for b in COMPARE:
        for f in ["eq", "ne", "lt", "le", "gt", "ge"]:
            B(f, a, b)
B("eq", 1)
B("eq", 1, 2, 1)
B("eq", 1, 2, LIST)
B("eq", 1, 1, LIST)
B("eq", "a", "b", "c", "a")
for f in ["print", "println", "html", "js", "urlquery"]:
    B(f)
    B(f, "a")
    B(f, 1, 2)
    B(f, "a", 1, "b", 2, 3, "c")
    B(f, None)
    B(f, "$missing")
    B(f, None, 1)
    B(f, "$missing", "a")
    B(f, LIST, MAP)
    B(f, "<a href='x'>\"y\" & z=1+2</a>\u00e9\u2028\u0001\t\n\u007f\ufeff")
B("call", 1)
B("call", None)
B("call", "$missing")
B("call", "f")
B("printf", "%d-%s", 1, "a")
B("printf", 1)


def template_args(args):
    refs, data = [], {}
    for k, a in enumerate(args):
        if a == "$missing":
            refs.append(".missing")
        else:
            data["a%d" % k] = a
            refs.append(".a%d" % k)
    return refs, data


def printf_cases():
    out = []
    for fmt, args in PRINTF:
        refs, data = template_args(args)
        data["f"] = fmt
        rc, o, err = run("{{printf .f " + " ".join(refs) + "}}", data)
        assert rc == 0, (fmt, err)
        out.append(b"## format: " + json.dumps(fmt).encode() + b"\n## args: " + json.dumps(args).encode() +
                   b"\n" + unescape_text(o) + b"\n## end\n")
    return b"".join(out)


def builtin_cases():
    out = []
    for call, args in BUILTINS:
        refs, data = template_args(args)
        expr = call + "".join(" " + r for r in refs)
        rc, o, err = run("{{$r := " + expr + "}}{{printf \"%T|%v\" $r $r}}", data)
        head = b"## call: " + call.encode() + b"\n## args: " + json.dumps(args).encode() + b"\n"
        if rc == 0:
            out.append(head + b"## out\n" + unescape_text(o) + b"\n## end\n")
        else:
            e = err.strip()
            e = e[len("exec: "):] if e.startswith("exec: ") else e
            marker = "error calling " + call + ": "
            if marker in e:
                e = e[e.index(marker) + len(marker):]
            else:
                e = e[e.index(">: ") + 3:] if ">: " in e else e
            out.append(head + b"## error\n" + e.encode() + b"\n## end\n")
    return b"".join(out)


if __name__ == "__main__":
    what = sys.argv[1:] or ["escapers", "printf", "builtins"]
    if "printf" in what:
        with open(os.path.join(HERE, "printf.txt"), "wb") as f:
            f.write(printf_cases())
    if "builtins" in what:
        with open(os.path.join(HERE, "builtins.txt"), "wb") as f:
            f.write(builtin_cases())
    if "escapers" in what:
        with open(os.path.join(HERE, "escapers.txt"), "wb") as f:
            f.write(escapers())
