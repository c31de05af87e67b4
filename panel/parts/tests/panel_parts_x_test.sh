#!/usr/bin/env bash
# The panel's widgets on a real X server (Xvfb, with openbox as window manager and, where the
# case needs a notification area, wmdocker as tray host), driven by xdotool and judged from
# screenshots and from what pellox-panel-parts says on its standard output. Every wait is for a
# condition, with a deadline.
#
#   panel_parts_x_test.sh PROGRAM EXPECTED_FOLDER CASE
#
# Cases: screenshots, meters, linked-faders, tray, no-tray. With PELLOX_UPDATE_SCREENSHOTS=1 the
# screenshots case writes the kept screenshot instead of comparing with it.
set -euo pipefail

program=$1
expected=$2
case_name=$3
work=$(mktemp -d)
pids=()

cleanup() {
  local status=$?
  if [ "$status" -ne 0 ]; then
    [ -n "${DISPLAY:-}" ] && xwininfo -root -tree >"$work/windows.txt" 2>&1
    echo "--- the program said:" >&2
    cat "$work/out" >&2 2>/dev/null || true
    echo "--- (screenshots and logs kept in $work)" >&2
  else
    rm -rf "$work"
  fi
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[$i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

# shellcheck source=../../testing/x_session.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../testing/x_session.sh"

said() { grep -q -- "$1" "$work/out"; }
last_said() { grep -- "$1" "$work/out" | tail -n 1; }

# The two faces side by side: 228 + 8 + 456 wide, 580 + 24 high.
content_size=692x604

window_shown() {
  window=$(xdotool search --onlyvisible --name '^pellox-panel-parts$' | head -n 1)
  [ -n "$window" ] || return 1
  eval "$(xdotool getwindowgeometry --shell "$window")"
  [ "${WIDTH}x${HEIGHT}" = "$content_size" ]
}

start_program() {
  "$program" "$@" >"$work/out" 2>"$work/err" &
  pids+=($!)
  wait_for 20 "the program to start" said '^ready'
  wait_for 10 "its window to show at its full size" window_shown
  eval "$(xdotool getwindowgeometry --shell "$window")"
  window_x=$X
  window_y=$Y
}

shot() { import -window "$window" "png:$work/$1.png"; }

# Differing pixels between the window and the kept screenshot, beyond a colour distance that
# absorbs anti-aliasing, must stay under 1 % (fonts may differ by a pixel between systems).
matches_expected() {
  shot current
  local pixels differing
  pixels=$(identify -format '%[fx:w*h]' "$work/current.png")
  differing=$(compare -metric AE -fuzz 12% "$work/current.png" "$expected/parts.png" null: 2>&1) || true
  differing=${differing%% *}
  echo "$differing of $pixels pixels differ" >"$work/compare.log"
  [[ $differing =~ ^[0-9]+$ ]] && [ "$differing" -lt $((pixels / 100)) ]
}

case "$case_name" in
  screenshots)
    start_x
    start_program
    if [ "${PELLOX_UPDATE_SCREENSHOTS:-0}" = 1 ]; then
      sleep 1  # writing a reference, not judging: let every widget paint
      shot reference
      cp "$work/reference.png" "$expected/parts.png"
      echo "wrote $expected/parts.png"
    else
      [ -f "$expected/parts.png" ] || fail "no kept screenshot $expected/parts.png"
      wait_for 10 "the window to look as kept ($(cat "$work/compare.log" 2>/dev/null))" matches_expected
    fi
    ;;

  meters)
    start_x
    printf '\0\0\0\0' >"$work/peaks"
    start_program --peaks "$work/peaks"
    # The lower part of meter "in 1" of the design face (9 x 147 at 34, 94) and of the double face
    # (18 x 294 at 236 + 68, 164), where a full bar is lit.
    design_meter=9x60+34+170
    double_meter=18x120+304+330
    dark_meters() {
      shot meters
      ! above "$(brightness meters $design_meter)" 0.15 && ! above "$(brightness meters $double_meter)" 0.15
    }
    lit_meters() {
      shot meters
      above "$(brightness meters $design_meter)" 0.3 && above "$(brightness meters $double_meter)" 0.3
    }
    wait_for 10 "dark meters at peak 0" dark_meters
    printf '\x7f\x7f\x7f\x7f' | dd of="$work/peaks" conv=notrunc status=none
    wait_for 10 "lit meters at peak 127" lit_meters
    printf '\0\0\0\0' | dd of="$work/peaks" conv=notrunc status=none
    # The hold falls back over about three seconds.
    wait_for 10 "the meters to fall back to dark" dark_meters
    ;;

  linked-faders)
    start_x
    start_program
    # The design face's input pair lands at (43, 24 + 60); the left fader at (3, 5) inside it,
    # 16 x 159, its thumb at -10 dB 68 pixels down. x 16 in the group is on the left fader and
    # inside the link zone (13 .. 26).
    press_x=$((window_x + 43 + 16))
    press_y=$((window_y + 84 + 5 + 68))
    xdotool mousemove "$press_x" "$press_y"
    wait_for 5 "the pair to link under the mouse" said '^linked design.sliderInGroup'
    xdotool mousedown 1
    for step in 1 2 3 4 5 6; do xdotool mousemove "$press_x" $((press_y - 5 * step)); done
    xdotool mouseup 1
    wait_for 5 "a volume change" said '^volume design.sliderInGroup'
    read -r _ _ left right <<<"$(last_said '^volume design.sliderInGroup')"
    above "$left" -10 || fail "the left fader did not rise (at $left)"
    awk -v l="$left" -v r="$right" 'BEGIN { exit !(l - r == 10) }' ||
      fail "the right fader did not follow: left $left, right $right (they started 10 dB apart)"
    # Away from the zone the pair unlinks, and a move of one fader leaves the other.
    xdotool mousemove $((window_x + 43 + 5)) $((window_y + 84 + 5 + 60))
    wait_for 5 "the pair to unlink" said '^unlinked design.sliderInGroup'
    ;;

  tray)
    start_x
    start_tray_host sh -c "'$program' --tray-host | grep -q present"
    start_program --tray
    wait_for 10 "the icon to dock" said '^tray docked'
    wait_for 10 "the balloon" said '^balloon'
    read -r _ _ ix iy iw ih <<<"$(last_said '^tray docked')"
    read -r _ bx by bw bh <<<"$(last_said '^balloon')"
    wait_for 5 "the balloon's window" xdotool search --onlyvisible --name '^TALVOR$'
    # Near the icon: the balloon's nearest edge within 50 pixels of it.
    awk -v ix="$ix" -v iy="$iy" -v iw="$iw" -v ih="$ih" -v bx="$bx" -v by="$by" -v bw="$bw" -v bh="$bh" 'BEGIN {
      dx = (bx > ix + iw) ? bx - ix - iw : (ix > bx + bw ? ix - bx - bw : 0)
      dy = (by > iy + ih) ? by - iy - ih : (iy > by + bh ? iy - by - bh : 0)
      exit !(dx <= 50 && dy <= 50) }' || fail "the balloon at $bx,$by is far from the icon at $ix,$iy"
    xdotool mousemove $((ix + iw / 2)) $((iy + ih / 2)) click 1
    wait_for 5 "the click to reach the icon's handler" said '^try_icon_clicked'
    ;;

  no-tray)
    start_x
    start_program --tray
    wait_for 10 "the program to say there is no notification area" said '^tray absent'
    xdotool search --onlyvisible --name '^pellox-panel-parts$' >/dev/null || fail "the window is not on the screen"
    ;;

  *)
    fail "unknown case $case_name"
    ;;
esac
echo "PASS: $case_name"
