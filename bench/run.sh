#!/usr/bin/env bash
# Runs every benchmark program of a build tree and keeps the report.
set -euo pipefail
build="${1:-build/default}"
out="$(dirname "$0")/results"
mkdir -p "$out"
report="$out/latest.txt"
{
  echo "vornish benchmarks  $(date -u +%Y-%m-%dT%H:%M:%SZ)  nproc=$(nproc)"
  for b in "$build"/bench/*_bench; do
    [ -x "$b" ] || continue
    echo "== $(basename "$b")"
    "$b" --benchmark_min_time=0.5
  done
} 2>&1 | tee "$report"
