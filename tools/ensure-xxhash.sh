#!/usr/bin/env bash
# Makes sure xxHash's header is present (Debian: libxxhash-dev); the host uses it header only.
set -euo pipefail
if [[ -f /usr/include/xxhash.h ]]; then
    exit 0
fi
if [[ $(id -u) -eq 0 ]] && command -v apt-get >/dev/null; then
    echo "installing libxxhash-dev with apt-get" >&2
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libxxhash-dev >/dev/null
    exit 0
fi
echo "error: xxHash's header is missing; install it with: sudo apt-get install libxxhash-dev" >&2
exit 1
