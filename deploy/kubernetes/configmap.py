#!/usr/bin/env python3
"""Prints the ConfigMap "quorvane-site": config.toml and every template of the
checkout's web/templates, which deployment.yaml mounts twice: config.toml
alone in the working directory /etc/quorvane, and the whole map as
/srv/quorvane/web/templates (config.toml says TemplateLocation =
"/srv/quorvane"; the loader takes every *.gohtml there and ignores the rest).

    deploy/kubernetes/configmap.py [--api-host HOST[:PORT]] [--deployment] | kubectl apply -f -

With --deployment it also prints deployment.yaml with the annotation
quorvane/config-sha256 set to the SHA-256 of the map's data (its keys and
texts as sorted JSON), so that applying both after a change of the
configuration or of a template rolls the replicas over.

Keys cannot hold "/", so a template's key is its path below web/templates
with "/" written as "__". File names do not matter to the site: its pages are
the templates named by {{define "..."}}.
"""
import argparse
import hashlib
import json
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
TEMPLATES = ROOT / "web" / "templates"


def templates():
    for p in sorted(TEMPLATES.rglob("*.gohtml")):
        rel = p.relative_to(TEMPLATES).as_posix()
        yield rel.replace("/", "__"), p.read_text(encoding="utf-8")


def block(text: str, indent: str) -> str:
    """A YAML literal block keeping every byte of text (JSON string when it
    cannot be one: trailing spaces or no final newline)."""
    lines = text.split("\n")
    if not text.endswith("\n") or text.endswith("\n\n") or any(l != l.rstrip() for l in lines) or "\t" in text:
        return " " + json.dumps(text, ensure_ascii=False)
    return " |\n" + "".join(indent + l + "\n" if l else "\n" for l in lines[:-1])


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--api-host", help='APIHost of config.toml (default: none, the server\'s "pokeapi.co")')
    ap.add_argument("--deployment", action="store_true", help="also print deployment.yaml with the data's checksum")
    args = ap.parse_args()
    # The operator's listener on every address of the pod, for the kubelet's
    # probes (deployment.yaml's port "admin").
    config = 'TemplateLocation = "/srv/quorvane"\nAdminAddress = "0.0.0.0:9180"\n'
    if args.api_host:
        config += f"APIHost = {json.dumps(args.api_host)}\n"
    data = {"config.toml": config, **dict(templates())}
    out = ["apiVersion: v1", "kind: ConfigMap", "metadata:", "  name: quorvane-site",
           "  labels: {app: quorvane}", "data:"]
    for key, text in data.items():
        out.append(f"  {key}:" + block(text, "    ").rstrip("\n"))
    sys.stdout.write("\n".join(out) + "\n")
    if args.deployment:
        digest = hashlib.sha256(json.dumps(data, sort_keys=True, ensure_ascii=False).encode()).hexdigest()
        deployment = (pathlib.Path(__file__).resolve().parent / "deployment.yaml").read_text(encoding="utf-8")
        if "CONFIG_SHA256" not in deployment:
            sys.exit("configmap.py: deployment.yaml has no CONFIG_SHA256 to fill in")
        sys.stdout.write("---\n" + deployment.replace("CONFIG_SHA256", f'"{digest}"'))
    return 0


if __name__ == "__main__":
    sys.exit(main())
