"""The deployment files: what they claim of each other holds."""
import base64
import hashlib
import http.client
import http.server
import json
import pathlib
import re
import shutil
import socket
import ssl
import stat
import subprocess
import sys
import threading
import time
import urllib.parse

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
K8S = ROOT / "deploy" / "kubernetes"
yaml = pytest.importorskip("yaml")


def test_configmap_holds_every_template_byte_for_byte():
    out = subprocess.run([sys.executable, str(K8S / "configmap.py"), "--api-host", "cache:8444"],
                         capture_output=True, text=True, check=True, timeout=30).stdout
    data = yaml.safe_load(out)["data"]
    templates = ROOT / "web" / "templates"
    files = {p.relative_to(templates).as_posix(): p.read_text(encoding="utf-8")
             for p in templates.rglob("*.gohtml")}
    assert files and {k.replace("__", "/"): v for k, v in data.items() if k != "config.toml"} == files
    assert data["config.toml"] == ('TemplateLocation = "/srv/quorvane"\nAdminAddress = "0.0.0.0:9180"\n'
                                   'APIHost = "cache:8444"\n')


def test_deployment_fits_the_config_and_the_cluster():
    dep_doc = yaml.safe_load((K8S / "deployment.yaml").read_text())
    labels = dep_doc["spec"]["selector"]["matchLabels"]
    dep = dep_doc["spec"]["template"]["spec"]
    (c,) = dep["containers"]
    mounts = {m["name"]: m["mountPath"] for m in c["volumeMounts"]}
    assert mounts["config"] == c["workingDir"] == "/etc/quorvane"
    assert mounts["templates"] == "/srv/quorvane/web/templates"
    volumes = {v["name"]: v for v in dep["volumes"]}
    assert set(mounts) == set(volumes)
    assert volumes["api-ca"]["configMap"]["optional"] is True, "a cluster without the CA ConfigMap must still start"
    ports = {p["name"]: p["containerPort"] for p in c["ports"]}
    for probe in ("readinessProbe", "livenessProbe", "startupProbe"):
        assert c[probe]["httpGet"]["port"] == "admin"
    assert c["readinessProbe"]["httpGet"]["path"] == "/readyz" and c["livenessProbe"]["httpGet"]["path"] == "/healthz"
    # The ConfigMap's AdminAddress is the port the probes ask.
    out = subprocess.run([sys.executable, str(K8S / "configmap.py")], capture_output=True, text=True, check=True,
                         timeout=30).stdout
    admin = re.search(r'AdminAddress = "[^"]*:(\d+)"', yaml.safe_load(out)["data"]["config.toml"])
    assert admin and int(admin.group(1)) == ports["admin"]
    # preStop delay, then SIGTERM and at most 10 s of graceful stop.
    delay = int(c["lifecycle"]["preStop"]["exec"]["command"][-1])
    assert dep["terminationGracePeriodSeconds"] > delay + 10
    svc = yaml.safe_load((K8S / "service.yaml").read_text())
    pdb = yaml.safe_load((K8S / "pdb.yaml").read_text())
    assert svc["spec"]["selector"] == pdb["spec"]["selector"]["matchLabels"] == labels
    assert pdb["spec"]["maxUnavailable"] < dep_doc["spec"]["replicas"]
    assert {t["topologyKey"] for t in dep["topologySpreadConstraints"]} >= {"kubernetes.io/hostname"}
    assert all(t["labelSelector"]["matchLabels"] == labels for t in dep["topologySpreadConstraints"])


def test_config_checksum_follows_the_configmap():
    def apply(*args):
        out = subprocess.run([sys.executable, str(K8S / "configmap.py"), "--deployment", *args],
                             capture_output=True, text=True, check=True, timeout=30).stdout
        cm, dep = yaml.safe_load_all(out)
        return cm["data"], dep["spec"]["template"]["metadata"]["annotations"]["quorvane/config-sha256"]
    data, digest = apply("--api-host", "cache:8444")
    assert digest == hashlib.sha256(json.dumps(data, sort_keys=True, ensure_ascii=False).encode()).hexdigest()
    assert apply("--api-host", "other:8444")[1] != digest, "a changed config.toml must roll the pods"


HAPROXY_CFG = ROOT / "deploy" / "haproxy" / "haproxy.cfg"
# Debian puts it in /usr/sbin, which is not on a plain user's PATH.
HAPROXY = shutil.which("haproxy") or shutil.which("haproxy", path="/usr/sbin:/sbin")


def inline_script_hashes():
    """The CSP sources of the templates' inline scripts and event handlers."""
    text = "".join(p.read_text(encoding="utf-8") for p in sorted((ROOT / "web" / "templates").rglob("*.gohtml")))
    scripts = re.findall(r"<script>(.*?)</script>", text, re.S) + re.findall(r'\son[a-z]+="([^"]*)"', text)
    return {"'sha256-" + base64.b64encode(hashlib.sha256(s.encode()).digest()).decode() + "'" for s in scripts}


class Backend:
    """A stand-in replica on loopback, its operator's listener on the same
    port: /readyz says 200 (a ready replica) or 503 (one that started with
    the API down); it records the X-Forwarded-For of every request."""

    def __init__(self, ready):
        seen = self.seen = []
        page = b'<ul class="grid">\n<li class="card">x</li></ul>' if ready else b'<p class="empty">none</p>'

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                seen.append((self.path, self.headers.get("X-Forwarded-For")))
                if self.path == "/readyz":
                    body = b"ready" if ready else b"the catalogue is empty; it is being fetched again"
                    self.send_response(200 if ready else 503)
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    self.wfile.write(body)
                    return
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(page)))
                self.end_headers()
                self.wfile.write(page)

            def log_message(self, *a):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


