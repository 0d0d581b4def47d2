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
    # The output cannot pass the rate of the terminal itself: once the grid is faster
    # than the terminal, what the daemon adds shows against the terminal.
    if (has("output_daemon_mbps") && has("grid_mbps") && m["grid_mbps"] > 0 && m["output_bare_mbps"] > 0) {
      r = m["output_daemon_mbps"] / m["grid_mbps"]
      row("end to end / grid", sprintf("%.2f", r), "(see below)", "")
      slower = m["grid_mbps"] < m["output_bare_mbps"] ? m["grid_mbps"] : m["output_bare_mbps"]
      r = m["output_daemon_mbps"] / slower
      row("end to end / the slower of grid and bare pty", sprintf("%.2f", r), ">= 0.9", judge(r, ">=", 0.9))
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

    # The page (Chromium, test host, real daemon) and the desktop window under a flood.
    flood("page", "Chromium + test host")
    flood("window", "desktop window, Xvfb")
  }
  function flood(p, who,   what, mb, procs, shown, i, k) {
    mb = has(p "_flood_mb") ? sprintf(" (%.0f MB)", m[p "_flood_mb"]) : ""
    what = p ": end marker after cat" mb
    if (has(p "_flood_end_after_cat_s"))
      fig(what, p "_flood_end_after_cat_s", "%.2f", "s", "<=", 1)
    else if (has(p "_flood_end_timeout_s"))
      row(what, sprintf("not shown in %d s", m[p "_flood_end_timeout_s"]), "<= 1 s", "MISSED (time-out)")
    else { row(what, "not measured", "<= 1 s", "-"); return }
    if (has(p "_flood_cat_s")) row(p ": cat in the surface", sprintf("%.2f s", m[p "_flood_cat_s"]), "(" who ")", "")
    if (has(p "_flood_page_mbps")) row(p ": page bytes per second", sprintf("%.2f MB/s", m[p "_flood_page_mbps"]), "(reported)", "")
    if (has(p "_flood_delivered_mb")) row(p ": output that reached the page", sprintf("%.1f MB", m[p "_flood_delivered_mb"]), "(reported)", "")
    if (has(p "_echo_flood_median_ms"))
      row(p ": echo during flood median / p99", sprintf("%.0f / %.0f ms (n=%d)", m[p "_echo_flood_median_ms"], m[p "_echo_flood_p99_ms"], m[p "_echo_flood_n"]),
          "<= 50 / <= 200 ms", m[p "_echo_flood_median_ms"] <= 50 && m[p "_echo_flood_p99_ms"] <= 200 && m[p "_echo_flood_unanswered"] == 0 ? "MET" : "MISSED")
    else if (has(p "_echo_flood_n")) row(p ": echo during flood median / p99", "no echo answered", "<= 50 / <= 200 ms", "MISSED")
    if (m[p "_echo_flood_unanswered"] > 0) row(p ": echoes not shown by the time-out", m[p "_echo_flood_unanswered"], "0", "MISSED")
    if (has(p "_echo_idle_median_ms"))
      row(p ": echo idle median / p99", sprintf("%.1f / %.1f ms", m[p "_echo_idle_median_ms"], m[p "_echo_idle_p99_ms"]), "(the flood median beside it)", "")
    split("daemon host page", procs, " ")
    split(p == "window" ? "daemon app web-process" : "daemon test-host page-process", shown, " ")
    for (i = 1; i <= 3; ++i) {
      k = p "_rss_" procs[i]
      if (!has(k "_growth_mib")) continue
      row(p ": RSS " shown[i] " flood peak (idle)", sprintf("%.0f MiB (%.0f)", m[k "_peak_mib"], m[k "_idle_mib"]),
          "<= idle + 100 MiB", judge(m[k "_growth_mib"], "<=", 100))
    }
    if (has(p "_rss_browser_tree_peak_mib"))
      row(p ": RSS whole browser flood peak (idle)", sprintf("%.0f MiB (%.0f)", m[p "_rss_browser_tree_peak_mib"], m[p "_rss_browser_tree_idle_mib"]), "(reported)", "")
    if (p == "window") row(p ": cells differing from daemon", "not measured", "(the page run compares them)", "")
    else if (has(p "_cells_differ"))
      row(p ": cells differing from daemon", sprintf("%d of %dx%d", m[p "_cells_differ"], m[p "_pane_cols"], m[p "_pane_rows"]), "0", judge(m[p "_cells_differ"], "<=", 0))
  }
'
