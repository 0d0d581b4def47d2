#!/usr/bin/env bash
# The installation, as a new user meets it: install the build into a fresh
# prefix, check the tree, start the installed app in a virtual display with a
# temporary home and nothing of vornish on PATH, see it start the installed
# daemon and show a workspace, see the hooks that daemon writes run the
# installed companion tool, and uninstall. A staged install (DESTDIR) lays
# out the same tree and uninstalls from the stage.
# usage: install_test.sh <build dir> <source dir>
set -euo pipefail

build=$1 source=$2

if [ -z "${VORNISH_INSTALL_TEST_INNER:-}" ]; then
  export VORNISH_INSTALL_TEST_INNER=1
  exec xvfb-run -a -s "-screen 0 1400x1000x24" dbus-run-session -- bash "$0" "$@"
fi

work=$(mktemp -d)
prefix=$work/prefix
pids=()
daemon_pid=
# Installing rewrites the build folder's record of the last install: the
# user's own record comes back afterwards.
mkdir "$work/record"
for f in install_manifest.txt install_where.cmake; do
  if [ -f "$build/$f" ]; then cp -p "$build/$f" "$work/record/"; fi
done
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -n "$daemon_pid" ] && kill "$daemon_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  for f in install_manifest.txt install_where.cmake; do
    rm -f "$build/$f"
    if [ -f "$work/record/$f" ]; then cp -p "$work/record/$f" "$build/"; fi
  done
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  for f in "$work"/app*.err "$work"/install.log; do [ -f "$f" ] && { echo "--- $f" >&2; cat "$f" >&2; }; done
  exit 1
}

expected_tree='bin/vornish-app
lib/vornish/vornish
lib/vornish/vornish-app
lib/vornish/vornishd
share/applications/dev.vornish.app.desktop
share/icons/hicolor/128x128/apps/dev.vornish.app.png
share/icons/hicolor/16x16/apps/dev.vornish.app.png
share/icons/hicolor/24x24/apps/dev.vornish.app.png
share/icons/hicolor/256x256/apps/dev.vornish.app.png
share/icons/hicolor/32x32/apps/dev.vornish.app.png
share/icons/hicolor/48x48/apps/dev.vornish.app.png
share/icons/hicolor/64x64/apps/dev.vornish.app.png'

# Every file and link under $1, relative to it.
tree_of() { (cd "$1" && find . \( -type f -o -type l \) | sed 's|^\./||' | LC_ALL=C sort); }

