#!/usr/bin/env python3
"""A fake of the catalogue API over HTTPS, for tests. Python standard library only.

It serves JSON fixtures from a folder over HTTPS (HTTP/1.1, keep-alive) on
127.0.0.1, with a certificate authority made at start with openssl; clients
trust it through SSL_CERT_FILE=<ca>. Every request is logged. When nginx is
on PATH it also serves the same over HTTP/2 (TLS, ALPN "h2"): an nginx in
front that passes every request target unchanged to the HTTP/1.1 server, at
most 8 streams on one connection.

As a module (pytest fixtures, scripts):

    api = FakeAPI(fixtures_dir)          # starts at once on 127.0.0.1, port 0
    api.host      -> "127.0.0.1:PORT"    (config.toml: APIHost = api.host)
    api.ca        -> path of the CA certificate (for SSL_CERT_FILE)
    api.url("/details/a.json") -> "https://127.0.0.1:PORT/details/a.json"
    api.h2_port   -> the HTTP/2 port (0 without nginx)
    api.requests()-> request targets received so far, in arrival order
    api.close()

As a command (for C++ tests and manual runs):

    fakeapi.py --port 0 --fixtures DIR [--dir TMP] [--log FILE]
        prints one line "PORT CA-PATH PROXY-PORT H2-PORT" on stdout once it serves,
        appends each request target to FILE as one line, and runs until
        SIGTERM or SIGINT, or until its parent process ends.

It also runs a plain-HTTP proxy that takes CONNECT for any host:port and
tunnels it to 127.0.0.1:port (so traffic stays on loopback; the certificate
also names fakeapi.test); each tunnel is logged as "CONNECT host:port".
    api.proxy_port -> its port

What it answers, by request target:

    a target listed in FIXTURES/routes.json       that file ({"target": "file"}), or
                                                  that file after a wait of SECONDS
                                                  ({"target": {"file": "file", "delay": SECONDS}})
    /<path>                                       the file FIXTURES/<path>
    anything else                                 404 with an HTML page

In every file served, "{{HOST}}" is replaced by the server's host:port (the
HTTP/2 front's, for requests that came through it), so list pages name their
details URLs on the same server and protocol. Faults are asked for by a prefix in
front of any target T (prefixes combine, e.g. /redirect/3/delay-head/1/T):

    /delay-head/SECONDS/T    wait, then answer T
    /delay-body/SECONDS/T    send the head and half of T's body, wait, send the rest
    /reset/T                 send the head and half of the body, then reset (RST)
    /close/T                 read the request and close without an answer
    /cut/T                   a complete answer whose body is the first half of T's
    /redirect/N/T            N redirects (302), then T
    /status/S/T              status S with "Location: /T" and T's body (none for 304)
    /redirect-to/L           302 with the Location L, percent-decoded
    /big/N                   200 with a body of N bytes and its Content-Length
    /endless                 200 with a chunked body that never ends
    /chunked/N               200 with N bytes in chunks of 100, with no Content-Length
    /loop                    302 to /loop, for ever
    /to-ftp                  302 to ftp://127.0.0.1/x
    /whoami                  {"port": the client's port}, to see connections reused
    /html404                 404 with an HTML body
    /hold/N/T                answer only once N requests under /hold/N/ have
                             arrived (after 25 s: 503 "hold timed out")
    /gzip/T                  T's body gzip-compressed, with Content-Encoding: gzip
    /bomb/N                  a chunked gzip body that decodes to N MiB of zeros
                             (about 1 KiB per MiB on the wire)
    /accept-encoding         the request's Accept-Encoding as a text body
    /two-lengths/T           T with two Content-Length fields (its length and
                             one more); HTTP/1.1 only, nginx refuses it
    /h2-two-lengths          on the HTTP/2 front only: nginx's own answer "hello\n"
                             with two Content-Length fields, 6 and 7
    /big-head/N/T            T with a header field of N bytes
    /close-next/T            T, then the next request on the same connection is
                             closed without an answer
    /reset-next/T            T, then as soon as the next request's bytes come on
                             the same connection, a reset (RST) without reading them
    /last/T                  T with "Connection: close", then the connection closes
    /fragile-tunnels/on|off  from "on", every tunnel the proxy opens is fragile until
                             "off": when its client sends after 0.3 s of quiet, both
                             ends are reset and the bytes dropped (a kept connection
                             that the peer closed as the next request came)

The fixtures in tests/fakeapi/fixtures: lists/*.json (list pages) and
details/*.json (details objects), including wrong kinds and unusual shapes.
"""
import argparse
import gzip
import json
import os
import shutil
import signal
import select
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

