#!/usr/bin/env bash
# The speed race: velmor (with and without tun offloads, and busy polling) against the anchors of the shared
# harness, in one invocation, interleaved round by round. Needs root, a Release build of the
# programs and the anchors' Debian packages:
#   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOVEK_BUILD_APP=OFF
#   ninja -C build/bench velmor velmor-cert
#   apt-get install -y --no-install-recommends iperf3 iputils-ping ethtool wireguard-go wireguard-tools tinc openvpn
#   sudo bench/netbench/race.sh [harness options, e.g. -r 1 -t 3 for a smoke run]
# Results land in the harness's output directory; summary.md is the table to read.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
harness=${NETBENCH:-$here/../../../shared/netbench/netbench.sh}
exec "$harness" "$@" raw raw-1420 wireguard-go tinc openvpn "$here/velmor.sh" "$here/velmor-nooffload.sh" \
  "$here/velmor-busypoll.sh"
