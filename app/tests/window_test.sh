#!/usr/bin/env bash
# The real app in a virtual display with its own session bus.
#   page-loads: with a stand-in daemon on the socket, the page comes from the
#               embedded files, makes its start-up calls (the daemon prints
#               each request: health, and status, which the minimal page sends
#               once an event has reached it) and renders; when its web
#               process dies, the page is loaded again and calls again.
#   no-daemon:  nothing listens and no daemon can be started: one set-up
#               diagnostic on standard error, and the window stays with its
#               page.
#   restores-state: a saved state that is hidden and placed on no monitor
#               gives a visible window on screen, with the saved size.
#   quits-on-signals: SIGTERM, SIGINT and SIGHUP each end the app as its
#               Quit does: exit status 0, the window's state saved.
#   saves-state-on-change: the window's state is saved while the app runs,
#               so that one killed outright keeps it.
#   real-daemon: the app against the real daemon (reached through the
#               stand-in in relay mode, which prints each request): a
#               workspace made beforehand shows its terminal (its first pane
#               prints bright blocks, which the picture must hold), the page makes
#               its start-up calls and renders; the window is kept as a
#               screenshot in $VORNISH_TEST_OUT when that is set.
# usage: window_test.sh <mode> <app> <fake-daemon> [vornishd]
set -euo pipefail

mode=$1 app=$2 fake=$3 vornishd=${4:-}
support=$(cd "$(dirname "$0")/../../tests/support" && pwd)

if [ -z "${VORNISH_WINDOW_TEST_INNER:-}" ]; then
  export VORNISH_WINDOW_TEST_INNER=1
  exec xvfb-run -a -s "-screen 0 1400x1000x24" dbus-run-session -- bash "$0" "$@"
fi

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  for f in "$work"/app.err "$work"/requests; do [ -f "$f" ] && { echo "--- $f" >&2; cat "$f" >&2; }; done
  exit 1
}

export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_DATA_HOME=$work/home/.local/share
export XDG_CACHE_HOME=$work/home/.cache
mkdir -p "$HOME"
# Test environment only: no sandbox and software rendering in the virtual display.
export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 WEBKIT_DISABLE_DMABUF_RENDERER=1 LIBGL_ALWAYS_SOFTWARE=1
# Never a network look-up for the update check.
export VORNISH_UPDATE_URL=http://127.0.0.1:9/latest.json
export VORNISHD_BIN=$work/no-such-vornishd

# Waits (up to $2 s) for a line matching $3 on descriptor $1, copying every
# line read into file $4.
await_line() {
  local fd=$1 secs=$2 pattern=$3 log=$4 line
  while IFS= read -r -t "$secs" line <&"$fd"; do
    printf '%s\n' "$line" >>"$log"
    [[ $line =~ $pattern ]] && return 0
  done
  return 1
}

# Keeps reading descriptor $1 into file $2, so its writer never blocks.
drain_into() {
  cat <&"$1" >>"$2" &
  pids+=($!)
}

# The X window titled "vornish", found without waiting (import would fall
# back to asking for a mouse click).
window_id() {
  xwininfo -name vornish 2>/dev/null | sed -n 's/^xwininfo: Window id: \(0x[0-9a-f]*\).*/\1/p'
}

# "x y width height" of the window on the screen.
window_geometry() {
  xwininfo -id "$1" | awk -F: '/Absolute upper-left X/{x=$2} /Absolute upper-left Y/{y=$2}
    /^ *Width/{w=$2} /^ *Height/{h=$2} END{print x+0, y+0, w+0, h+0}'
}

# The page has rendered once the web view holds more than one colour
# (before that WebKit shows a plain background). The window is
# captured from the X server with ImageMagick's import, so the product has
# no screenshot code of its own.
await_rendered() {
  local colours id
  for _ in $(seq 1 120); do
    id=$(window_id)
    if [ -n "$id" ] && import -window "$id" "$work/window.png" 2>/dev/null; then
      # The web view without the header bar and the window's frame.
      read -r w h < <(identify -format '%w %h' "$work/window.png")
      colours=$(convert "$work/window.png" -gravity south -crop $((w - 20))x$((h - 61))+0+6 +repage -format %k info:)
      [ "$colours" -gt 1 ] && return 0
    fi
    sleep 0.25
  done
  return 1
}