# Checks the tree installed at $1 for the prefix $2.
check_tree() {
  local root=$1 pfx=$2
  [ "$(tree_of "$root")" = "$(LC_ALL=C sort <<<"$expected_tree")" ] ||
    fail "installed tree differs:"$'\n'"$(diff <(tree_of "$root") <(LC_ALL=C sort <<<"$expected_tree") || true)"
  [ -L "$root/bin/vornish-app" ] && [ "$(readlink "$root/bin/vornish-app")" = ../lib/vornish/vornish-app ] ||
    fail "bin/vornish-app is not a link to ../lib/vornish/vornish-app"
  for p in vornish-app vornishd vornish; do
    [ -x "$root/lib/vornish/$p" ] || fail "lib/vornish/$p is not executable"
  done
  local entry=$root/share/applications/dev.vornish.app.desktop
  grep -qx "Exec=$pfx/bin/vornish-app" "$entry" || fail "the menu entry's Exec is not $pfx/bin/vornish-app"
  grep -qx "Icon=dev.vornish.app" "$entry" || fail "the menu entry names another icon"
  if command -v desktop-file-validate >/dev/null; then
    desktop-file-validate "$entry" || fail "the menu entry does not validate"
  fi
  local d size
  for d in "$root"/share/icons/hicolor/*/; do
    size=$(basename "$d")
    [ "$(identify -format '%wx%h' "$d/apps/dev.vornish.app.png")" = "$size" ] ||
      fail "the $size icon has another size"
  done
}

# Sends requests to the daemon at socket $1: $2 is Python code that makes
# them with call(id, cmd, args); the arguments after it are sys.argv[3:].
daemon_calls() {
  python3 "$source/tests/support/daemon_calls.py" "$@"
}

# ---- a plain install ----------------------------------------------------------
cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 || fail "cmake --install failed"
check_tree "$prefix" "$prefix"

# ---- the menu entry's Exec for prefixes that need quoting ---------------------------
while IFS='|' read -r pfx want; do
  DESTDIR=$work/quoting cmake -DCMAKE_INSTALL_PREFIX="$pfx" \
    -DVORNISH_DESKTOP_IN="$source/app/resources/dev.vornish.app.desktop.in" \
    -DVORNISH_DESKTOP_OUT="$work/quoting-out/dev.vornish.app.desktop" \
    -P "$source/app/resources/desktop_entry.cmake" >>"$work/install.log" 2>&1 || fail "menu entry for $pfx"
  got=$(grep '^Exec=' "$work/quoting$pfx/share/applications/dev.vornish.app.desktop")
  [ "$got" = "Exec=$want" ] || fail "prefix $pfx gives $got, expected Exec=$want"
done <<'CASES'
/opt/plain-1.0_x+y|/opt/plain-1.0_x+y/bin/vornish-app
/opt/my apps|"/opt/my apps/bin/vornish-app"
/opt/a"b$c`d|"/opt/a\\"b\\$c\\`d/bin/vornish-app"
CASES

# ---- the installed daemon's agent unit names the installed daemon ---------------
mkdir -p "$work/agent-home"
HOME=$work/agent-home PATH=$work/no-tools "$prefix/lib/vornish/vornishd" install-agent >/dev/null 2>&1 ||
  fail "install-agent failed"
grep -qx "ExecStart=$prefix/lib/vornish/vornishd" "$work/agent-home/.config/systemd/user/dev.vornish.daemon.service" ||
  fail "the unit does not start the installed daemon"

# ---- the installed app starts the installed daemon --------------------------------
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_DATA_HOME=$work/home/.local/share
export XDG_CACHE_HOME=$work/home/.cache
mkdir -p "$HOME" "$work/stub-bin" "$work/project"
unset VORNISH_SOCK VORNISHD_BIN VORNISH_LOCK
# Test environment only: no sandbox and software rendering in the virtual display.
export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 WEBKIT_DISABLE_DMABUF_RENDERER=1 LIBGL_ALWAYS_SOFTWARE=1
export VORNISH_UPDATE_URL=http://127.0.0.1:9/latest.json
export SHELL=/bin/sh VORNISH_SHELL=/bin/sh
# A stand-in agent: it runs its Stop hook, then waits.
cat >"$work/stub-bin/claude" <<'SH'
#!/bin/sh
cmd=$(grep -o '"Stop":\[{"hooks":\[{"type":"command","command":"[^"]*"' "$CLAUDE_CONFIG_DIR/settings.json" |
      sed 's/.*"command":"//; s/"$//')
sh -c "$cmd" || echo "stop hook failed"
exec sleep 600
SH
chmod +x "$work/stub-bin/claude"
export PATH=$work/stub-bin:/usr/bin:/bin
if command -v vornishd >/dev/null; then fail "a vornishd is on PATH: $(command -v vornishd)"; fi
sock=$HOME/.vornish/sock

"$prefix/bin/vornish-app" 2>"$work/app1.err" &
app_pid=$!
pids+=($app_pid)
for _ in $(seq 1 600); do [ -S "$sock" ] && break; sleep 0.1; done
[ -S "$sock" ] || fail "the app started no daemon at $sock"
daemon_pid=$(daemon_calls "$sock" 'print(call(1, "health")["pid"])') || fail "health failed"
[ "$(readlink "/proc/$daemon_pid/exe")" = "$prefix/lib/vornish/vornishd" ] ||
  fail "the daemon running is $(readlink "/proc/$daemon_pid/exe"), not the installed one"
kill -0 "$app_pid" 2>/dev/null || fail "the app ended"
if grep -q "could not connect to vornishd" "$work/app1.err"; then fail "set-up reported a failure"; fi
kill "$app_pid"
wait "$app_pid" 2>/dev/null || true
kill -0 "$daemon_pid" 2>/dev/null || fail "the daemon ended with the app"

# ---- a workspace, with a terminal that draws and an agent that reports ------------
surface=$(daemon_calls "$sock" '
ws = call(1, "open", {"path": sys.argv[3]})
blocks = "printf \"\\033[1;92m\"; for i in 1 2 3 4 5 6; do printf \"\\342\\226\\210%.0s\" $(seq 1 20); printf \"\\n\"; done; printf \"\\033[0m\"; exec sleep 600"
ids = call(2, "apply_preset", {"workspace_id": ws["workspace_id"], "preset_id": "2lr",
           "slots": [{"command": "/bin/sh", "args": ["-c", blocks]}, {"command": "claude"}]})["surface_ids"]
print(ids[1])
for _ in range(200):
    st = call(3, "status")
    if any(w["surfaces"].get(ids[1], {}).get("state") == "done" for w in st["workspaces"]): break
    time.sleep(0.05)
else:
    sys.exit("the agent surface never reported done")
' "$work/project") || fail "the workspace or its agent state failed: $surface"
settings=$HOME/.vornish/hooks/$surface/settings.json
grep -q "\"command\":\"$prefix/lib/vornish/vornish notify --surface \$VORNISH_SURFACE_ID --state done\"" "$settings" ||
  fail "the hooks do not run the installed tool: $(cat "$settings")"

# ---- the installed app shows it -------------------------------------------------
"$prefix/bin/vornish-app" 2>"$work/app2.err" &
app_pid=$!
pids+=($app_pid)
window_id() { xwininfo -name vornish 2>/dev/null | sed -n 's/^xwininfo: Window id: \(0x[0-9a-f]*\).*/\1/p'; }
green=0
for _ in $(seq 1 240); do
  id=$(window_id || true)
  if [ -n "$id" ] && import -window "$id" "$work/window.png" 2>/dev/null; then
    green=$(convert "$work/window.png" -fx 'g > 0.7 && g - r > 0.25 && g - b > 0.4 ? 1 : 0' \
              -format '%[fx:int(mean*w*h+0.5)]' info:)
    [ "$green" -ge 3000 ] && break
  fi
  sleep 0.25
done
if [ -n "${VORNISH_TEST_OUT:-}" ] && [ -f "$work/window.png" ]; then
  mkdir -p "$VORNISH_TEST_OUT"
  cp "$work/window.png" "$VORNISH_TEST_OUT/window-installed.png"
fi
[ "$green" -ge 3000 ] || fail "the installed app does not show the workspace's terminal ($green bright green pixels)"
kill "$app_pid"
wait "$app_pid" 2>/dev/null || true
daemon_calls "$sock" 'call(1, "shutdown")' >/dev/null 2>&1 || true

# ---- uninstall ----------------------------------------------------------------
cmake -DBUILD="$build" -P "$source/scripts/uninstall.cmake" >>"$work/install.log" 2>&1 || fail "uninstall failed"
left=$(tree_of "$prefix")
[ -z "$left" ] || fail "uninstall left: $left"
[ ! -e "$prefix/lib/vornish" ] || fail "uninstall left the program folder"

# ---- a staged install, uninstalled from the stage ---------------------------------
DESTDIR=$work/stage cmake --install "$build" --prefix /opt/vornish >>"$work/install.log" 2>&1 ||
  fail "the staged install failed"
check_tree "$work/stage/opt/vornish" /opt/vornish
cmake -DBUILD="$build" -P "$source/scripts/uninstall.cmake" >>"$work/install.log" 2>&1 || fail "staged uninstall failed"
left=$(tree_of "$work/stage")
[ -z "$left" ] || fail "the staged uninstall left: $left"

echo "ok: install"
