"""Shared fixtures for black-box tests of the built binary.

Each test runs the binary in a fresh temporary working directory. The binary is
found under $QUORVANE_BUILD (default: build/ in the checkout).
"""
import os
import pathlib

import pytest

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
