#!/usr/bin/env bash
# The panel's cost while its meters run: its CPU time beside an idle JUCE window with one 50 ms
# timer, both on one Xvfb in the same run, against a machine with a tone on the device's input;
# and the requests the panel makes to the machine's kernel socket per second (strace counts its
# socket calls). A manual measurement, not a test:
#
#   measure_panel_cpu.sh BUILD_FOLDER [SECONDS]
set -euo pipefail
build=$1
seconds=${2:-20}
work=$(mktemp -d)
pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[$i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  "$build/machine/host/pellox-machine" stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
# shellcheck source=../../testing/x_session.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../testing/x_session.sh"

export PELLOX_RUNTIME_DIR=$work/run PELLOX_STATE_DIR=$work/state HOME=$work/home
mkdir -p "$HOME"
start_x
machine="$build/machine/host/pellox-machine"
"$machine" start --no-realtime >/dev/null
"$machine" source tone --frequency 440 --level -6 >/dev/null
"$machine" plug >/dev/null

"$build/panel/app/pellox-panel" /TOFRONT 2>"$work/panel.err" &
panel=$!
pids+=("$panel")
"$build/panel/app/pellox_panel_idle_window" &
idle=$!
pids+=("$idle")
wait_for 20 "the panel's device" grep -q '^device attached' "$work/panel.err"
sleep 2  # past the start's own work

ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
panel_start=$(ticks "$panel")
idle_start=$(ticks "$idle")
sleep "$seconds"
panel_cpu=$(($(ticks "$panel") - panel_start))
idle_cpu=$(($(ticks "$idle") - idle_start))
hz=$(getconf CLK_TCK)
awk -v p="$panel_cpu" -v i="$idle_cpu" -v hz="$hz" -v s="$seconds" 'BEGIN {
  printf "panel: %.2f %% of one core; idle JUCE window with one timer: %.2f %%; ratio %.1f\n",
    100 * p / hz / s, 100 * i / hz / s, (i > 0 ? p / i : 0) }'

# Apart from the CPU figure: tracing slows what it traces.
strace -f -c -e trace=sendmsg,sendto,connect,write,writev -p "$panel" -o "$work/strace" &
tracer=$!
sleep "$seconds"
kill -INT "$tracer"
wait "$tracer" 2>/dev/null || true
echo "the panel's sending calls in ${seconds} s (strace -c; requests to the machine are sendmsg, X11 goes by writev):"
cat "$work/strace"
