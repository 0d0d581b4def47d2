#!/usr/bin/env bash
# Runs every fuzz target for a bounded time from its committed seed corpus
# (corpus/<target>/, each file named after what it holds), with the words
# of its input in dict/<target>.dict.
set -euo pipefail
build="$1"
seconds="${2:-20}"
here="$(cd "$(dirname "$0")" && pwd)"
status=0
for f in "$build"/tests/fuzz/fuzz_*; do
  [ -x "$f" ] || continue
  name="$(basename "$f")"
  seeds="$here/corpus/$name"
  dict=()
  if [ -f "$here/dict/$name.dict" ]; then dict=(-dict="$here/dict/$name.dict"); fi
  work="$(mktemp -d)"
  echo "== $name for ${seconds}s"
  if ! "$f" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
       -print_final_stats=1 "${dict[@]}" "$work" "$seeds" 2>&1 | tail -n 12; then
    status=1
  fi
  rm -rf "$work"
done
exit $status
