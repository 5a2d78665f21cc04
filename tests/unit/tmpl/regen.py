#!/usr/bin/python3
"""Regenerates the expected outputs of the differential cases with the
reference engine (scripts/oracle.sh).

Case files (cases/*.txt; tests/unit/tmpl_html/cases/*.txt are read the
same way when given as arguments) hold records:

    ## case: NAME
    ## args: --as pagedata --exec other.gohtml    (optional; flags before the files)
    ## dir: x.gohtml                               (optional; a directory in the case folder)
    ## file: t.gohtml                              (one or more; parsed in this order)
    TEMPLATE TEXT (the line end before the next "## " line is not part of it;
    end a text with an empty line to keep one)
    ## data                                        (optional; JSON, written to data.json)
    {"a": 1}
    ## end

A "## data" block before the first case is the file's shared data: every
case without a "## data" of its own runs with it, and "## data: none" runs a
case without data.

Each case runs in a fresh folder with relative paths, so texts that name a
path read the same everywhere. The expectations go to expected/FILE.txt as

    ## case: NAME
    ## status: N
    ## stdout: BYTES
    <BYTES bytes>
    ## stderr: BYTES
    <BYTES bytes>

Usage: regen.py [CASEFILE...]   (default: every cases/*.txt here)
"""
import os, shlex, subprocess, sys, tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ORACLE = os.path.join(HERE, "..", "..", "..", "scripts", "oracle.sh")


def parse_cases(path):
    cases, cur, section, shared = [], None, None, None
    with open(path, "rb") as f:
        lines = f.read().split(b"\n")
    body = []

    def flush():
        nonlocal body, section, shared
        if section == ("data", None) and cur is None:
            shared = b"\n".join(body)
        elif section is not None and cur is not None:
            text = b"\n".join(body)
            kind, name = section
            if kind == "file":
                cur["files"].append((name, text))
            elif kind == "data":
                cur["data"] = text
        body, section = [], None

    for line in lines:
        if line.startswith(b"## "):
            flush()
            head = line[3:].decode()
            key, _, val = head.partition(":")
            key, val = key.strip(), val.strip()
            if key == "case":
                cur = {"name": val, "args": [], "dirs": [], "files": [], "data": shared}
                cases.append(cur)
            elif key == "args":
                cur["args"] = shlex.split(val)
            elif key == "dir":
                cur["dirs"].append(val)
            elif key == "file":
                section = ("file", val)
            elif key == "data" and val == "none":
                cur["data"] = None
            elif key == "data":
                section = ("data", None)
            elif key == "end":
                pass
            else:
                raise SystemExit(f"{path}: unknown directive {head!r}")
        elif section is not None:
            body.append(line)
    flush()
    return cases


def run_case(c, oracle):
    with tempfile.TemporaryDirectory() as d:
        for name in c["dirs"]:
            os.makedirs(os.path.join(d, name), exist_ok=True)
        for name, text in c["files"]:
            p = os.path.join(d, name)
            os.makedirs(os.path.dirname(p), exist_ok=True)
            if not os.path.isdir(p):
                with open(p, "wb") as f:
                    f.write(text)
        args = list(c["args"])
        if c["data"] is not None:
            with open(os.path.join(d, "data.json"), "wb") as f:
                f.write(c["data"])
            args = ["--data", "data.json"] + args
        names = []
        for name, _ in c["files"]:
            if name not in names:
                names.append(name)
        p = subprocess.run([oracle] + args + names, cwd=d, capture_output=True)
        return p.returncode, p.stdout, p.stderr


def main():
    files = sys.argv[1:] or sorted(
        os.path.join(HERE, "cases", f) for f in os.listdir(os.path.join(HERE, "cases")) if f.endswith(".txt"))
    oracle = os.path.abspath(ORACLE)
    subprocess.run([oracle], capture_output=True)  # builds it once
    for path in files:
        out = []
        for c in parse_cases(path):
            rc, so, se = run_case(c, oracle)
            if rc > 3:
                raise SystemExit(f"oracle failed on {c['name']}: {se!r}")
            out.append(b"## case: " + c["name"].encode() + b"\n")
            out.append(b"## status: %d\n" % rc)
            out.append(b"## stdout: %d\n" % len(so) + so + b"\n")
            out.append(b"## stderr: %d\n" % len(se) + se + b"\n")
        exp_dir = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(path))), "expected")
        os.makedirs(exp_dir, exist_ok=True)
        with open(os.path.join(exp_dir, os.path.basename(path)), "wb") as f:
            f.write(b"".join(out))
        print(f"{os.path.basename(path)}: {len(out) // 4} cases")


if __name__ == "__main__":
    main()
