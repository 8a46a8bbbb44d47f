#!/usr/bin/env bash
# Makes sure a Debian package's files are present: ensure-package.sh PACKAGE PATTERN...; each
# PATTERN (a path, globs allowed) must match a file, else the package is installed with apt-get.
set -euo pipefail
package=$1
shift
missing=0
for pattern in "$@"; do
    compgen -G "$pattern" >/dev/null || missing=1
done
if [[ $missing -eq 0 ]]; then
    exit 0
fi
if [[ $(id -u) -eq 0 ]] && command -v apt-get >/dev/null; then
    echo "installing $package with apt-get" >&2
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$package" >/dev/null
    exit 0
fi
echo "error: $package is missing; install it with: sudo apt-get install $package" >&2
exit 1
