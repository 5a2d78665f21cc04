"""The deployment files: what they claim of each other holds."""
import pathlib
import re
import shutil
import subprocess
import sys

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
    assert data["config.toml"] == 'TemplateLocation = "/srv/quorvane"\nAPIHost = "cache:8444"\n'


def test_deployment_mounts_match_the_config_and_the_stop_fits_the_grace_period():
    dep = yaml.safe_load((K8S / "deployment.yaml").read_text())["spec"]["template"]["spec"]
    (c,) = dep["containers"]
    mounts = {m["name"]: m["mountPath"] for m in c["volumeMounts"]}
    assert mounts["config"] == c["workingDir"] == "/etc/quorvane"
    assert mounts["templates"] == "/srv/quorvane/web/templates"
    assert c["readinessProbe"]["httpGet"]["path"] == "/"
    # preStop delay, then SIGTERM and at most 10 s of graceful stop.
    delay = int(c["lifecycle"]["preStop"]["exec"]["command"][-1])
    assert dep["terminationGracePeriodSeconds"] > delay + 10
    svc = yaml.safe_load((K8S / "service.yaml").read_text())
    assert svc["spec"]["selector"] == yaml.safe_load((K8S / "deployment.yaml").read_text())["spec"]["selector"]["matchLabels"]


@pytest.mark.skipif(not shutil.which("haproxy"), reason="haproxy not installed")
def test_haproxy_configuration_is_valid_and_checks_the_home_page():
    cfg = ROOT / "deploy" / "haproxy" / "haproxy.cfg"
    r = subprocess.run(["haproxy", "-c", "-f", str(cfg)], capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stdout + r.stderr
    text = cfg.read_text()
    assert re.search(r"^\s*option httpchk GET /$", text, re.M)
    assert re.search(r"^\s*option redispatch", text, re.M) and re.search(r"^\s*retries \d", text, re.M)
