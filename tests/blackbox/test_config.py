"""Finding and reading config.toml: the search order, the error texts (each a
single fatal line, exit status 1) and the key matching."""
import os
import re
import signal
import subprocess

import pytest

from quorvane_proc import log_messages, write_site

PREFIX = "fatal error config file in infrastructure: "


def bad_toml(line: int) -> str:
    """TOML text whose first error is on the given line."""
    return "".join(f"ok{i} = 1\n" for i in range(1, line)) + "= broken\n"


def run_to_exit(quorvane_bin, cwd, timeout=20):
    p = subprocess.run([str(quorvane_bin)], cwd=cwd, stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=timeout)
    return p.returncode, p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace")


def fatal_message(quorvane_bin, cwd) -> str:
    rc, out, err = run_to_exit(quorvane_bin, cwd)
    assert rc == 1, (rc, err)
    assert out == ""
    msgs = log_messages(err)
    assert len(msgs) == 1, msgs
    return msgs[0]


# Each candidate holds TOML broken on its own line, so the error's line number
# tells which file was read.  A name mapped to None is made a directory.
SEARCH_CASES = {
    "only config.toml": ({"config.toml": 1}, 1),
    "config.toml.toml before config.toml": ({"config.toml": 1, "config.toml.toml": 2}, 2),
    "config.toml.json first, read as TOML": (
        {"config.toml": 1, "config.toml.toml": 2, "config.toml.json": 3}, 3),
    "a directory config.toml.json is passed over": (
        {"config.toml.json": None, "config.toml.toml": 2, "config.toml": 1}, 2),
    "extension order: yaml before ini": ({"config.toml.ini": 4, "config.toml.yaml": 5}, 5),
    "the last extension still before the bare name": ({"config.toml.ini": 4, "config.toml": 1}, 4),
    "other names are not candidates": ({"config.toml.txt": 6, "Config.toml": 7, "config.toml": 1}, 1),
}


@pytest.mark.parametrize("files,line", SEARCH_CASES.values(), ids=SEARCH_CASES.keys())
def test_search_order(quorvane_bin, workdir, files, line):
    for name, bad_line in files.items():
        if bad_line is None:
            (workdir / name).mkdir()
        else:
            (workdir / name).write_text(bad_toml(bad_line))
    msg = fatal_message(quorvane_bin, workdir)
    assert re.fullmatch(re.escape(PREFIX + "While parsing config: ") + rf"\({line}, \d+\): .+", msg), msg


def test_parse_error_position(quorvane_bin, workdir):
    (workdir / "config.toml").write_text('TemplateLocation = "x"\nsite = [1, 2\n')
    msg = fatal_message(quorvane_bin, workdir)
    assert re.fullmatch(re.escape(PREFIX + "While parsing config: ") + r"\(\d+, \d+\): .+", msg), msg


def test_utf8_byte_order_mark_skipped(quorvane_bin, workdir):
    # Were the mark not skipped, the error would be at (1, 1).
    (workdir / "config.toml").write_bytes(b"\xef\xbb\xbf" + bad_toml(2).encode())
    assert re.search(r": \(2, \d+\): ", fatal_message(quorvane_bin, workdir))


NOT_FOUND_CASES = {
    "empty directory": lambda d: None,
    "a directory named config.toml": lambda d: (d / "config.toml").mkdir(),
    "a dangling symlink": lambda d: (d / "config.toml").symlink_to(d / "missing"),
    "a directory config.toml.toml and nothing else": lambda d: (d / "config.toml.toml").mkdir(),
}


@pytest.mark.parametrize("make", NOT_FOUND_CASES.values(), ids=NOT_FOUND_CASES.keys())
def test_not_found(quorvane_bin, workdir, make):
    make(workdir)
    msg = fatal_message(quorvane_bin, workdir)
    assert msg == PREFIX + f'Config File "config.toml" Not Found in "[{workdir}]"'


