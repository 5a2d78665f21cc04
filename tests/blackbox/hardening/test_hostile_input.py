"""Hostile requests through a real socket to the built binary: each gets the
status it should, and the process lives on and keeps serving."""
import re
import socket
import time

BIG = "a" * 70_000
# A field value over Go's 42 MiB for values (binding fails: 302 to "/"), and
# a 33 MiB file part beside the url field (binding succeeds).
HUGE_FORM = ('--XB\r\nContent-Disposition: form-data; name="v"\r\n\r\n' + "a" * (43 << 20) +
             "\r\n--XB--\r\n")
FILE_FORM = ('--XB\r\nContent-Disposition: form-data; name="url"\r\n\r\nU\r\n'
             '--XB\r\nContent-Disposition: form-data; name="f"; filename="f"\r\n\r\n' + "a" * (33 << 20) +
             "\r\n--XB--\r\n")


def exchange(raw: bytes, timeout: float = 5.0) -> bytes:
    """Sends raw bytes on a fresh connection and reads until the server closes."""
    with socket.create_connection(("127.0.0.1", 8080), timeout=timeout) as c:
        try:
            c.sendall(raw)
            c.shutdown(socket.SHUT_WR)
        except OSError:
            pass  # the server answered and closed before reading it all
        out = b""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            try:
                b = c.recv(65536)
            except (ConnectionResetError, socket.timeout):
                break
            if not b:
                break
            out += b
        return out


def status_of(answer: bytes) -> int:
    line = answer.split(b"\r\n", 1)[0].split(b" ")
    return int(line[1]) if len(line) > 1 and line[0].startswith(b"HTTP/") else 0


def req(head: str, body: str = "") -> bytes:
    return (head.replace("\n", "\r\n") + "\r\n" + body).encode("latin-1")


# The most bytes a request head may hold: 1 MiB and 4 KiB.
HEAD_LIMIT = (1 << 20) + 4096


def one_field_head(size: int) -> bytes:
    """A GET whose head is `size` bytes in all, nearly all of them one field's value."""
    start = b"GET / HTTP/1.1\r\nHost: x\r\nX-A: "
    return start + b"a" * (size - len(start) - 4) + b"\r\n\r\n"


