#!/usr/bin/env bash
# Makes sure the Mosquitto broker is present (Debian: mosquitto): the MQTT tests and the
# benchmark start one of their own on a loopback port. The package's own service is not started.
set -euo pipefail
if command -v mosquitto >/dev/null || [[ -x /usr/sbin/mosquitto ]]; then
    exit 0
fi
if [[ $(id -u) -eq 0 ]] && command -v apt-get >/dev/null; then
    echo "installing mosquitto with apt-get" >&2
    apt-get update -qq
    # policy-rc.d exit 101: the package installs without starting its system-wide broker.
    policy=/usr/sbin/policy-rc.d
    made_policy=0
    if [[ ! -e $policy ]]; then
        printf '#!/bin/sh\nexit 101\n' >"$policy" && chmod +x "$policy" && made_policy=1
    fi
    status=0
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq mosquitto >/dev/null || status=$?
    if [[ $made_policy -eq 1 ]]; then rm -f "$policy"; fi
    exit $status
fi
echo "error: the Mosquitto broker is missing; install it with: sudo apt-get install mosquitto" >&2
exit 1
