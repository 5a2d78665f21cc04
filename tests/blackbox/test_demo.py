"""`make demo` (scripts/demo.sh): the bundled API mirror and the server come
up together with the whole catalogue, and Ctrl-C (SIGINT to the terminal's
process group) stops both."""
import os
import pathlib
import shutil
import signal
import subprocess
import tempfile
import time
import urllib.request

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
MIRROR = ROOT.parent / "shared" / "tools" / "pokeapi-mirror" / "mirror.py"


def default_sigint():
    # Ctrl-C at a terminal reaches a shell whose SIGINT is not ignored; a test
    # run started in the background inherits it ignored, and bash cannot trap
    # a signal that was ignored when it started.
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def test_demo_serves_the_mirror_and_ctrl_c_stops_both(tmp_path):
    if not MIRROR.exists():
        pytest.fail(f"the mirror is missing: {MIRROR} (../shared beside the checkout)")
    build = pathlib.Path(os.environ.get("QUORVANE_BUILD", ROOT / "build"))
    log = tmp_path / "demo.log"
    work = pathlib.Path(tempfile.mkdtemp(prefix="qv-demo-test-", dir="/tmp"))
    with open(log, "wb") as out:
        p = subprocess.Popen([str(ROOT / "scripts" / "demo.sh"), str(build)], stdout=out, stderr=subprocess.STDOUT,
                             env={**os.environ, "QV_DEMO_DIR": str(work)}, start_new_session=True,
                                 preexec_fn=default_sigint)
    try:
        deadline = time.monotonic() + 120
        while "Listening on :8080" not in log.read_text(errors="replace"):
            assert p.poll() is None and time.monotonic() < deadline, log.read_text(errors="replace")
            time.sleep(0.2)
        assert "Listening on :8080 with 1154 Pokémon" in log.read_text()
        with urllib.request.urlopen("http://127.0.0.1:8080/", timeout=10) as r:
            body = r.read().decode()
        assert r.status == 200 and 'data-shown="1154">1154</strong> of <strong>1351</strong>' in body
        os.killpg(p.pid, signal.SIGINT)
        assert p.wait(timeout=30) == 130
        text = log.read_text()
        assert "Server exiting.." in text and "demo: stopped the server and the mirror" in text
        assert not (work / "mirror" / "nginx.pid").exists(), "the mirror's nginx is still running"
    finally:
        if p.poll() is None:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()
        # The mirror's nginx runs in a session of its own.
        subprocess.run([str(MIRROR), "stop", "--dir", str(work / "mirror")], capture_output=True, timeout=30)
        shutil.rmtree(work, ignore_errors=True)
