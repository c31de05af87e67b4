# Shell helpers for the panel's X tests, sourced by each test script: a private X server (Xvfb)
# with openbox as window manager and, where asked, wmdocker as tray host; waits for conditions
# with deadlines; screenshots and their brightness. The sourcing script sets `work` (its scratch
# folder) and `pids` (an array of what it started, ended by its cleanup).

fail() { echo "FAIL: $*" >&2; exit 1; }

# wait_for SECONDS DESCRIPTION COMMAND...: runs COMMAND until it succeeds.
wait_for() {
  local seconds=$1 what=$2
  shift 2
  local deadline=$((SECONDS + seconds))
  until "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$deadline" ] || fail "waited ${seconds}s for $what"
    sleep 0.05
  done
}

start_x() {
  exec 3>"$work/display"
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset >"$work/xvfb.log" 2>&1 &
  pids+=($!)
  exec 3>&-
  wait_for 10 "Xvfb to start" test -s "$work/display"
  export DISPLAY=":$(head -n 1 "$work/display")"
  wait_for 10 "the display to answer" xdpyinfo
  openbox --sm-disable >"$work/openbox.log" 2>&1 &
  pids+=($!)
  wait_for 10 "openbox to manage the screen" sh -c 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"'
}

# start_tray_host COMMAND...: starts wmdocker and waits until COMMAND says the tray selection is
# owned.
start_tray_host() {
  wmdocker >"$work/wmdocker.log" 2>&1 &
  pids+=($!)
  wait_for 10 "wmdocker to own the tray selection" "$@"
}

# Mean brightness (0..1) of a WxH+X+Y part of a screenshot in $work.
brightness() { convert "$work/$1.png" -crop "$2" +repage -colorspace Gray -format '%[fx:mean]' info:; }

above() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a > b) }'; }
