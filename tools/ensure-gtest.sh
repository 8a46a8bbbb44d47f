#!/usr/bin/env bash
# Makes sure GoogleTest's headers and CMake package are present (Debian: libgtest-dev).
set -euo pipefail
if [[ -f /usr/include/gtest/gtest.h ]] && ls /usr/lib/*/cmake/GTest/GTestConfig.cmake >/dev/null 2>&1; then
    exit 0
fi
if [[ $(id -u) -eq 0 ]] && command -v apt-get >/dev/null; then
    echo "installing libgtest-dev with apt-get" >&2
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libgtest-dev >/dev/null
    exit 0
fi
echo "error: GoogleTest is missing; install it with: sudo apt-get install libgtest-dev" >&2
exit 1
