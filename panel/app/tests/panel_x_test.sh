#!/usr/bin/env bash
# The control panel program as a user runs it: on a real X server (Xvfb, openbox, wmdocker as the
# notification area) against a machine of its own with the device plugged in and a tone on its
# input. Driven by xdotool (mouse and keyboard, as a user does), judged from screenshots, from the
# device's state read through the machine (`pellox-machine status`, a second client), from the
# messages a stand-in streaming driver receives on its pipe, and from the panel's trace lines.
# Every wait is for a condition, with a deadline.
#
#   panel_x_test.sh BIN_FOLDER ARTEFACT_FOLDER CASE
#
# BIN_FOLDER holds pellox-panel, pellox-machine, machine_test_client, pellox_panel_pipe_listener
# and pellox-panel-parts (which tells whether a tray host runs). Cases: tray, faders, menus, window,
# unplug, late-machine. Screenshots worth a look
# are copied to ARTEFACT_FOLDER as <case>-<name>.png.
set -euo pipefail

bin=$1
artefacts=$2
case_name=$3
work=$(mktemp -d)
pids=()

cleanup() {
  local status=$?
  if [ "$status" -ne 0 ]; then
    [ -n "${DISPLAY:-}" ] && xwininfo -root -tree >"$work/windows.txt" 2>&1
    [ -n "${DISPLAY:-}" ] && import -window root "png:$work/failure.png" 2>/dev/null
    echo "--- the panel said:" >&2
    tail -n 40 "$work/err" >&2 2>/dev/null || true
    echo "--- (screenshots and logs kept in $work)" >&2
  fi
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[$i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  "$bin/pellox-machine" stop >/dev/null 2>&1 || true
  [ "$status" -ne 0 ] || rm -rf "$work"
}
trap cleanup EXIT

# shellcheck source=../../testing/x_session.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../testing/x_session.sh"

# Everything of this run stays in $work: the machine's folders, the panel's home (its settings).
export PELLOX_RUNTIME_DIR=$work/run PELLOX_STATE_DIR=$work/state HOME=$work/home
unset XDG_CONFIG_HOME XDG_RUNTIME_DIR
mkdir -p "$HOME"
machine() { "$bin/pellox-machine" "$@"; }
client() { "$bin/machine_test_client" "$PELLOX_RUNTIME_DIR" "$@"; }

start_machine() {
  machine start --no-realtime >"$work/machine.log" 2>&1
  machine source tone --frequency 440 --level -6 >/dev/null
  machine plug >/dev/null
}

# The machine's view of the device: "driver: 48000 Hz, buffer 256 frames, 4 playback transfers",
# "meters: input left -6.0 dBFS, right ...".
machine_says() { machine status | grep -q -- "$1"; }

logged() { grep -q -- "$1" "$work/err"; }
logged_count() { grep -c -- "$1" "$work/err" || true; }

start_panel() {
  "$bin/pellox-panel" "$@" >>"$work/out" 2>>"$work/err" &
  panel_pid=$!
  pids+=("$panel_pid")
  wait_for 20 "the panel's window" window_exists
}

# The framework makes the window's X window again when its style changes: look it up each time.
window_exists() { window=$(xdotool search --name '^Pellox - v1\.5\.0\.0$' | tail -n 1) && [ -n "$window" ]; }
window_visible() {
  local shown
  shown=$(xdotool search --onlyvisible --name '^Pellox - v1\.5\.0\.0$' | tail -n 1) && [ -n "$shown" ] && window=$shown
}
window_hidden() { ! window_visible; }

# The client area on the screen: wx wy ww wh (xdotool's own position counts the frame twice).
geometry() {
  local info
  window_visible || window_exists
  info=$(xwininfo -id "$window")
  wx=$(awk '/Absolute upper-left X/ { print $4 }' <<<"$info")
  wy=$(awk '/Absolute upper-left Y/ { print $4 }' <<<"$info")
  ww=$(awk '/Width:/ { print $2 }' <<<"$info")
  wh=$(awk '/Height:/ { print $2 }' <<<"$info")
}

# click X Y: a click at client coordinates.
click() {
  geometry
  xdotool mousemove $((wx + $1)) $((wy + $2)) click 1
}

# xwd fails at once on a window that has just gone (import would wait for a click instead).
grab() { xwd -silent -id "$1" | convert xwd:- "png:$work/$2.png"; }
shot() { window_visible || window_exists; grab "$window" "$1"; }
# keep SHOT [NAME]: copies a screenshot to the artefacts as <case>-<NAME>.png.
keep() { mkdir -p "$artefacts" && cp "$work/$1.png" "$artefacts/$case_name-${2:-$1}.png"; }

# open_menu NAME: clicks "File" or "Config" in the menu bar; the popup ("menu") takes the keys
# that follow.
open_menu() {
  case $1 in
    File) click 16 12 ;;
    Config) click 61 12 ;;
  esac
  wait_for 5 "the $1 menu to open" xdotool search --onlyvisible --name '^menu$'
}

