"""What the random differential runs of the template engine share: their
command line, the reference engine's path, and running one side of a
comparison.

    render, count, rng = reference_diff.arguments(__doc__)
    want = reference_diff.run([reference_diff.ORACLE, "t.gohtml"], work)
    want, got = reference_diff.render_both(render, work, text, data)
"""
import json
import os
import random
import subprocess
import sys

ORACLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "oracle.sh")


def arguments(usage, default_count=500):
    """TEMPLATE_RENDER_BINARY [COUNT] [SEED] from sys.argv: the binary's
    absolute path, the count, and a random generator seeded with SEED
    (default 1). Exits with `usage` when the words are off."""
    words = sys.argv[1:]
    try:
        if not 1 <= len(words) <= 3:
            raise ValueError("wants 1 to 3 arguments, got %d" % len(words))
        count = int(words[1]) if len(words) > 1 else default_count
        seed = int(words[2]) if len(words) > 2 else 1
    except ValueError as e:
        sys.exit("%s: %s\n%s" % (os.path.basename(sys.argv[0]), e, usage))
    return os.path.abspath(words[0]), count, random.Random(seed)


def run(cmd, cwd, timeout=60):
    """The exit status, stdout and stderr (bytes) of cmd run in cwd; a run
    that takes longer than `timeout` seconds is killed and reads as status
    -1 with "timed out" on stderr (the reference engine can spin on some
    recursive templates)."""
    try:
        p = subprocess.run(cmd, cwd=cwd, capture_output=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return -1, b"", b"timed out after %d s" % timeout
    return p.returncode, p.stdout, p.stderr


def render_both(render, work, text, data):
    """Writes text as t.gohtml and data as d.json in work and renders them
    with the reference engine and with render: (reference, ours), each as
    run() gives it."""
    with open(os.path.join(work, "t.gohtml"), "w") as f:
        f.write(text)
    with open(os.path.join(work, "d.json"), "w") as f:
        json.dump(data, f)
    args = ["--data", "d.json", "t.gohtml"]
    return run([ORACLE] + args, work), run([render] + args, work)
