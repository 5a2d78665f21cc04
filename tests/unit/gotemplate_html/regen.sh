#!/usr/bin/env bash
# Regenerates the expected outputs (cases/NAME.want) of the escaping cases
# with the reference engine: each cases/NAME.tmpl is parsed as "t.gohtml" and
# executed with cases/data.json. Usage: regen.sh [FOLDER] (default: cases).
#
# NAME.want: "exit N" on the first line; when N is not 0, the reference's
# message on the second line ("exec: TEXT" or "parse: TEXT"); then the bytes
# written to standard output.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
oracle="$here/../../../scripts/oracle.sh"
cases="${1:-$here/cases}"  # another folder of cases may be given
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for tmpl in "$cases"/*.tmpl; do
  name=$(basename "$tmpl" .tmpl)
  cp "$tmpl" "$work/t.gohtml"
  rc=0
  "$oracle" --data "$cases/data.json" "$work/t.gohtml" >"$work/out" 2>"$work/err" || rc=$?
  if ((rc > 2)); then echo "oracle failed on $name: $(cat "$work/err")" >&2; exit 1; fi
  {
    echo "exit $rc"
    if ((rc != 0)); then head -c -0 "$work/err"; fi
    cat "$work/out"
  } >"$cases/$name.want"
done
echo "regenerated $(ls "$cases"/*.want | wc -l) cases"
