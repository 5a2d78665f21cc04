"""The command-line tools shipped beside the server."""
import os
import pathlib
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


def build_dir() -> pathlib.Path:
    # Not imported from conftest: tests/blackbox/site has a conftest of its
    # own, and which one "conftest" names depends on the order of collection.
    return pathlib.Path(os.environ.get("QUORVANE_BUILD", ROOT / "build"))


@pytest.mark.parametrize("flag", ["--help", "-h", "-help", "--data=x.json --help"])
def test_template_render_help_is_its_own_usage_and_succeeds(flag):
    tool = build_dir() / "tools" / "template-render" / "template-render"
    r = subprocess.run([str(tool), *flag.split()], capture_output=True, text=True, timeout=10)
    assert r.returncode == 0
    assert r.stdout.startswith("usage: template-render ")
    assert "--as pagedata" in r.stdout and "Exit status" in r.stdout
    assert r.stderr == ""


def test_template_render_help_after_a_file_name_is_a_file_name(tmp_path):
    tool = build_dir() / "tools" / "template-render" / "template-render"
    page = tmp_path / "p.gohtml"
    page.write_text("hi")
    r = subprocess.run([str(tool), str(page), "--help"], capture_output=True, text=True, timeout=10)
    assert r.returncode == 1 and "usage" not in r.stdout
