"""Shared fixtures for black-box tests of the built binary.

Each test runs the binary in a fresh temporary working directory. The binary is
found under $QUORVANE_BUILD (default: build/ in the checkout).
"""
import os
import pathlib

import pytest

from quorvane_proc import ServerProcess, write_site

ROOT = pathlib.Path(__file__).resolve().parents[2]


def build_dir() -> pathlib.Path:
    return pathlib.Path(os.environ.get("QUORVANE_BUILD", ROOT / "build"))


@pytest.fixture
def quorvane_bin() -> pathlib.Path:
    p = build_dir() / "cmd" / "quorvane" / "quorvane"
    if not p.exists():
        pytest.fail(f"binary not built: {p}")
    return p


@pytest.fixture
def workdir(tmp_path, monkeypatch) -> pathlib.Path:
    monkeypatch.chdir(tmp_path)
    return tmp_path


@pytest.fixture
def site_dir(workdir) -> pathlib.Path:
    """A working directory with config.toml and a minimal template tree."""
    return write_site(workdir)


@pytest.fixture
def start_server(quorvane_bin, workdir):
    """start_server() runs the binary in the working directory; it is killed
    (by its pid) at the end of the test if still running."""
    started = []

    def start():
        p = ServerProcess(quorvane_bin, workdir)
        started.append(p)
        return p

    yield start
    for p in started:
        p.close()
