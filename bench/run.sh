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

{
  echo "vornish benchmarks  $(date -u +%Y-%m-%dT%H:%M:%SZ)  nproc=$cores  load average $load_start"
  for b in "$build"/bench/*_bench; do
    [ -x "$b" ] || continue
    name="$(basename "$b")"
    echo "== $name"
    case "$name" in
      # Plain programs that start the daemon themselves.
      e2e_bench) "$b" "$build" | tee "$out/e2e.txt" ;;
      latency_bench) "$b" "$build" ;;
      bridge_bench|paste_bench) "$b" ;;
      *) "$b" --benchmark_min_time=0.5 --benchmark_out="$out/$name.json" --benchmark_out_format=json ;;
    esac
  done
} 2>&1 | tee "$log"

"$here/report.sh" "$log" "$out/codec_bench.json" "$load_start" "$cores" > "$out/report.txt"
echo
cat "$out/report.txt"