@pytest.mark.parametrize("pwd_is_link", [True, False], ids=["PWD names the link", "PWD names another directory"])
def test_not_found_names_a_symlinked_directory_as_pwd_does(quorvane_bin, tmp_path, pwd_is_link):
    real = tmp_path / "real"
    real.mkdir()
    link = tmp_path / "link"
    link.symlink_to(real)
    env = dict(os.environ, PWD=str(link) + "/" if pwd_is_link else str(tmp_path))
    p = subprocess.run([str(quorvane_bin)], cwd=link, env=env, stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=20)
    assert p.returncode == 1, p.stderr
    named = link if pwd_is_link else real
    assert log_messages(p.stderr.decode()) == [PREFIX + f'Config File "config.toml" Not Found in "[{named}]"']


def test_not_found_quotes_the_directory(quorvane_bin, tmp_path):
    d = tmp_path / 'odd "dir" \\ \t end'
    d.mkdir()
    msg = fatal_message(quorvane_bin, d)
    quoted = str(d).replace("\\", "\\\\").replace('"', '\\"').replace("\t", "\\t")
    assert msg == PREFIX + f'Config File "config.toml" Not Found in "[{quoted}]"'


def test_deleted_working_directory_searches_nothing(quorvane_bin, tmp_path):
    # The working directory cannot be made absolute, so no directory is
    # searched: not "/", where a stray config.toml would be read.
    gone = tmp_path / "gone"
    gone.mkdir()
    p = subprocess.run(["/bin/sh", "-c", 'cd "$1" && rmdir "$1" && exec "$2"', "sh", str(gone), str(quorvane_bin)],
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=20)
    assert p.returncode == 1, p.stderr
    assert p.stdout == b""
    assert log_messages(p.stderr.decode()) == [PREFIX + 'Config File "config.toml" Not Found in "[]"']


def test_unreadable_file(quorvane_bin, workdir):
    # Root reads any file, so use one that opens but cannot be read: this
    # process's memory at offset 0 (never mapped) gives an I/O error.
    (workdir / "config.toml").symlink_to("/proc/self/mem")
    msg = fatal_message(quorvane_bin, workdir)
    assert msg == PREFIX + f"read {workdir}/config.toml: input/output error"


# The server assembles only when the template tree is found where the
# location, as text, points (relative paths: against the working directory).
SERVING_CASES = {
    "TemplateLocation": dict(key="TemplateLocation"),
    "templatelocation": dict(key="templatelocation"),
    "TEMPLATELOCATION": dict(key="TEMPLATELOCATION"),
    "a capital dotted I, lower-cased rune by rune": dict(key='"TEMPLATELOCAT\u0130ON"'),
    "integer as text": dict(value="42", site_name="42"),
    "boolean as text": dict(value="true", site_name="true"),
    "float as text": dict(value="2.50", site_name="2.5"),
    "literal string": dict(value="'tree'", site_name="tree"),
}


@pytest.mark.parametrize("kw", SERVING_CASES.values(), ids=SERVING_CASES.keys())
def test_location_found_and_converted(start_server, workdir, kw):
    write_site(workdir, **kw)
    srv = start_server()
    srv.wait_serving()
    srv.send(signal.SIGTERM)
    assert srv.wait() == 0, srv.stderr()


@pytest.mark.parametrize("config", [
    '[site]\nTemplateLocation = "{site}"\n',   # not the top-level key
    'TemplateLocation = ["{site}"]\n',           # a list gives empty text
    'Template_Location = "{site}"\n',
], ids=["inside a table", "a list", "another key"])
def test_location_not_given_means_empty(quorvane_bin, workdir, config):
    # An empty location puts the template root at /web/templates, where no
    # templates are: assembly fails with a fatal line of its own.
    site = write_site(workdir)
    (workdir / "config.toml").write_text(config.format(site=site))
    rc, _, err = run_to_exit(quorvane_bin, workdir)
    assert rc == 1
    assert len(log_messages(err)) >= 1
    assert PREFIX not in err


def test_other_candidate_serves(start_server, workdir):
    # A valid config.toml.toml is used although config.toml is broken.
    write_site(workdir, config_name="config.toml.toml")
    (workdir / "config.toml").write_text(bad_toml(1))
    srv = start_server()
    srv.wait_serving()
    srv.send(signal.SIGTERM)
    assert srv.wait() == 0, srv.stderr()
