#!/usr/bin/env bash
# Runs every benchmark program of a build tree: the full log in results/latest.txt,
# the figures beside their targets in results/report.txt.
set -euo pipefail
build="${1:-build/default}"
here="$(dirname "$0")"
out="$here/results"
mkdir -p "$out"
log="$out/latest.txt"
load_start="$(cut -d' ' -f1-3 /proc/loadavg)"
cores="$(nproc)"

# The end-to-end run measures tmux beside the daemon; fetch Debian's package
# when it is missing and we may install (root, or sudo without a password).
if ! command -v tmux >/dev/null 2>&1; then
  if [ "$(id -u)" = 0 ]; then
    apt-get install -y -qq tmux >/dev/null 2>&1 || true
  elif sudo -n true 2>/dev/null; then
    sudo -n apt-get install -y -qq tmux >/dev/null 2>&1 || true
  fi
fi

run_one() {
  local b="$1" name
  name="$(basename "$b")"
  case "$name" in
    # Plain programs that start the daemon themselves.
    e2e_bench) "$b" "$build" | tee "$out/e2e.txt" ;;
    latency_bench) "$b" "$build" ;;
    bridge_bench|paste_bench) "$b" ;;
    *) "$b" --benchmark_min_time=0.5 --benchmark_out="$out/$name.json" --benchmark_out_format=json ;;
  esac
}

{
  echo "vornish benchmarks  $(date -u +%Y-%m-%dT%H:%M:%SZ)  nproc=$cores  load average $load_start"
  for b in "$build"/bench/*_bench; do
    [ -x "$b" ] || continue
    name="$(basename "$b")"
    [ "$name" = window_flood_bench ] && continue  # below, in a virtual display
    echo "== $name"
    # A program that fails leaves its figures unmeasured, not the others'.
    run_one "$b" || echo "$name: ended with status $?"
  done
  # The page under a flood: Chromium against the test host and the real
  # daemon, then the desktop window in a virtual display. Each is bounded
  # by its own time-outs and, past them, by timeout(1).
  echo "== page_flood"
  if [ -x "$build/app/vornish-app-testhost" ] && [ -x "${CHROMIUM:-/usr/bin/chromium}" ] && command -v node >/dev/null 2>&1; then
    timeout -k 10 900 node "$here/page_flood.mjs" "$build" || echo "page_flood: ended with status $?"
  else
    echo "page_flood: skipped (needs $build/app/vornish-app-testhost, Chromium and Node.js)"
  fi
  echo "== window_flood_bench"
  if [ -x "$build/bench/window_flood_bench" ] && [ -x "$build/app/vornish-app" ] && command -v xvfb-run >/dev/null 2>&1; then
    flood="$(mktemp /tmp/vornish-window-flood-XXXXXX)"
    node --input-type=module -e "
      const { writeFlood } = await import('$(realpath "$here")/../ui/browser/real/flood.mjs');
      writeFlood(process.argv[1], Number(process.env.VORNISH_FLOOD_MB ?? 50) * 1e6, 'FLOOD-END'.padEnd(40), '\\x1b[48;2;1;254;3m');
    " "$flood" || echo "window_flood: could not write the flood file"
    timeout -k 10 600 xvfb-run -a -s "-screen 0 1920x1200x24" dbus-run-session -- \
      "$build/bench/window_flood_bench" "$build" "$flood" "${VORNISH_FLOOD_TIMEOUT_S:-120}" ||
      echo "window_flood: ended with status $?"
    rm -f "$flood"
  else
    echo "window_flood: skipped (needs $build/bench/window_flood_bench, $build/app/vornish-app and xvfb-run)"
  fi
} 2>&1 | tee "$log"

"$here/report.sh" "$log" "$out/codec_bench.json" "$load_start" "$cores" > "$out/report.txt"
echo
cat "$out/report.txt"
