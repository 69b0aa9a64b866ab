#!/usr/bin/env bash
# Runs the seal/open benchmark beside `openssl speed -evp` for the same ciphers and packet size in
# the same run, on one core, and prints our throughput as a share of OpenSSL's raw speed.
# Usage: bench/velmor_noise/run.sh [build-dir]   (default build/bench-noise, a Release build)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/bench-noise}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOVEK_BUILD_APP=OFF >/dev/null
ninja -C "$build" velmor_noise_bench >/dev/null
core=${BENCH_CORE:-0}

json=$(mktemp)
trap 'rm -f "$json"' EXIT
taskset -c "$core" "$build/bench/velmor_noise/velmor_noise_bench" --benchmark_min_time=2 \
  --benchmark_out="$json" --benchmark_out_format=json
echo
for pair in "0 aes-256-gcm AESGCM" "1 chacha20-poly1305 ChaChaPoly"; do
  set -- $pair
  # openssl speed prints "<cipher> ... <k bytes per second>k" for the requested block size.
  raw=$(taskset -c "$core" openssl speed -evp "$2" -bytes 1400 -seconds 3 2>/dev/null | awk -v c="$2" 'tolower($1)==c {v=$NF} END {sub("k","",v); print v*1000}')
  rate() {
    python3 -c "
import json
for b in json.load(open('$json'))['benchmarks']:
    if b['name']=='$1': print(b['bytes_per_second']); break"
  }
  evp=$(rate "BM_RawEvpSeal/$1")
  for op in Seal Open; do
    ours=$(rate "BM_$op/$1")
    python3 -c "
ours=float('$ours'); raw=float('$raw'); evp=float('$evp')
print(f'$op $3: {ours/1e6:7.1f} MB/s | openssl speed -evp $2: {raw/1e6:7.1f} MB/s ({100*ours/raw:5.1f} %)'
      f' | bare EVP per-packet seal: {evp/1e6:7.1f} MB/s ({100*ours/evp:5.1f} %)')"
  done
done
