"""systemd: the notification protocol on a socket of the test's own, and the
unit file as systemd-analyze reads it."""
import pathlib
import shlex
import shutil
import signal
import subprocess
import time

import pytest

from opskit import ALL, FakeAPI, NotifySocket, OpsServer, build_dir, write_catalogue

ROOT = pathlib.Path(__file__).resolve().parents[3]


def test_ready_reloading_stopping(tmp_path):
    api = FakeAPI(write_catalogue(tmp_path / "catalogue"))
    manager = NotifySocket(tmp_path)
    try:
        s = OpsServer(tmp_path / "run", api.host, api.ca, env={"NOTIFY_SOCKET": manager.path}).start()
        assert manager.receive() == f"READY=1\nSTATUS=Serving {len(ALL)} Pokémon"
        s.send(signal.SIGHUP)
        reloading = manager.receive().split("\n")
        assert reloading[0] == "RELOADING=1"
        assert reloading[1].startswith("MONOTONIC_USEC=") and int(reloading[1].split("=")[1]) > 0
        assert manager.receive() == f"READY=1\nSTATUS=Serving {len(ALL)} Pokémon"
        s.send(signal.SIGTERM)
        assert manager.receive() == "STOPPING=1"
        assert s.proc.wait(15) == 0
        s.stop()
    finally:
        manager.close()
        api.close()


def reload_sends_sighup(unit_text):
    """Runs the unit's ExecReload as systemd would (MAINPID set, $$ as $)
    against a process of the test's own, which must get SIGHUP."""
    line = next(l for l in unit_text.splitlines() if l.startswith("ExecReload="))
    argv = shlex.split(line[len("ExecReload="):].replace("$$", "$"))
    target = subprocess.Popen(["/bin/sh", "-c", "trap 'echo hup; exit 0' HUP; while :; do sleep 0.1; done"],
                              stdout=subprocess.PIPE, text=True)
    try:
        time.sleep(0.3)  # the trap is set
        subprocess.run(argv, env={"PATH": "/usr/bin:/bin", "MAINPID": str(target.pid)}, check=True, timeout=10)
        out, _ = target.communicate(timeout=10)
        assert out.strip() == "hup"
    finally:
        if target.poll() is None:
            target.kill()
            target.wait()


def test_unit_verifies(tmp_path):
    tool = shutil.which("systemd-analyze")
    if not tool:
        pytest.skip("systemd-analyze is not installed")
    binary = build_dir() / "cmd" / "quorvane" / "quorvane"
    unit = tmp_path / "quorvane.service"
    text = (ROOT / "packaging" / "quorvane.service").read_text()
    assert "Type=notify\n" in text
    reload_sends_sighup(text)
    unit.write_text(text.replace("/usr/bin/quorvane", str(binary)))
    r = subprocess.run([tool, "verify", str(unit)], capture_output=True, text=True, timeout=60)
    if r.returncode != 0 and "Failed to" in r.stderr and "quorvane" not in r.stderr:
        pytest.skip(f"systemd-analyze does not run here: {r.stderr.strip()}")
    assert (r.returncode, r.stderr) == (0, "")
