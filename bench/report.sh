#!/usr/bin/env bash
# The side-by-side report of one benchmark run: every figure beside its target.
# Reads the "metric NAME VALUE" lines of the full log and Google Benchmark's
# JSON of codec_bench. Usage: report.sh LOG CODEC_JSON "LOAD AT START" NPROC_AT_START
set -euo pipefail
log="$1"
codec="$2"
load_start="$3"
cores="$4"

changed=""
[ "$(nproc)" = "$cores" ] || changed=" (at end $(nproc))"
echo "vornish benchmark report  $(date -u +%Y-%m-%dT%H:%M:%SZ)  nproc=$cores$changed"
echo "load average (1/5/15 min): at start $load_start; at end $(cut -d' ' -f1-3 /proc/loadavg)"
awk -v n="$cores" -v l="${load_start%% *}" 'BEGIN { if (l + 0 > n + 0)
  print "note: the machine was busy (load above nproc) when the run began: timings are noisy" }'
echo "MB = 10^6 bytes; the full log is latest.txt"
echo

{
  grep '^metric ' "$log" || true
  # Google Benchmark's JSON: one key per line, the name before its rates.
  [ -f "$codec" ] && awk -F': ' '
    /"name":/ { gsub(/[",]/, "", $2); name = $2 }
    /"bytes_per_second":/ { gsub(/,/, "", $2); printf "metric codec_%s_mbps %s\n", name, $2 / 1e6 }
  ' "$codec"
} | awk -v nproc="$cores" '
  { m[$2] = $3 }
  function has(k) { return k in m }
  function row(what, value, target, verdict,   line) {
    line = sprintf("%-44s %-26s %-24s %s", what, value, target, verdict)
    sub(/ +$/, "", line)
    print line
  }
  # verdict of value against a bound: "<=" or ">="
  function judge(v, op, bound) {
    if (op == ">=") return v >= bound ? "MET" : "MISSED"
    return v <= bound ? "MET" : "MISSED"
  }
  function fig(what, k, fmt, unit, op, bound,   v) {
    if (!has(k)) { row(what, "not measured", op " " bound " " unit, "-"); return }
    v = m[k]
    row(what, sprintf(fmt, v) " " unit, op " " bound " " unit, judge(v, op, bound))
  }
  END {
    row("figure", "value", "target", "verdict")
    # Output throughput: a 200x50 surface, one client decoding every event.
    if (has("output_daemon_mbps")) row("output: vornishd, 1 decoding client", sprintf("%.1f MB/s", m["output_daemon_mbps"]), "(ratios below)", "")
    if (has("output_tmux_mbps")) row("output: tmux, attached client", sprintf("%.1f MB/s", m["output_tmux_mbps"]), "(comparison)", "")
    if (has("output_bare_mbps")) row("output: bare pty reader", sprintf("%.1f MB/s", m["output_bare_mbps"]), "(comparison)", "")
    if (has("output_daemon_mbps") && has("output_tmux_mbps") && m["output_tmux_mbps"] > 0) {
      r = m["output_daemon_mbps"] / m["output_tmux_mbps"]
      row("output: vornishd / tmux attached", sprintf("%.2fx", r), ">= 2x",
          nproc < 4 ? "REPORTED (fewer than 4 cores)" : judge(r, ">=", 2))
    } else row("output: vornishd / tmux attached", "not measured", ">= 2x", "-")
    if (has("output_daemon_mbps") && has("output_bare_mbps") && m["output_bare_mbps"] > 0) {
      r = m["output_daemon_mbps"] / m["output_bare_mbps"]
      row("output: vornishd / bare pty", sprintf("%.2fx", r), ">= 0.8x", judge(r, ">=", 0.8))
    } else row("output: vornishd / bare pty", "not measured", ">= 0.8x", "-")
    if (has("output_daemon_lost")) {
      lost = m["output_daemon_lost"] + 0
      ok = lost == 0 && m["output_daemon_checksum_ok"] == 1
      row("output: bytes lost, vornishd (bare pty)", sprintf("%d (%d)", lost, m["output_bare_lost"]),
          "0, checksum equal", ok ? "MET" : m["output_daemon_checksum_ok"] == 1 ? "MISSED" : "MISSED, checksum differs")
    } else row("output: bytes lost, vornishd", "not measured", "0", "-")
    fig("grid alone, same input", "grid_mbps", "%.1f", "MB/s", ">=", 50)
    if (has("output_daemon_mbps") && has("grid_mbps") && m["grid_mbps"] > 0) {
      r = m["output_daemon_mbps"] / m["grid_mbps"]
      row("end to end / grid", sprintf("%.2f", r), ">= 0.9", judge(r, ">=", 0.9))
    } else row("end to end / grid", "not measured", ">= 0.9", "-")

    # Keystroke to echo, beside tmux: the daemon and the bridge within
    # 1.5x its median and its p99.
    split("daemon bridge tmux bare_pty", who, " ")
    tm = m["latency_tmux_median_ms"]; tp = m["latency_tmux_p99_ms"]
    for (i = 1; i <= 4; ++i) {
      k = "latency_" who[i]
      what = "latency: " who[i] " median / p99"
      judged = who[i] == "daemon" || who[i] == "bridge"
      if (!has(k "_median_ms")) { row(what, "not measured", judged ? "<= 1.5x / 1x tmux" : "", judged ? "-" : ""); continue }
      value = sprintf("%.2f / %.2f ms", m[k "_median_ms"], m[k "_p99_ms"])
      if (!judged || !(tm > 0 && tp > 0)) {
        row(what, value, who[i] == "tmux" ? "(the comparison)" : "(comparison)", "")
        continue
      }
      row(what, value, sprintf("<= %.2f / %.2f ms", 1.5 * tm, tp),
          m[k "_median_ms"] <= 1.5 * tm && m[k "_p99_ms"] <= tp ? "MET" : "MISSED")
    }
    if (has("latency_bridge_median_ms") && has("latency_daemon_median_ms")) {
      d = m["latency_bridge_median_ms"] - m["latency_daemon_median_ms"]
      row("latency: bridge minus daemon (median)", sprintf("%.3f ms", d), "<= 0.3 ms", judge(d, "<=", 0.3))
    }

    fig("memory: per idle 80x24 surface", "memory_per_surface_mib", "%.3f", "MiB", "<=", 1)
    fig("memory: daemon with 100 idle surfaces", "memory_100_surfaces_mib", "%.1f", "MiB", "<=", 150)
    fig("start: exec to listening (median)", "start_ms", "%.1f", "ms", "<=", 50)
    fig("attach: snapshot of full 200x50 (median)", "attach_ms", "%.3f", "ms", "<=", 1)
    fig("health: socket round trip (median)", "health_socket_ms", "%.3f", "ms", "<=", 1)
    fig("health: through the bridge (median)", "health_bridge_median_ms", "%.3f", "ms", "<=", 1)
    fig("page paste of 4 MiB: answered (median)", "page_paste_4mib_ms", "%.1f", "ms", "<=", 300)
    fig("page paste: a call behind it, after it", "page_paste_health_behind_ms", "%.1f", "ms", "<=", 50)
    fig("codec: encode 8 KiB output event", "codec_BM_EncodeOutput/8192_mbps", "%.0f", "MB/s", ">=", 500)
    fig("codec: encode 16 KiB output event", "codec_BM_EncodeOutput/16384_mbps", "%.0f", "MB/s", ">=", 500)
    fig("codec: decode 8 KiB output event", "codec_BM_DecodeOutput/8192_mbps", "%.0f", "MB/s", ">=", 100)
    fig("codec: decode 16 KiB output event", "codec_BM_DecodeOutput/16384_mbps", "%.0f", "MB/s", ">=", 100)
  }
'