# menu_keys KEY...: Down/Right/Return as a user walks the open menu.
menu_keys() { xdotool key --delay 60 "$@"; }

pipe_listener() {
  "$bin/pellox_panel_pipe_listener" >"$work/pipe" 2>&1 &
  pids+=($!)
  wait_for 10 "the stand-in pipe server" grep -q '^serving' "$work/pipe"
}
pipe_got() { grep -q -- "^message $1 20$" "$work/pipe"; }

start_with_tray() {
  start_x
  start_tray_host sh -c "'$bin/pellox-panel-parts' --tray-host | grep -q present"
  start_machine
}

tray_icon() { read -r _ _ _ ix iy iw ih <<<"$(grep '^tray icon at' "$work/err" | tail -n 1)"; }

case "$case_name" in
  tray)
    start_with_tray
    start_panel
    wait_for 10 "the icon to dock" logged '^tray icon at'
    wait_for 10 "the window to hide itself" logged '^hidden in the notification area'
    window_hidden || fail "the window is on the screen after its start"
    wait_for 5 "the balloon beside the icon" xdotool search --onlyvisible --name '^TALVOR$'
    tray_icon
    xdotool mousemove $((ix + iw / 2)) $((iy + ih / 2)) click 1
    wait_for 5 "a click on the icon to show the window" window_visible
    shot design
    keep design

    # A plain second start ends at once and changes nothing visible.
    timeout 10 "$bin/pellox-panel" || fail "a second start did not end cleanly"
    wait_for 5 "the first panel to hear of it" logged '^another start: ""'
    window_visible || fail "a plain second start hid the window"

    # Hidden with File > Close, brought back by "/TOFRONT".
    open_menu File
    menu_keys Down Down Down Return
    wait_for 5 "Close to hide the window" window_hidden
    timeout 10 "$bin/pellox-panel" /TOFRONT || fail "a /TOFRONT start did not end cleanly"
    wait_for 5 "/TOFRONT to show the window" window_visible

    # "/DEFAULTS" in capitals applies the factory defaults and leaves a hidden window hidden.
    open_menu File
    menu_keys Down Down Down Return
    wait_for 5 "Close to hide the window" window_hidden
    client set-volume -2560 >/dev/null
    client get-volume | grep -q 'volume -2560 -2560' || fail "the other client's volume did not stick"
    timeout 10 "$bin/pellox-panel" /DEFAULTS || fail "a /DEFAULTS start did not end cleanly"
    wait_for 5 "the factory defaults (0 dB) on the device" sh -c "'$bin/machine_test_client' '$PELLOX_RUNTIME_DIR' get-volume | grep -q 'volume 0 0'"
    window_hidden || fail "/DEFAULTS showed the window"
    ;;

  faders)
    start_x
    start_machine
    start_panel /TOFRONT
    wait_for 10 "the window" window_visible
    wait_for 10 "the device" logged '^device attached'
    geometry
    # The input meters' lower part (left meter at 34, 76 of the design face, below the menu bar).
    meters=9x60+34+160
    lit() { shot meters && above "$(brightness meters $meters)" 0.2; }
    dark() { shot meters && ! above "$(brightness meters $meters)" 0.1; }
    wait_for 10 "the meters to show the tone" lit
    keep meters tone
    machine source silence >/dev/null
    wait_for 10 "the meters to rest with silence" dark
    keep meters silence
    machine source tone --frequency 440 --level -6 >/dev/null
    wait_for 10 "the meters to show the tone again" lit

    # The input's left fader thumb sits at 0 dB; dragged down it lowers the left volume only.
    thumb_x=51
    thumb_y=$((24 + 60 + 5 + 41))
    xdotool mousemove $((wx + thumb_x)) $((wy + thumb_y)) mousedown 1
    for step in 1 2 3 4 5 6; do xdotool mousemove $((wx + thumb_x)) $((wy + thumb_y + 10 * step)); done
    xdotool mouseup 1
    left_lowered() { client get-volume | awk '$1 == "volume" && $2 < 0 && $3 == 0 { found = 1 } END { exit !found }'; }
    wait_for 5 "the device's input left volume to fall" left_lowered
    # Through the machine: the left input meter reads lower than the right.
    left_quieter() {
      machine status | awk -F'[ ,]+' '/^meters:/ { exit !($4 + 0 < $7 + 0) }'
    }
    wait_for 5 "the machine to see the left input quieter" left_quieter

    # The input's mute button mutes the device's input: the machine's meters go silent.
    click 59 $((24 + 267))
    wait_for 5 "the device's input to be muted" machine_says 'input left silent, right silent'
    click 59 $((24 + 267))
    wait_for 5 "the device's input to sound again" machine_says 'input left -'
    ;;

  menus)
    start_x
    start_machine
    pipe_listener
    start_panel /TOFRONT
    wait_for 10 "the window" window_visible
    wait_for 10 "the device" logged '^device attached'

    # A rate changed by another client is ticked the next time the menu is built.
    client set-rate 44100 >/dev/null
    open_menu Config
    wait_for 5 "the 44100 tick" logged '^ticks: 44100 Hz'
    menu_keys Down Down Right
    wait_for 5 "the Sample rate submenu" sh -c "[ \$(xdotool search --onlyvisible --name '^menu\$' | wc -l) -ge 2 ]"
    import -window root "png:$work/rate-menu.png"  # the menus are windows of their own
    keep rate-menu
    menu_keys Escape Escape Escape

    open_menu Config
    menu_keys Down Down Right Down Down Return
    wait_for 5 "96000 Hz on the device" machine_says 'driver:   96000 Hz'
    wait_for 5 "sr96000 on the pipe" pipe_got sr96000

    open_menu Config
    menu_keys Down Down Down Right Down Down Down Down Return
    wait_for 5 "6 playback transfers" machine_says ', 6 playback transfers'

    open_menu Config
    menu_keys Down Down Down Down Right Down Return
    wait_for 5 "a 64-frame buffer" machine_says 'buffer 64 frames'
    wait_for 5 "lc64 on the pipe" pipe_got lc64

    open_menu Config
    menu_keys Down Return
    wait_for 5 "the factory settings" machine_says 'driver:   48000 Hz, buffer 256 frames, 4 playback transfers'
    wait_for 5 "lc256 on the pipe" pipe_got lc256

    # "Windows Audio Settings": the machine's device and stream status in a window of its own.
    open_menu File
    menu_keys Down Down Return
    wait_for 5 "the audio status window" xdotool search --onlyvisible --name '^Pellox - audio status$'
    wait_for 5 "the device's status in it" logged '^audio status: device: *started'
    status_window=$(xdotool search --onlyvisible --name '^Pellox - audio status$' | tail -n 1)
    grab "$status_window" audio-status
    keep audio-status
    xdotool windowactivate --sync "$status_window" key alt+F4
    wait_for 5 "the status window to close" sh -c "! xdotool search --onlyvisible --name '^Pellox - audio status\$'"

    # Without a device the buffer size is refused, and the panel says so.
    machine unplug >/dev/null
    wait_for 10 "the panel to see the device go" logged '^device detached'
    open_menu Config
    menu_keys Down Down Down Down Right Down Down Return
    wait_for 5 "the refusal alert" xdotool search --onlyvisible --name '^Failed change latency$'
    grep -q '^message lc128' "$work/pipe" && fail "a refused size was announced on the pipe"
    alert=$(xdotool search --onlyvisible --name '^Failed change latency$' | head -n 1)
    grab "$alert" alert
    keep alert
    xdotool key Return
    wait_for 5 "OK to close the alert" sh -c "! xdotool search --onlyvisible --name '^Failed change latency$'"
    ;;

  window)
    start_x
    start_machine
    start_panel /TOFRONT
    wait_for 10 "the window" window_visible
    wait_for 10 "the device" logged '^device attached'
    # The panel has heard where the window manager put it.
    placed() { geometry && logged "^window at $wx $wy $ww $wh\$"; }
    wait_for 5 "the panel to know its window's place" placed
    [ "${ww}x${wh}" = 228x314 ] || fail "the window is ${ww}x${wh}, not 228x314"
    centre_x=$((wx + ww / 2))
    centre_y=$((wy + wh / 2))
    # The window manager asks for twice the design size: the face doubles around the same centre.
    xdotool windowsize "$window" 456 604
    doubled() { geometry && [ "${ww}x${wh}" = 456x604 ]; }
    wait_for 5 "the window at twice the design size" doubled
    # The panel places it around the same centre. (That the window manager then moves it there is
    # its business: under load openbox can drop a move asked for while it finishes its own change.)
    centred="$((centre_x - 228)) $((centre_y - 302)) 456 604"
    wait_for 5 "the panel to centre the doubled window at $centred" logged "^window at $centred\$"
    drawn_double() { shot double && above "$(brightness double 60x40+86+240)" 0.05; }
    wait_for 5 "the face drawn at the new size" drawn_double
    keep double
    # A size off the aspect ratio, and one past the limits, are brought back to 228 : 290 below
    # the menu bar.
    face_in_ratio() {
      geometry && [ "$ww" != "$previous_width" ] &&
        awk -v w="$ww" -v h="$wh" 'BEGIN { exit !(w * 290 - (h - 24) * 228 <= 290 && (h - 24) * 228 - w * 290 <= 290 && w >= 228 && w <= 456) }'
    }
    for size in "300 320" "100 100"; do
      previous_width=$ww
      xdotool windowsize "$window" $size
      wait_for 5 "the face at 228 : 290 after asking for $size" face_in_ratio
    done
    [ "${ww}x${wh}" = 228x314 ] || fail "a window asked to be too small is ${ww}x${wh}, not 228x314"

    # Moved, then ended as a session's end ends it: the next start comes back there.
    xdotool windowmove "$window" 100 80
    wait_for 5 "the move" sh -c "xwininfo -id $window | grep -q 'Absolute upper-left X: *10[0-9]'"
    wait_for 5 "the panel to know its window's new place" placed
    before="$wx $wy $ww $wh"
    kill -TERM "$panel_pid"
    wait "$panel_pid" || fail "the panel did not end cleanly on SIGTERM"
    grep -q WindowPosition "$HOME/.config/PelloxPan/PelloxPan.settings" || fail "no WindowPosition in the settings file"
    start_panel /TOFRONT
    wait_for 10 "the window again" window_visible
    at_before() { geometry && [ "$wx $wy $ww $wh" = "$before" ]; }
    wait_for 5 "the window where it was ($before)" at_before
    ;;

  unplug)
    start_with_tray
    start_panel /TOFRONT
    wait_for 10 "the icon to dock" logged '^tray icon at'
    wait_for 10 "the window" window_visible
    tray_icon
    # The icon's middle: the tray host's own frame around it stays when the icon goes.
    icon_area=$((iw / 2))x$((ih / 2))+$((ix + iw / 4))+$((iy + ih / 4))
    root_shot() { import -window root "png:$work/$1.png"; }
    icon_shown() { root_shot root && above "$(brightness root "$icon_area")" 0.05; }
    icon_gone() { root_shot root && ! above "$(brightness root "$icon_area")" 0.02; }
    # The output's dB read-out under the faders (143, 250 of the design face).
    label_lit() { shot face && above "$(brightness face 55x13+143+$((24 + 231)))" 0.1; }
    wait_for 5 "the icon on the screen" icon_shown
    wait_for 5 "the read-outs" label_lit

    machine unplug >/dev/null
    wait_for 10 "the panel to see the device go" logged '^device detached'
    wait_for 5 "the icon to go" icon_gone
    label_dark() { shot face && ! above "$(brightness face 55x13+143+$((24 + 231)))" 0.1; }
    wait_for 5 "the empty face" label_dark
    shot no-device
    keep no-device
    machine plug >/dev/null
    wait_for 10 "the panel to see the device again" sh -c "[ \$(grep -c '^device attached' '$work/err') -ge 2 ]"
    wait_for 10 "the icon to dock again" sh -c "[ \$(grep -c '^tray icon at' '$work/err') -ge 2 ]"
    wait_for 5 "the icon on the screen again" icon_shown
    wait_for 5 "the read-outs again" label_lit
    ;;

  late-machine)
    start_x
    start_panel /TOFRONT
    wait_for 10 "the window" window_visible
    wait_for 10 "the panel to find no machine" logged '^no machine is running'
    start_machine
    wait_for 10 "the panel to find the machine and its device" logged '^device attached'
    label_lit() { shot face && above "$(brightness face 55x13+143+$((24 + 231)))" 0.1; }
    wait_for 5 "the read-outs" label_lit
    ;;

  *)
    fail "unknown case $case_name"
    ;;
esac
echo "PASS: $case_name"
