"""The kept home page over HTTP: every content coding decodes to the same
page, ETag and 304, Vary and Cache-Control on every answer, the refusal of
every coding, and per-request compression of "/pagination"."""
import ctypes
import datetime
import gzip
import http.client
import re
import shutil
import subprocess
import time

import pytest

from sitekit import ALL, ROOT, names

_brotli = ctypes.CDLL("libbrotlidec.so.1")


def unbrotli(data, size_hint=1 << 24):
    out = ctypes.create_string_buffer(size_hint)
    n = ctypes.c_size_t(size_hint)
    ok = _brotli.BrotliDecoderDecompress(ctypes.c_size_t(len(data)), data, ctypes.byref(n), out)
    assert ok == 1, "brotli body does not decode"
    return out.raw[:n.value]


def decode(headers, body):
    coding = headers.get("content-encoding", "")
    if coding == "gzip":
        return gzip.decompress(body)
    if coding == "br":
        return unbrotli(body)
    assert coding == "", coding
    return body


def get(target, headers=None):
    c = http.client.HTTPConnection("127.0.0.1", 8080, timeout=20)
    try:
        c.request("GET", target, headers=headers or {})
        r = c.getresponse()
        return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read()
    finally:
        c.close()


def wait_for_brotli(timeout=30.0):
    """The brotli form is made off the request path: wait until it is served."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        status, h, _ = get("/", {"Accept-Encoding": "br"})
        if status == 200 and h.get("content-encoding") == "br":
            return
        time.sleep(0.05)
    pytest.fail("the brotli form of \"/\" was never served")


def test_every_coding_decodes_to_the_same_page(site):
    status, h, plain = get("/")
    assert status == 200 and "content-encoding" not in h
    assert names(plain) == ALL
    wait_for_brotli()
    sizes, tags = {}, {}
    for accept, coding in [("gzip", "gzip"), ("br", "br"), ("gzip, deflate, br", "br"),
                           ("br;q=0.5, gzip", "gzip"), ("identity", ""), ("*", "br"), ("deflate", "")]:
        status, h, body = get("/", {"Accept-Encoding": accept})
        assert status == 200, accept
        assert h.get("content-encoding", "") == coding, accept
        assert h["vary"] == "Accept-Encoding" and h["cache-control"] == "no-cache"
        assert int(h["content-length"]) == len(body)
        assert decode(h, body) == plain, accept
        sizes[coding], tags[coding] = len(body), h["etag"]
    assert sizes["br"] < sizes["gzip"] < sizes[""] / 2
    assert len(set(tags.values())) == 3  # a strong tag per form
    assert all(re.fullmatch(r'"[0-9a-f]{16}(-gzip|-br)?"', t) for t in tags.values())


def test_if_none_match_gives_304(site):
    wait_for_brotli()
    for accept in ["", "gzip", "br"]:
        h0 = {"Accept-Encoding": accept} if accept else {}
        _, h, _ = get("/", h0)
        tag = h["etag"]
        status, h304, body = get("/", dict(h0, **{"If-None-Match": tag}))
        assert status == 304 and body == b""
        assert h304["etag"] == tag and h304["vary"] == "Accept-Encoding"
        assert h304["cache-control"] == "no-cache"
        assert "content-length" not in h304 and "content-encoding" not in h304
        # Another form's tag (or a stale one) gets the whole page.
        status, _, body = get("/", dict(h0, **{"If-None-Match": '"0000000000000000"'}))
        assert status == 200 and body
    time.sleep(0.2)
    assert re.search(r'\| 304 \|.*\| GET      "/"', site.stdout())


def test_refusing_every_coding_gets_406(site):
    for accept in ["identity;q=0, *;q=0", "*;q=0", "identity;q=0"]:
        status, h, body = get("/", {"Accept-Encoding": accept})
        assert status == 406, accept
        assert h["vary"] == "Accept-Encoding"
        assert body.startswith(b"406 Not Acceptable")
    # A refused identity with an accepted coding still gets that coding.
    status, h, _ = get("/", {"Accept-Encoding": "gzip, identity;q=0"})
    assert status == 200 and h["content-encoding"] == "gzip"


def test_pagination_compressed_when_accepted(site):
    status, h, plain = get("/pagination")
    assert status == 200 and "content-encoding" not in h and h["vary"] == "Accept-Encoding"
    status, h, body = get("/pagination", {"Accept-Encoding": "gzip, deflate, br"})
    assert status == 200 and h["content-encoding"] == "gzip"
    assert len(body) < len(plain) and gzip.decompress(body) == plain
