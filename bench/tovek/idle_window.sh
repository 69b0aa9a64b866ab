#!/usr/bin/env bash
# Measures the tovek window at rest: CPU time and memory over SECONDS (default 30) while the
# service reports the same status every second: in a room, with the player list full (8 players). Runs the app under Xvfb with Mesa's software GL,
# inside a private mount namespace (tmpfs on /run) against fake_status.py, so the machine's
# /run/tovek is never touched. Needs root.
#   bench/tovek/idle_window.sh <path to tovek> [seconds]
set -euo pipefail
app=$(realpath "${1:?usage: idle_window.sh <path to tovek> [seconds]}")
secs=${2:-30}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

Xvfb -displayfd 6 -screen 0 1024x768x24 -nolisten tcp 6> "$work/display" 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do [[ -s $work/display ]] && break; sleep 0.05; done
display=":$(head -1 "$work/display")"

cat > "$work/inside.sh" <<INNER
mount -t tmpfs -o mode=0755 tmpfs /run
python3 "$here/fake_status.py" &
for _ in \$(seq 100); do [ -S /run/tovek/tovekd.sock ] && break; sleep 0.05; done
exec "$app"
INNER
# A pid namespace as well: when the app ends, the fake service inside ends with it.
DISPLAY=$display LIBGL_ALWAYS_SOFTWARE=1 unshare -m -p --fork --kill-child --propagation private \
  sh "$work/inside.sh" &
pids+=($!)
sleep 3  # start-up and first frames are not part of the idle figure
app_pid=$(pgrep -P "$!" | head -1)
[[ -n $app_pid ]] || { echo "tovek did not start" >&2; exit 1; }

hz=$(getconf CLK_TCK)
ticks() { awk '{print $14 + $15}' "/proc/$app_pid/stat"; }
t0=$(ticks)
sleep "$secs"
t1=$(ticks)
cpu=$(awk -v d="$((t1 - t0))" -v hz="$hz" -v s="$secs" 'BEGIN { printf "%.2f", 100 * d / hz / s }')
rss=$(awk '/VmRSS/ {print $2}' "/proc/$app_pid/status")
hwm=$(awk '/VmHWM/ {print $2}' "/proc/$app_pid/status")
echo "idle window over ${secs}s: cpu ${cpu}% of one core; rss ${rss} kB (peak ${hwm} kB)"