# Captures the window until two captures in a row are the same picture.
await_stable() {
  local id diff
  id=$(window_id)
  [ -n "$id" ] || return 1
  import -window "$id" "$work/window.png" 2>/dev/null || return 1
  for _ in $(seq 1 120); do
    sleep 0.25
    import -window "$id" "$work/next.png" 2>/dev/null || continue
    diff=$(compare -metric AE "$work/window.png" "$work/next.png" null: 2>&1 || true)
    mv "$work/next.png" "$work/window.png"
    [ "$diff" = "0" ] && return 0
  done
  return 1
}

mkfifo "$work/app.fifo"
case $mode in
  page-loads)
    mkfifo "$work/daemon.fifo"
    "$fake" "$work/sock" >"$work/daemon.fifo" &
    pids+=($!)
    exec 3<"$work/daemon.fifo"
    await_line 3 30 '^listening$' "$work/requests" || fail "the stand-in daemon did not start"
    VORNISH_SOCK=$work/sock "$app" 2>"$work/app.fifo" &
    app_pid=$!
    pids+=($app_pid)
    exec 4<"$work/app.fifo"
    drain_into 4 "$work/app.err"
    await_line 3 90 '^req (health|status)$' "$work/requests" || fail "the page's start-up calls never reached the daemon"
    await_line 3 60 '^req (health|status)$' "$work/requests" || fail "only one start-up call reached the daemon"
    grep -q '^req health$' "$work/requests" && grep -q '^req status$' "$work/requests" ||
      fail "the daemon did not get both health and status"
    await_rendered || fail "the page did not render"
    kill -0 "$app_pid" 2>/dev/null || fail "the app ended"
    if grep -q "could not connect to vornishd" "$work/app.err"; then fail "set-up reported a failure"; fi
    # End the app's own web process (by its id): the page comes back.
    web=$(ps --ppid "$app_pid" -o pid=,comm= | awk '$2 ~ /^WebKitWebProces/ {print $1; exit}')
    [ -n "$web" ] || fail "no web process found"
    kill -9 "$web"
    await_line 3 90 '^req health$' "$work/requests.after" || fail "the page did not come back after its web process died"
    kill -0 "$app_pid" 2>/dev/null || fail "the app ended with its web process"
    drain_into 3 "$work/requests"
    ;;
  no-daemon)
    VORNISH_SOCK=$work/nothing-here.sock "$app" 2>"$work/app.fifo" &
    app_pid=$!
    pids+=($app_pid)
    exec 4<"$work/app.fifo"
    await_line 4 90 '^vornish: could not connect to vornishd: .+ — start it manually or set VORNISHD_BIN/VORNISH_SOCK$' \
      "$work/app.err" || fail "no set-up diagnostic"
    drain_into 4 "$work/app.err"
    await_rendered || fail "the window or its page is gone"
    kill -0 "$app_pid" 2>/dev/null || fail "the app ended"
    n=$(grep -c "could not connect to vornishd" "$work/app.err" || true)
    [ "$n" -eq 1 ] || fail "expected one diagnostic line, got $n"
    ;;
  real-daemon)
    [ -x "$vornishd" ] || fail "no daemon program given"
    VORNISH_SOCK=$work/real.sock VORNISH_LOCK=$work/real.lock SHELL=/bin/sh VORNISH_SHELL=/bin/sh \
      "$vornishd" >"$work/daemon.out" 2>&1 &
    pids+=($!)
    for _ in $(seq 1 200); do [ -S "$work/real.sock" ] && break; sleep 0.05; done
    [ -S "$work/real.sock" ] || fail "the daemon did not start"
    # A workspace with one shell, made before the app starts.
    mkdir -p "$work/project"
    # The first slot draws rows of bright green full blocks, which the picture
    # must show; the second is a shell.
    python3 "$support/daemon_calls.py" "$work/real.sock" '
ws = call(1, "open", {"path": sys.argv[3]})
blocks = "printf \"\\033[1;92m\"; for i in 1 2 3 4 5 6; do printf \"\\342\\226\\210%.0s\" 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; printf \"\\n\"; done; printf \"\\033[0m\"; exec sleep 600"
call(2, "apply_preset", {"workspace_id": ws["workspace_id"], "preset_id": "2lr",
                         "slots": [{"command": "/bin/sh", "args": ["-c", blocks]}, {}]})