# Long enough for hundreds of TLS handshakes on a loaded machine under a
# sanitizer, short of the client's 30 s limit, so that a round that never
# completes reads as such.
HOLD_TIMEOUT = 25.0
# How long a fragile tunnel must have been quiet for its client's next bytes
# to break it (see /fragile-tunnels).
FRAGILE_PAUSE = 0.3
STOP_SIGNALS = {signal.SIGTERM, signal.SIGINT}


def make_ca(d):
    """Makes a CA and a server certificate for 127.0.0.1, localhost, fakeapi.test."""
    def run(*cmd):
        subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
        "-keyout", f"{d}/ca.key", "-out", f"{d}/ca.pem", "-subj", "/CN=fake API test CA")
    with open(f"{d}/ext.cnf", "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost,DNS:fakeapi.test\n"
                "basicConstraints=CA:FALSE\n")
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{d}/server.key",
        "-out", f"{d}/server.csr", "-subj", "/CN=127.0.0.1")
    run("openssl", "x509", "-req", "-in", f"{d}/server.csr", "-CA", f"{d}/ca.pem",
        "-CAkey", f"{d}/ca.key", "-CAcreateserial", "-out", f"{d}/server.pem", "-days", "2",
        "-extfile", f"{d}/ext.cnf")
    return f"{d}/ca.pem", f"{d}/server.pem", f"{d}/server.key"


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "fakeapi"
    sys_version = ""

    def log_message(self, *args):
        pass

    def do_GET(self):
        api = self.server.api
        api._log(self.path)
        if getattr(self, "_close_next", False):
            self.close_connection = True
            return
        try:
            self._serve(self.path)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            self.close_connection = True

    def _send(self, status, body, ctype="application/json", extra=()):
        self.send_response(status)
        if getattr(self, "_last", False):
            self.send_header("Connection", "close")
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()

    def _reset(self):
        # Closes with a zero linger, so the peer gets a TCP reset, not a FIN.
        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.connection.close()
        self.close_connection = True

    def _head_then_half(self, body):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body[: len(body) // 2])
        self.wfile.flush()

    def _serve(self, target):
        api = self.server.api
        parts = target.split("/")  # "", kind, ...
        kind = parts[1] if len(parts) > 1 else ""
        if kind == "delay-head":
            time.sleep(float(parts[2]))
            return self._serve("/" + "/".join(parts[3:]))
        if kind == "delay-body":
            body = api.body(self._rest(parts, 3), self._host())
            self._head_then_half(body)
            time.sleep(float(parts[2]))
            self.wfile.write(body[len(body) // 2:])
            self.wfile.flush()
            return
        if kind == "reset":
            body = api.body(self._rest(parts, 2), self._host())
            self._head_then_half(body)
            time.sleep(0.3)  # let the client read the half before the reset
            return self._reset()
        if kind == "close":
            self.close_connection = True
            return
        if kind == "cut":
            body = api.body(self._rest(parts, 2), self._host())
            return self._send(200, body[: len(body) // 2])
        if kind == "redirect":
            n = int(parts[2])
            rest = self._rest(parts, 3)
            loc = rest if n <= 1 else f"/redirect/{n - 1}{rest}"
            return self._send(302, b"", "text/plain", [("Location", loc)])
        if kind == "status":
            status = int(parts[2])
            rest = self._rest(parts, 3)
            body = b"" if status == 304 else (api.body(rest, self._host()) or b"")
            self.send_response(status)
            self.send_header("Location", rest)
            if status != 304:
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            self.wfile.flush()
            return
        if kind == "redirect-to":
            loc = urllib.parse.unquote(target[len("/redirect-to/"):])
            self.send_response(302)
            self.send_header("Content-Length", "0")
            # The Location goes out as raw bytes, control characters included.
            self._headers_buffer.append(b"Location: " + loc.encode("utf-8", "surrogateescape") + b"\r\n")
            self.end_headers()
            self.wfile.flush()
            return
        if kind == "big":
            n = int(parts[2])
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(n))
            self.end_headers()
            chunk = b" " * 65536
            while n > 0:
                self.wfile.write(chunk[: min(n, len(chunk))])
                n -= len(chunk)
            self.wfile.flush()
            return
        if kind == "chunked":
            body = b" " * int(parts[2])
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for i in range(0, len(body), 100):
                self.wfile.write(b"%x\r\n%s\r\n" % (len(body[i:i + 100]), body[i:i + 100]))
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
            return
        if kind == "endless":
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            chunk = b"%x\r\n%s\r\n" % (65536, b" " * 65536)
            while True:
                self.wfile.write(chunk)
        if kind == "to-ftp":
            return self._send(302, b"", "text/plain", [("Location", "ftp://127.0.0.1/x")])
        if kind == "whoami":
            return self._send(200, json.dumps({"port": self.client_address[1]}).encode())
        if kind == "loop":
            return self._send(302, b"", "text/plain", [("Location", "/loop")])
        if kind == "html404":
            return self._send(404, b"<html><body><h1>404 Not Found</h1></body></html>\n", "text/html")
        if kind == "gzip":
            body = api.body(self._rest(parts, 2), self._host()) or b""
            return self._send(200, gzip.compress(body), extra=[("Content-Encoding", "gzip")])
        if kind == "bomb":
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Encoding", "gzip")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            # After a full flush the compressor starts afresh, so every MiB of
            # zeros compresses to the same bytes: compress one, send it N times.
            # A client that decodes the whole stream gets N MiB of zeros.
            z = zlib.compressobj(9, zlib.DEFLATED, 31)
            first = z.compress(b"\0" * (1 << 20)) + z.flush(zlib.Z_FULL_FLUSH)
            again = z.compress(b"\0" * (1 << 20)) + z.flush(zlib.Z_FULL_FLUSH)
            self._chunk(first)
            for _ in range(int(parts[2]) - 1):
                self._chunk(again)
            self._chunk(z.flush())
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
            return
        if kind == "accept-encoding":
            return self._send(200, self.headers.get("Accept-Encoding", "").encode(), "text/plain")
        if kind == "two-lengths":
            body = api.body(self._rest(parts, 2), self._host()) or b""
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Content-Length", str(len(body) + 1))
            self.end_headers()
            self.wfile.write(body)
            self.wfile.flush()
            return
        if kind == "big-head":
            body = api.body(self._rest(parts, 3), self._host()) or b""
            return self._send(200, body, extra=[("X-Big", "b" * int(parts[2]))])
        if kind == "reset-next":
            self._serve(self._rest(parts, 2))
            select.select([self.connection], [], [], 5)
            return self._reset()
        if kind == "last":
            self._last = True
            return self._serve(self._rest(parts, 2))
        if kind == "fragile-tunnels":
            api.fragile_tunnels = parts[2] == "on"
            return self._send(200, b"ok\n", "text/plain")
        if kind == "close-next":
            self._close_next = True
            return self._serve(self._rest(parts, 2))
        if kind == "hold":
            n = int(parts[2])
            if not api._hold(n):
                return self._send(503, b"hold timed out\n", "text/plain")
            return self._serve(self._rest(parts, 3))
        time.sleep(api.route_delay(target))
        body = api.body(target, self._host())
        if body is None:
            return self._send(404, b"<html><body><h1>404 Not Found</h1></body></html>\n", "text/html")
        return self._send(200, body)

    def _chunk(self, data):
        self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))

    def _host(self):
        return self.headers.get("X-Front-Host") or self.server.api.host

    @staticmethod
    def _rest(parts, i):
        return "/" + "/".join(parts[i:])


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 1024  # hundreds of clients connect at once

    def handle_error(self, request, client_address):
        pass  # clients that go away, TLS refusals: expected in fault tests


class _ProxyHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_CONNECT(self):
        self.server.api._log("CONNECT " + self.path)
        port = int(self.path.rsplit(":", 1)[1])
        try:
            upstream = socket.create_connection(("127.0.0.1", port))
        except OSError:
            self.send_error(502)
            return
        self.send_response(200, "Connection established")
        self.end_headers()
        self.wfile.flush()
        self.close_connection = True
        fragile = self.server.api.fragile_tunnels
        last = [time.monotonic()]  # the tunnel's last traffic, either way

        def broken(src):
            """A fragile tunnel's client speaks after a pause: both ends are
            reset, the bytes never forwarded."""
            if not (fragile and src is self.connection and self.server.api.fragile_tunnels):
                return False
            if time.monotonic() - last[0] < FRAGILE_PAUSE:
                return False
            for sock in (self.connection, upstream):
                # SHUT_RD wakes the other pump's recv (a close alone would
                # leave the socket open under it); the close then resets.
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                sock.shutdown(socket.SHUT_RD)
                sock.close()
            return True

        def pump(src, dst):
            try:
                while True:
                    data = src.recv(65536)
                    if not data or broken(src):
                        break
                    last[0] = time.monotonic()
                    dst.sendall(data)
            except OSError:
                pass
            finally:
                try:
                    dst.shutdown(socket.SHUT_WR)
                except OSError:
                    pass

        t = threading.Thread(target=pump, args=(upstream, self.connection), daemon=True)
        t.start()
        pump(self.connection, upstream)
        t.join()
        upstream.close()


NGINX_CONF = """
daemon off;
master_process off;
worker_processes 1;
pid {d}/nginx.pid;
error_log {d}/nginx-error.log crit;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  client_body_temp_path {d}; proxy_temp_path {d}; fastcgi_temp_path {d};
  uwsgi_temp_path {d}; scgi_temp_path {d};
  keepalive_requests 100000;
  server {{
    listen 127.0.0.1:{port} ssl http2;
    http2_max_concurrent_streams 8;
    ssl_certificate {cert};
    ssl_certificate_key {key};
    location = /h2-two-lengths {{
      add_header Content-Length 7;
      return 200 "hello\\n";
    }}
    location / {{
      proxy_pass https://127.0.0.1:{backend};
      proxy_set_header X-Front-Host $http_host;
      proxy_buffering off;
      proxy_request_buffering off;
      proxy_redirect off;
      proxy_read_timeout 60s;
    }}
  }}
}}
"""


def _end_with_parent():
    """In a child before exec: SIGTERM when its parent ends, however it ends
    (and the stop signals unblocked, should main() have blocked them)."""
    import ctypes
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, STOP_SIGNALS)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class FakeAPI:
    def __init__(self, fixtures, port=0, workdir=None):
        self.fixtures = os.path.abspath(fixtures)
        self._tmp = None
        if workdir is None:
            self._tmp = tempfile.TemporaryDirectory(prefix="fakeapi-")
            workdir = self._tmp.name
        os.makedirs(workdir, exist_ok=True)
        self.ca, cert, key = make_ca(workdir)
        routes = os.path.join(self.fixtures, "routes.json")
        self.routes = json.load(open(routes)) if os.path.exists(routes) else {}
        self._lock = threading.Condition()
        self._requests = []
        self._holds = {}
        self.fragile_tunnels = False
        self.logfile = None
        self.httpd = _Server(("127.0.0.1", port), _Handler)
        self.httpd.api = self
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        self.httpd.socket = ctx.wrap_socket(self.httpd.socket, server_side=True,
                                            do_handshake_on_connect=False)
        self.port = self.httpd.server_address[1]
        self.proxy = _Server(("127.0.0.1", 0), _ProxyHandler)
        self.proxy.api = self
        self.proxy_port = self.proxy.server_address[1]
        threading.Thread(target=self.proxy.serve_forever, daemon=True).start()
        self.host = f"127.0.0.1:{self.port}"
        self._thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self._thread.start()
        self.h2_port = 0
        self._nginx = None
        nginx = shutil.which("nginx") or ("/usr/sbin/nginx" if os.path.exists("/usr/sbin/nginx") else None)
        if nginx:
            self._start_nginx(nginx, workdir, cert, key)

    def _start_nginx(self, nginx, workdir, cert, key):
        for _ in range(5):  # the port may be taken between choosing it and listening
            port = free_port()
            conf = os.path.join(workdir, "nginx.conf")
            with open(conf, "w") as f:
                f.write(NGINX_CONF.format(d=workdir, port=port, cert=cert, key=key, backend=self.port))
            proc = subprocess.Popen([nginx, "-p", workdir, "-c", conf], stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL, preexec_fn=_end_with_parent)
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline and proc.poll() is None:
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    self._nginx, self.h2_port = proc, port
                    return
                except OSError:
                    time.sleep(0.05)
            if proc.poll() is None:
                proc.kill()
                proc.wait()

    def url(self, target):
        return f"https://{self.host}{target}"

    def body(self, target, host=None):
        """The bytes served for a plain target, or None when there is none."""
        name = self.routes.get(target)
        if isinstance(name, dict):
            name = name["file"]
        if name is None:
            name = target.split("?", 1)[0].lstrip("/")
        path = os.path.normpath(os.path.join(self.fixtures, name))
        if not path.startswith(self.fixtures + os.sep) or not os.path.isfile(path):
            return None
        with open(path, "rb") as f:
            return f.read().replace(b"{{HOST}}", (host or self.host).encode())

    def route_delay(self, target):
        """The seconds routes.json has a target's answer wait, 0 for none."""
        route = self.routes.get(target)
        return float(route.get("delay", 0)) if isinstance(route, dict) else 0.0

    def requests(self):
        with self._lock:
            return list(self._requests)

    def _log(self, target):
        with self._lock:
            self._requests.append(target)
            if self.logfile:
                self.logfile.write(target + "\n")
                self.logfile.flush()

    def _hold(self, n):
        """Waits until this round of n requests under /hold/n/ is complete."""
        deadline = time.monotonic() + HOLD_TIMEOUT
        with self._lock:
            count = self._holds.get(n, 0) + 1
            self._holds[n] = count
            goal = ((count - 1) // n + 1) * n
            self._lock.notify_all()
            while self._holds[n] < goal:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._lock.wait(left)
            return True

    def close(self):
        if self._nginx:
            self._nginx.terminate()
            try:
                self._nginx.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self._nginx.kill()
                self._nginx.wait()
        for srv in (self.httpd, self.proxy):
            srv.shutdown()
            srv.server_close()
        if self._tmp:
            self._tmp.cleanup()


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--fixtures", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures"))
    p.add_argument("--dir", default=None, help="folder for the CA and keys (default: a temporary one)")
    p.add_argument("--log", default=None, help="append each request target to this file")
    a = p.parse_args()
    # The stop signals are blocked before any thread starts and taken by
    # sigwait on this one. A Python handler would run only on this thread,
    # and a signal that the kernel gave to another thread would leave it
    # asleep in its wait.
    signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
    api = FakeAPI(a.fixtures, a.port, a.dir)
    if a.log:
        api.logfile = open(a.log, "a")
    # A test that dies without stopping us (a crash, a sanitizer's halt)
    # leaves us to init: end then too.
    parent = os.getppid()

    def watch_parent():
        while os.getppid() == parent:
            time.sleep(0.5)
        os.kill(os.getpid(), signal.SIGTERM)

    threading.Thread(target=watch_parent, daemon=True).start()
    print(f"{api.port} {api.ca} {api.proxy_port} {api.h2_port}", flush=True)
    signal.sigwait(STOP_SIGNALS)
    api.close()


if __name__ == "__main__":
    main()
