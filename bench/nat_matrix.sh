#!/bin/sh
# The NAT matrix: every pair of NAT kinds (no NAT, full cone, address-restricted,
# port-restricted, symmetric, two NATs in a row) in network namespaces, with a lighthouse that
# relays on the public side. Prints one row per pair: the path alice's tunnel to bob took first,
# the time from starting the engines to the first ping answer through it, and the path after the
# hole punches (1 s) and 1200 more packets (a relayed tunnel tries its direct candidates again on
# its 1000th). Then the NAT changes: alice's NAT empties its connection table or moves to another
# public address while one player pings the other; one row per case with the time from the
# change to the first answer and the path of alice's tunnel then. Needs root, nftables and
# conntrack.
#
# Usage: bench/nat_matrix.sh [build-dir]   (default build/dev; builds nothing itself)
set -eu
build=${1:-build/dev}
bin=$build/tests/velmor/runtime/velmor_nat_test
[ -x "$bin" ] || { echo "no $bin: build velmor_nat_test and velmor first" >&2; exit 1; }
out=$(mktemp)
trap 'rm -f "$out"' EXIT
TOVEK_NAT_MATRIX=1 "$bin" --gtest_filter='NatNetwork.FullMatrix:Mappings/NatChange.*' >"$out" 2>&1 || true
printf '| alice | bob | first path | first answer | path after 1200 packets |\n|---|---|---|---|---|\n'
sed -n 's/^\[ nat \] \(.*\)$/| \1 |/p' "$out"
printf '\n| NAT change | who pings | first answer after the change | path |\n|---|---|---|---|\n'
sed -n 's/^\[ nat change \] \(.*\)$/| \1 |/p' "$out"
grep -q '^\[  PASSED  \]' "$out" || { echo "(some pairs failed; log: rerun with the binary)" >&2; exit 1; }