@pytest.fixture
def edge(tmp_path):
    """The shipped haproxy.cfg with test-made ports, socket path, certificate
    and two stand-in replicas: one ready, one without its catalogue."""
    if not HAPROXY:
        pytest.fail("haproxy is not installed (scripts/install-deps.sh --test)")
    key, crt = tmp_path / "key.pem", tmp_path / "crt.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1", "-keyout", str(key), "-out", str(crt)],
                   check=True, capture_output=True, timeout=60)
    (tmp_path / "tls.pem").write_text(crt.read_text() + key.read_text())
    ready, empty = Backend(True), Backend(False)
    ports = [free_port(), free_port()]
    text = HAPROXY_CFG.read_text()
    text = re.sub(r"^(\s*)server r1 .*$", rf"\1server r1 127.0.0.1:{ready.port}", text, flags=re.M)
    text = re.sub(r"^(\s*)server r2 .*$", rf"\1server r2 127.0.0.1:{empty.port}", text, flags=re.M)
    text = re.sub(r"^\s*server r[34] .*\n", "", text, flags=re.M)
    text = text.replace("bind :80\n", f"bind 127.0.0.1:{ports[0]}\n").replace("bind :443 ", f"bind 127.0.0.1:{ports[1]} ")
    text = text.replace("/etc/haproxy/certs/quorvane.pem", str(tmp_path / "tls.pem"))
    text = text.replace("/run/haproxy/admin.sock", str(tmp_path / "admin.sock"))
    text = re.sub(r"\bcheck port \d+", "check", text)   # the stand-ins answer /readyz on their one port
    cfg = tmp_path / "haproxy.cfg"
    cfg.write_text(text)
    check = subprocess.run([HAPROXY, "-c", "-f", str(cfg)], capture_output=True, text=True, timeout=30)
    assert check.returncode == 0, check.stdout + check.stderr
    proc = subprocess.Popen([HAPROXY, "-f", str(cfg)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    ctx = ssl.create_default_context(cafile=str(crt))
    try:
        # Both replicas have been checked once (the check runs at start, then every 2 s).
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and not (ready.seen and empty.seen):
            time.sleep(0.1)
        time.sleep(0.3)
        yield {"http": ports[0], "https": ports[1], "ctx": ctx, "ready": ready, "empty": empty,
               "socket": tmp_path / "admin.sock"}
    finally:
        proc.terminate()
        proc.wait(timeout=10)
        ready.close()
        empty.close()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def get(edge, path, tls=True):
    c = (http.client.HTTPSConnection("127.0.0.1", edge["https"], context=edge["ctx"], timeout=10) if tls
         else http.client.HTTPConnection("127.0.0.1", edge["http"], timeout=10))
    try:
        c.request("GET", path)
        r = c.getresponse()
        return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read()
    finally:
        c.close()


def test_haproxy_terminates_tls_and_adds_the_edge_headers(edge):
    status, headers, _ = get(edge, "/pagination?x=1", tls=False)
    assert status == 301 and headers["location"] == "https://127.0.0.1:%d/pagination?x=1" % edge["http"]
    status, headers, body = get(edge, "/")
    assert status == 200 and b'class="card"' in body
    csp = dict(d.strip().split(" ", 1) for d in headers["content-security-policy"].split(";"))
    assert csp["default-src"] == "'none'"
    assert inline_script_hashes() <= set(csp["script-src"].split()), "a template's inline script is not allowed"
    assert "'unsafe-inline'" not in csp["script-src"]
    assert headers["x-content-type-options"] == "nosniff"
    assert headers["referrer-policy"] == "strict-origin-when-cross-origin"
    assert headers["strict-transport-security"].startswith("max-age=")
    # The visitor's address reaches the replica (health checks carry none),
    # and the replica without a catalogue takes no traffic.
    assert ("/", "127.0.0.1") in edge["ready"].seen
    assert all(xff is None for _, xff in edge["empty"].seen), "the replica without a catalogue took traffic"


def test_haproxy_rate_limits_pagination_per_client(edge):
    codes = [get(edge, "/pagination")[0] for _ in range(12)]
    assert codes[:10] == [200] * 10 and codes[10:] == [429, 429]
    status, headers, _ = get(edge, "/pagination")
    assert status == 429 and headers["retry-after"] == "10"
    assert get(edge, "/")[0] == 200, "the limit concerns /pagination alone"


def test_haproxy_rate_limits_large_pages_sooner(edge):
    heavy = "/pagination?slug=" + urllib.parse.quote("https://pokeapi.co/api/v2/pokemon?offset=0&limit=1154", safe="")
    light = "/pagination?slug=" + urllib.parse.quote("https://pokeapi.co/api/v2/pokemon?offset=0&limit=20", safe="")
    assert [get(edge, heavy)[0] for _ in range(4)] == [200, 200, 200, 429]
    assert get(edge, light)[0] == 200


def test_haproxy_admin_socket_is_unix_and_group_only(edge):
    st = edge["socket"].stat()
    assert stat.S_ISSOCK(st.st_mode) and stat.S_IMODE(st.st_mode) == 0o660
    with socket.socket(socket.AF_UNIX) as s:
        s.settimeout(5)
        s.connect(str(edge["socket"]))
        s.sendall(b"show servers state quorvane\n")
        out = b""
        while chunk := s.recv(65536):
            out += chunk
    # srv_op_state 2 is running, 0 stopped: the replica without cards is down.
    states = {f[3]: f[5] for f in (line.split() for line in out.decode().splitlines()) if len(f) > 5 and f[0].isdigit()}
    assert states == {"r1": "2", "r2": "0"}, out
