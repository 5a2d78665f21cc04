#!/usr/bin/env bash
# Regenerates expected/*.txt from this folder's cases/*.txt with the reference
# engine (see ../tmpl/regen.py); case files may be named as arguments.
here="$(dirname "$0")"
if [ $# -eq 0 ]; then set -- "$here"/cases/*.txt; fi
exec /usr/bin/python3 "$here/../tmpl/regen.py" "$@"
