// The page under a flood, as a user sees it: the built page in Chromium
// against vornish-app-testhost and the real daemon (the browser tests'
// harness), a workspace of two panes running /bin/sh, the top one about
// 200x50. Prints "metric NAME VALUE" lines:
//   the time from a `cat` of VORNISH_FLOOD_MB (default 50) MB of coloured
//   output finishing in the surface to its end marker shown in the pane;
//   the page's bytes per second over the whole flood;
//   keystroke-to-echo in the second pane, idle and during the flood;
//   peak resident memory of the daemon, the test host and the browser's page
//   process during the flood beside their idle figures;
//   the cells in which the flooded pane differs from the daemon's screen
//   once it has settled.
// Every wait is bounded (VORNISH_FLOOD_TIMEOUT_S for the end marker, default
// 120); a figure that was not reached is printed as a time-out.
// usage: node bench/page_flood.mjs [BUILD_DIR]
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import { join, resolve } from 'node:path';

const build = resolve(process.argv[2] ?? 'build/default');
process.env.VORNISH_TESTHOST ??= join(build, 'app/vornish-app-testhost');
const { startReal, until } = await import('../ui/browser/real/harness.mjs');
const { writeFlood } = await import('../ui/browser/real/flood.mjs');
const { compareWithDaemon, paneCells } = await import('../ui/browser/real/screen.mjs');

const floodMb = Number(process.env.VORNISH_FLOOD_MB ?? 50);
const endTimeoutMs = Number(process.env.VORNISH_FLOOD_TIMEOUT_S ?? 120) * 1000;
const viewport = {
  width: Number(process.env.VORNISH_FLOOD_VIEWPORT_W ?? 2170),
  height: Number(process.env.VORNISH_FLOOD_VIEWPORT_H ?? 1130),
};
const MARKER = `FLOOD-END-${process.pid.toString(16)}`;
const IDLE_ECHOES = 30;

const metric = (name, value) => console.log(`metric ${name} ${typeof value === 'number' ? +value.toFixed(3) : value}`);
const note = (text) => console.log(`page_flood: ${text}`);
const sleep = (ms) => new Promise((done) => setTimeout(done, ms));
const median = (v) => {
  const s = [...v].sort((a, b) => a - b);
  return s.length ? (s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2) : NaN;
};
const percentile = (v, p) => {
  const s = [...v].sort((a, b) => a - b);
  return s.length ? s[Math.min(s.length, Math.max(1, Math.ceil((p / 100) * s.length))) - 1] : NaN;
};

// Resident memory in MiB of a process, 0 once it is gone.
function rssMib(pid) {
  try {
    const m = /VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
    return m ? Number(m[1]) / 1024 : 0;
  } catch {
    return 0;
  }
}
function processTable() {
  const table = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      const cmdline = readFileSync(`/proc/${name}/cmdline`, 'utf8').replace(/\0/g, ' ');
      table.push({ pid: Number(name), ppid, cmdline });
    } catch {
      // ended meanwhile
    }
  }
  return table;
}
// The browser's processes: descendants of this process that are not the
// host's; the page processes among them are its renderers.
function browserProcesses(hostPid) {
  const table = processTable();
  const children = new Map();
  for (const p of table) children.set(p.ppid, [...(children.get(p.ppid) ?? []), p]);
  const found = [];
  const walk = (pid) => {
    for (const c of children.get(pid) ?? []) {
      if (c.pid === hostPid) continue;
      found.push(c);
      walk(c.pid);
    }
  };
  walk(process.pid);
  return { all: found.map((p) => p.pid), renderers: found.filter((p) => p.cmdline.includes('--type=renderer')).map((p) => p.pid) };
}

class MemorySampler {
  constructor(pids) {
    this.pids = pids; // name -> () => [pid...]
    this.peak = {};
    this.timer = null;
  }
  sample() {
    for (const [name, list] of Object.entries(this.pids)) {
      const pids = list();
      const v = name.endsWith('_tree') ? pids.reduce((s, p) => s + rssMib(p), 0) : Math.max(0, ...pids.map(rssMib));
      this.peak[name] = Math.max(this.peak[name] ?? 0, v);
    }
  }
  run(ms, every = 100) {
    this.sample();
    this.timer = setInterval(() => this.sample(), every);
    return ms ? sleep(ms).then(() => this.stop()) : undefined;
  }
  stop() {
    clearInterval(this.timer);
    this.sample();
    return this.peak;
  }
}

let r;
// A flood that makes the page or the browser hang must not hang `make bench`.
const watchdog = setTimeout(() => {
  note('watchdog: the run took too long, ending it');
  process.exit(3);
}, endTimeoutMs + 240_000);
watchdog.unref();

