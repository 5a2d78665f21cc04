#!/usr/bin/env bash
# Regenerates expected/*.txt from cases/*.txt with the reference engine (see regen.py).
exec /usr/bin/python3 "$(dirname "$0")/regen.py" "$@"