# (what, request bytes, status of the first answer)
CASES = [
    # Any one field may be as long as the head allows.
    ("field value of 65,534 bytes", req(f"GET / HTTP/1.1\nHost: x\nX-A: {'a' * 65_534}\n"), 200),
    ("field value of 70,000 bytes", req(f"GET / HTTP/1.1\nHost: x\nX-A: {BIG}\n"), 200),
    ("field name of 70,000 bytes", req(f"GET / HTTP/1.1\nHost: x\nX-{BIG}: 1\n"), 200),
    ("Cookie of 100 KB", req(f"GET / HTTP/1.1\nHost: x\nCookie: id={'c' * 100_000}\n"), 200),
    ("one field, the head 1 MiB + 4 KiB in all", one_field_head(HEAD_LIMIT), 200),
    ("one field, the head a byte past 1 MiB + 4 KiB", one_field_head(HEAD_LIMIT + 1), 431),
    ("100,000 small fields", req("GET / HTTP/1.1\nHost: x\n" + "A: 1\n" * 100_000), 200),
    # "/" reads no body: answered, then the trailer ends the connection.
    ("chunked trailer of 70,000 bytes",
     req("GET / HTTP/1.1\nHost: x\nTransfer-Encoding: chunked\n", f"1\r\nz\r\n0\r\nX-T: {BIG}\r\n\r\n"), 200),
    ("head of 900 KB in 900 fields", req("GET / HTTP/1.1\nHost: x\nConnection: close\n" +
                                         f"X-B: {'b' * 1000}\n" * 900), 200),
    ("head over 1 MiB", req("GET / HTTP/1.1\nHost: x\n" + f"X-B: {'b' * 1000}\n" * 1100), 431),
    # Smuggling forms: the body's length must be certain, or the request is refused.
    ("Content-Length and chunked",
     req("POST / HTTP/1.1\nHost: x\nContent-Length: 4\nTransfer-Encoding: chunked\n", "0\r\n\r\n"), 400),
    ("two different Content-Lengths", req("POST / HTTP/1.1\nHost: x\nContent-Length: 1\nContent-Length: 2\n", "ab"), 400),
    ("Transfer-Encoding: identity", req("POST / HTTP/1.1\nHost: x\nTransfer-Encoding: identity\n"), 501),
    ("Transfer-Encoding: xchunked", req("POST / HTTP/1.1\nHost: x\nTransfer-Encoding: xchunked\n"), 501),
    ("space before the colon", req("GET / HTTP/1.1\nHost: x\nContent-Length : 5\n"), 400),
    ("bare LF line ends", b"GET / HTTP/1.1\nHost: x\n\n", 200),
    ("head ending CRLF LF", b"GET / HTTP/1.1\r\nHost: x\r\n\n", 200),
    ("lone CR in the request line", b"GET / HTTP/1.1\rHost: x\r\n\r\n", 400),
    ("lone CR in a field", b"GET / HTTP/1.1\r\nHost: x\rX: 1\r\n\r\n", 400),
    ("two Host fields", req("GET / HTTP/1.1\nHost: a\nHost: b\n"), 400),
    ("Host with a blank", req("GET / HTTP/1.1\nHost: a b\n"), 400),
    # Bytes that are not allowed where they stand.
    ("NUL in a field value", req("GET / HTTP/1.1\nHost: x\nX-A: a\0b\n"), 400),
    ("NUL in the target", req("GET /\0 HTTP/1.1\nHost: x\n"), 400),
    ("bad percent escape", req("GET /%zz HTTP/1.1\nHost: x\n"), 400),
    ("truncated percent escape", req("GET /pagination% HTTP/1.1\nHost: x\n"), 400),
    # Targets and versions.
    ("absolute-form target", req("GET http://elsewhere.example/ HTTP/1.1\nHost: x\nConnection: close\n"), 200),
    ("absolute-form, unknown path", req("GET http://x/nothing HTTP/1.1\nHost: x\nConnection: close\n"), 404),
    ("HTTP/0.9 request", b"GET /\r\n", 400),
    ("HTTP/2.0 in the request line", req("GET / HTTP/2.0\nHost: x\n"), 505),
    ("HTTP/1.5 served as 1.1", req("GET / HTTP/1.5\nHost: x\n"), 200),
    ("OPTIONS *", req("OPTIONS * HTTP/1.1\nHost: x\n"), 200),
    # Bodies and expectations: a body is read only by a route that asks.
    ("GET with a body that never comes", req("GET / HTTP/1.1\nHost: x\nContent-Length: 50\n"), 200),
    ("GET with a 2 MiB body", req("GET / HTTP/1.1\nHost: x\nContent-Length: 2097152\n", "a" * 2097152), 200),
    ("Expect: 100-continue, body unread", req("GET / HTTP/1.1\nHost: x\nExpect: 100-continue\nContent-Length: 3\n"),
     200),
    ("unknown Expect", req("GET / HTTP/1.1\nHost: x\nExpect: something\n"), 417),
    ("multipart value past Go's 42 MiB", req(
        "GET /form/send-pagination?url=q HTTP/1.1\nHost: x\nContent-Type: multipart/form-data; boundary=XB\n"
        f"Content-Length: {len(HUGE_FORM)}\n", HUGE_FORM), 302),
    ("multipart body of 33 MiB, a file part", req(
        "GET /form/send-pagination HTTP/1.1\nHost: x\nContent-Type: multipart/form-data; boundary=XB\n"
        f"Content-Length: {len(FILE_FORM)}\n", FILE_FORM), 302),
    # Redirects whose Location is longer than a Beast field holds: sent whole.
    ("redirect to a 70,000-byte URL", req(f"GET /form/send-pagination?url={BIG} HTTP/1.1\nHost: x\n"), 302),
    ("trailing-slash redirect of a 70,000-byte query", req(f"GET /pagination/?slug={BIG} HTTP/1.1\nHost: x\n"), 301),
    ("garbage", b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + b"\xff" * 200, 400),
]

FORM_LOCATIONS = {"multipart value past Go's 42 MiB": b"Location: /\r\n",
                  "multipart body of 33 MiB, a file part": b"Location: /pagination/?slug=U\r\n"}

# Pipelined requests on one connection are answered in order, each once.
PIPELINED = req("GET / HTTP/1.1\nHost: x\n") + req("GET /nothing HTTP/1.1\nHost: x\n") + \
    req("GET / HTTP/1.1\nHost: x\nConnection: close\n")


def test_hostile_requests_get_their_status_and_the_process_lives(start_server, site_dir):
    srv = start_server()
    srv.wait_serving()
    for what, raw, want in CASES:
        got = exchange(raw)
        assert status_of(got) == want, f"{what}: {got[:200]!r}"
        if what in FORM_LOCATIONS:
            assert FORM_LOCATIONS[what] in got, f"{what}: {got[:200]!r}"
        assert srv.proc.poll() is None, f"{what} ended the process: {srv.stderr()!r}"
    answers = exchange(PIPELINED)
    assert re.findall(rb"HTTP/1\.1 (\d{3}) ", answers) == [b"200", b"404", b"200"], answers
    assert status_of(exchange(req("GET / HTTP/1.1\nHost: x\nConnection: close\n"))) == 200
    assert "fatal" not in srv.stderr()


def test_redirects_carry_a_location_longer_than_64_kib(start_server, site_dir):
    srv = start_server()
    srv.wait_serving()
    for target, status, location in [
        (f"/form/send-pagination?url={BIG}", 302, f"/pagination/?slug={BIG}"),
        (f"/pagination/?slug={BIG}", 301, f"/pagination?slug={BIG}"),
    ]:
        got = exchange(req(f"GET {target} HTTP/1.1\nHost: x\nConnection: close\n"))
        head, _, body = got.partition(b"\r\n\r\n")
        assert status_of(got) == status, got[:200]
        fields = dict(line.split(b": ", 1) for line in head.split(b"\r\n")[1:])
        assert fields[b"Location"].decode() == location
        assert int(fields[b"Content-Length"]) == len(body)
