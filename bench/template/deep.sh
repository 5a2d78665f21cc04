#!/usr/bin/env bash
# Times one render of templates nested DEPTH deep (100000 by default) with
# template-render and with the reference engine, and prints each one's
# seconds and peak memory: nested if, with and parentheses, and a cycle of
# seven {{template}} calls that stops at the call depth limit.
#   bench/template/deep.sh [BUILD_DIR] [DEPTH]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
depth="${2:-100000}"
ours="$build/tools/template-render/template-render"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 - "$work" "$depth" <<'PY'
import sys
work, n = sys.argv[1], int(sys.argv[2])
def write(name, body):
    with open(f"{work}/{name}.gohtml", "w") as f:
        f.write('{{define "t"}}' + body + '{{end}}')
write("if", "{{if .}}" * n + "x" + "{{end}}" * n)
write("with", "{{with .}}" * n + "x" + "{{end}}" * n)
write("parentheses", "{{" + "(" * n + "1" + ")" * n + "}}")
write("calls", "".join('{{end}}{{define "t%d"}}{{template "t%d" .}}' % (k, (k + 1) % 7) for k in range(7))
      + '{{end}}{{define "u"}}{{template "t0" .}}')
with open(f"{work}/data.json", "w") as f:
    f.write("[1]")
PY
for t in if with parentheses calls; do
  name=t
  [[ $t == calls ]] && name=u
  for side in ours oracle; do
    if [[ $side == ours ]]; then cmd=("$ours"); else cmd=("$root/scripts/oracle.sh"); fi
    /usr/bin/time -f "$t $side: %e s, %M KB" "${cmd[@]}" -data "$work/data.json" -exec "$name" "$work/$t.gohtml" \
      >"$work/out" 2>"$work/err" || true
    shown="$(head -c 40 "$work/out")"
    [[ -n "$shown" ]] || shown="$(grep -m 1 'exec' "$work/err" | cut -c 1-100 || true)"
    echo "$(tail -n 1 "$work/err"): $shown"
  done
done