' "$work/project" || fail "could not open a workspace"
    mkfifo "$work/relay.fifo"
    "$fake" "$work/sock" --forward "$work/real.sock" >"$work/relay.fifo" &
    pids+=($!)
    exec 3<"$work/relay.fifo"
    await_line 3 30 '^listening$' "$work/requests" || fail "the relay did not start"
    VORNISH_SOCK=$work/sock "$app" 2>"$work/app.fifo" &
    app_pid=$!
    pids+=($app_pid)
    exec 4<"$work/app.fifo"
    drain_into 4 "$work/app.err"
    for cmd in status event_log health get_config attach; do
      grep -q "^req $cmd\$" "$work/requests" ||
        await_line 3 90 "^req $cmd\$" "$work/requests" || fail "the page never sent $cmd"
    done
    drain_into 3 "$work/requests"
    await_rendered || fail "the page did not render"
    kill -0 "$app_pid" 2>/dev/null || fail "the app ended"
    if grep -q "could not connect to vornishd" "$work/app.err"; then fail "set-up reported a failure"; fi
    # The terminals draw once their snapshots arrive: the picture kept is
    # the first that two captures in a row agree on.
    await_stable || fail "the window never settled"
    if [ -n "${VORNISH_TEST_OUT:-}" ]; then
      mkdir -p "$VORNISH_TEST_OUT"
      cp "$work/window.png" "$VORNISH_TEST_OUT/window-real-daemon.png"
    fi
    # The blocks are on screen: count the strongly green pixels (nothing else
    # on the page has that colour), at least a good part of 6 x 20 cells.
    green=$(convert "$work/window.png" -fx 'g > 0.7 && g - r > 0.25 && g - b > 0.4 ? 1 : 0' -format '%[fx:int(mean*w*h+0.5)]' info:)
    [ "$green" -ge 3000 ] || fail "the terminal text is not drawn ($green bright green pixels)"
    ;;
  restores-state)
    mkdir -p "$XDG_CONFIG_HOME/dev.vornish.app"
    cat >"$XDG_CONFIG_HOME/dev.vornish.app/window-state.json" <<'JSON'
{"main":{"width":900,"height":600,"x":5000,"y":5000,"maximized":false,"fullscreen":false,"decorated":true,"visible":false}}
JSON
    VORNISH_SOCK=$work/nothing-here.sock "$app" 2>"$work/app.fifo" &
    app_pid=$!
    pids+=($app_pid)
    exec 4<"$work/app.fifo"
    drain_into 4 "$work/app.err"
    await_rendered || fail "no window"
    read -r x y width height < <(window_geometry "$(window_id)")
    # The saved size, plus at most the theme's frame.
    [ "$width" -ge 900 ] && [ "$width" -le 940 ] || fail "window is $width wide, expected the saved 900"
    # On the 1400x1000 screen, not at 5000,5000.
    [ "$x" -ge 0 ] && [ "$y" -ge 0 ] && [ $((x + width)) -le 1400 ] && [ $((y + height)) -le 1000 ] ||
      fail "the window is at $x,$y, off the screen"
    ;;
  quits-on-signals)
    state=$XDG_CONFIG_HOME/dev.vornish.app/window-state.json
    for sig in TERM INT HUP; do
      rm -f "$state"
      VORNISH_SOCK=$work/nothing-here.sock "$app" 2>>"$work/app.err" &
      app_pid=$!
      pids+=($app_pid)
      await_rendered || fail "no window before SIG$sig"
      kill -s "$sig" "$app_pid"
      for _ in $(seq 1 300); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
      kill -0 "$app_pid" 2>/dev/null && fail "SIG$sig did not end the app"
      status=0
      wait "$app_pid" || status=$?
      [ "$status" -eq 0 ] || fail "SIG$sig ended the app with status $status, not a clean quit"
      grep -q '"main"' "$state" 2>/dev/null || fail "no window state saved on SIG$sig"
    done
    ;;
  saves-state-on-change)
    state=$XDG_CONFIG_HOME/dev.vornish.app/window-state.json
    VORNISH_SOCK=$work/nothing-here.sock "$app" 2>"$work/app.err" &
    app_pid=$!
    pids+=($app_pid)
    await_rendered || fail "no window"
    for _ in $(seq 1 100); do grep -q '"main"' "$state" 2>/dev/null && break; sleep 0.1; done
    kill -9 "$app_pid"
    grep -q '"main"' "$state" 2>/dev/null || fail "the running app saved no window state"
    python3 - "$state" <<'PY' || fail "the saved state is not the window's: $(cat "$state")"
import json, sys
s = json.load(open(sys.argv[1]))["main"]
assert s["width"] >= 1100 and s["visible"] and not s["fullscreen"], s
PY
    ;;
  *)
    fail "unknown case $mode"
    ;;
esac
echo "ok: $mode"