try {
  let top;
  let bottom;
  r = await startReal({
    viewport,
    prepare: async (d, real) => {
      const { workspace_id: ws } = await d.request('open', { path: real.project });
      const { surface_ids: ids } = await d.request('apply_preset', { workspace_id: ws, preset_id: '2tb', slots: [] });
      [top, bottom] = ids;
      await d.request('set_ratios', { workspace_id: ws, node_path: [], ratios: [0.78, 0.22] });
    },
  });
  const page = r.page;
  const inPane = (sid) => `[data-surface-id="${sid}"] .xterm-rows`;
  // A fresh prompt in each pane (one drawn before the pane's first size can
  // end up out of view).
  await until(async () => {
    const shown = await page.evaluate(
      (sels) => sels.map((s) => document.querySelector(s)?.textContent.includes('vornish$') ?? false),
      [inPane(top), inPane(bottom)],
    );
    if (shown.every(Boolean)) return true;
    for (const [i, sid] of [top, bottom].entries())
      if (!shown[i]) await r.request('input', { surface_id: sid, bytes: Buffer.from('\r').toString('base64') });
    await sleep(1000);
    return false;
  }, 'a prompt in both panes', 30_000);
  const daemonPid = await r.daemonPid();
  const hostPid = r.child.pid;

  // Watchers in the page: the wall-clock time the end marker first shows in
  // the top pane, and the time the awaited text first shows in the bottom
  // one; the bytes that reached the page on output channels.
  await page.evaluate(
    ([topSel, bottomSel, marker]) => {
      const now = () => performance.timeOrigin + performance.now();
      const text = (el) => (el.textContent ?? '').replace(/\u00a0/g, ' ');
      const w = (window.__flood = { markerAt: 0, want: null, echoAt: 0, delivered: 0 });
      const topRows = document.querySelector(topSel);
      const bottomRows = document.querySelector(bottomSel);
      const opts = { subtree: true, childList: true, characterData: true };
      new MutationObserver(() => {
        if (!w.markerAt && text(topRows).includes(marker)) w.markerAt = now();
      }).observe(topRows, opts);
      new MutationObserver(() => {
        if (w.want && !w.echoAt && text(bottomRows).includes(w.want)) w.echoAt = now();
      }).observe(bottomRows, opts);
      const b = window.__VORNISH_BRIDGE__;
      const deliver = b.onDeliver;
      // A chunk is an array of byte values, or base64 text.
      const size = (m) =>
        Array.isArray(m) ? m.length : typeof m === 'string' ? Math.floor((m.replace(/=+$/, '').length * 3) / 4) : 0;
      b.onDeliver = (batch) => {
        if (Array.isArray(batch))
          for (const d of batch) if (d?.t === 'ch') w.delivered += size(d.msg);
        deliver(batch);
      };
    },
    [inPane(top), inPane(bottom), MARKER],
  );
  const topBox = await page.locator(`[data-surface-id="${top}"] .xterm-screen`).boundingBox();
  note(`top pane ${Math.round(topBox.width)}x${Math.round(topBox.height)} px`);

  // Keystroke to echo in the bottom pane: each key is one more letter of a
  // comment line; its time runs from the key's dispatch to the line shown.
  await page.click(`[data-surface-id="${bottom}"] .xterm`);
  let line = 0;
  let typed = '';
  const newLine = async () => {
    if (line) await page.keyboard.press('Enter');
    line += 1;
    typed = `#${line}-`;
    await page.keyboard.type(typed);
  };
  const echo = async (deadline) => {
    if (typed.length > 40) await newLine();
    const ch = String.fromCharCode(97 + (typed.length % 26));
    typed += ch;
    await page.evaluate((want) => {
      window.__flood.want = want;
      window.__flood.echoAt = 0;
    }, typed);
    const t0 = Date.now();
    await page.keyboard.press(ch);
    for (;;) {
      const [at, marker] = await page.evaluate(() => [window.__flood.echoAt, window.__flood.markerAt]);
      if (at) return at - t0;
      // Past the deadline, or long after the flood has ended: lost.
      if (Date.now() > deadline || (marker && Date.now() > marker + 10_000)) return null;
      await sleep(5);
    }
  };
  await newLine();
  const idle = [];
  for (let i = 0; i < IDLE_ECHOES; ++i) {
    const v = await echo(Date.now() + 10_000);
    if (v !== null) idle.push(v);
    await sleep(30);
  }
  metric('page_echo_idle_median_ms', median(idle));
  metric('page_echo_idle_p99_ms', percentile(idle, 99));

  const proc = () => browserProcesses(hostPid);
  let browserNow = proc();
  const refresh = setInterval(() => (browserNow = proc()), 1000);
  const sampler = new MemorySampler({
    daemon: () => [daemonPid],
    host: () => [hostPid],
    page: () => browserNow.renderers,
    browser_tree: () => browserNow.all,
  });
  const idleMem = await sampler.run(2000);
  for (const [k, v] of Object.entries(idleMem)) metric(`page_rss_${k}_idle_mib`, v);

  // The flood: its start and end in the surface, written by the shell.
  const file = join(r.home, 'flood.txt');
  const bytes = writeFlood(file, floodMb * 1e6, MARKER);
  metric('page_flood_mb', bytes / 1e6);
  const startFile = join(r.home, 'flood.start');
  const doneFile = join(r.home, 'flood.done');
  const floodSampler = new MemorySampler(sampler.pids);
  floodSampler.run(0);
  const deliveredBefore = await page.evaluate(() => window.__flood.delivered);
  await r.request('input', {
    surface_id: top,
    bytes: Buffer.from(`date +%s%3N >${startFile}; cat ${file}; date +%s%3N >${doneFile}\r`).toString('base64'),
  });
  const sentAt = Date.now();
  const endBy = sentAt + endTimeoutMs;
  const readTime = (f) => (existsSync(f) ? Number(readFileSync(f, 'utf8').trim()) || 0 : 0);

  // Echoes in the bottom pane until the marker shows (or the time-out).
  const during = [];
  let unanswered = 0;
  let markerAt = 0;
  while (Date.now() < endBy) {
    markerAt = await page.evaluate(() => window.__flood.markerAt);
    if (markerAt) break;
    const v = await echo(endBy);
    if (v === null) ++unanswered;
    else during.push(v);
    await sleep(30);
  }
  if (!markerAt) markerAt = await page.evaluate(() => window.__flood.markerAt);
  const startAt = readTime(startFile);
  let doneAt = readTime(doneFile);
  if (!doneAt) doneAt = await until(() => readTime(doneFile), 'the cat to finish', 10_000).catch(() => 0);
  if (startAt && doneAt) metric('page_flood_cat_s', (doneAt - startAt) / 1000);
  if (markerAt && doneAt) {
    metric('page_flood_end_after_cat_s', Math.max(0, markerAt - doneAt) / 1000);
    metric('page_flood_page_mbps', bytes / 1e6 / ((markerAt - (startAt || sentAt)) / 1000));
  } else {
    metric('page_flood_end_timeout_s', endTimeoutMs / 1000);
    note(`the end marker did not show within ${endTimeoutMs / 1000} s`);
  }
  metric('page_echo_flood_n', during.length);
  metric('page_echo_flood_unanswered', unanswered);
  if (during.length) {
    metric('page_echo_flood_median_ms', median(during));
    metric('page_echo_flood_p99_ms', percentile(during, 99));
    metric('page_echo_flood_max_ms', Math.max(...during));
  }

  // Settled: the top pane's cells unchanged for a second (bounded), then
  // against the daemon's screen.
  let last = '';
  let still = 0;
  const settleBy = Date.now() + 30_000;
  while (still < 4 && Date.now() < settleBy) {
    const now = JSON.stringify(await paneCells(page, top));
    still = now === last ? still + 1 : 0;
    last = now;
    await sleep(250);
  }
  const peak = floodSampler.stop();
  clearInterval(refresh);
  for (const [k, v] of Object.entries(peak)) {
    metric(`page_rss_${k}_peak_mib`, v);
    metric(`page_rss_${k}_growth_mib`, v - idleMem[k]);
  }
  // What reached the page on its output channels (a pane that catches up
  // from the daemon's screen skips the rest).
  const { delivered } = await page.evaluate(() => window.__flood);
  metric('page_flood_delivered_mb', (delivered - deliveredBefore) / 1e6);
  const diff = await compareWithDaemon(page, r.sock, top);
  note(`top pane at the daemon ${diff.size.join('x')}`);
  metric('page_pane_cols', diff.size[0]);
  metric('page_pane_rows', diff.size[1]);
  metric('page_cells_differ', diff.differ);
  if (diff.differ) note(`first differing rows:\n${diff.rows.join('\n')}`);
  await r.shot('bench-page-flood').catch(() => {});
} catch (e) {
  note(`failed: ${e?.stack ?? e}`);
  await r?.shot('bench-page-flood-failed').catch(() => {});
  process.exitCode = 1;
} finally {
  await r?.close().catch(() => {});
  clearTimeout(watchdog);
}
