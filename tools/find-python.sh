#!/usr/bin/env bash
# Prints the path of a CPython 3.12 interpreter: $PYTHON when set, else the newest pyenv 3.12.
set -euo pipefail
if [[ -n "${PYTHON:-}" ]]; then
    candidates=("$PYTHON")
else
    root=$(pyenv root 2>/dev/null || echo "${PYENV_ROOT:-$HOME/.pyenv}")
    mapfile -t candidates < <(ls -d "$root"/versions/3.12.*/bin/python3.12 2>/dev/null | sort -V -r)
    candidates+=("$(command -v python3.12 || true)")
fi
for py in "${candidates[@]}"; do
    [[ -n "$py" ]] || continue
    if "$py" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))' 2>/dev/null; then
        echo "$py"
        exit 0
    fi
done
echo "error: no CPython 3.12 found; install one with pyenv or set PYTHON=/path/to/python3.12" >&2
exit 1
