#!/usr/bin/env bash
# Runs every benchmark program of a build tree and keeps the report.
set -euo pipefail
build="${1:-build/default}"
out="$(dirname "$0")/results"
mkdir -p "$out"
report="$out/latest.txt"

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
  echo "vornish benchmarks  $(date -u +%Y-%m-%dT%H:%M:%SZ)  nproc=$(nproc)"
  for b in "$build"/bench/*_bench; do
    [ -x "$b" ] || continue
    echo "== $(basename "$b")"
    case "$(basename "$b")" in
      e2e_bench) "$b" "$build" | tee "$out/e2e.txt" ;;  # a plain program; starts the daemon
      *) "$b" --benchmark_min_time=0.5 ;;
    esac
  done
} 2>&1 | tee "$report"
