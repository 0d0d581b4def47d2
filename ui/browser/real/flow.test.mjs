// Panes under heavy output against the real back end and a real vornishd:
// a flooded pane leaves a second pane responsive and ends showing exactly
// the daemon's screen, and so does a pane after it was narrowed and widened.
// Only generous watchdogs here; the speed figures belong to the benchmark.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startReal, until } from './harness.mjs';

let r;
let page;
let flooded;
let quiet;
let floodFile;

// About 24 MB of true-colour lines with box drawing and wide characters.
function floodText() {
  const lines = [];
  for (let i = 0; i < 160_000; i++) {
    const c = `${(i * 7) % 256};${(i * 13) % 256};${(i * 29) % 256}`;
    lines.push(
      `\x1b[38;2;${c}m│ ${i} ─┼─ 漢字かな ${i.toString(16)} \x1b[1;3;48;5;${i % 256}m═╬═\x1b[0m tail ${'x'.repeat(i % 50)}\n`,
    );
  }
  return lines.join('');
}

async function shells(d, path) {
  mkdirSync(path, { recursive: true });
  const { workspace_id: workspace } = await d.request('open', { path });
  const { surface_ids: ids } = await d.request('apply_preset', {
    workspace_id: workspace,
    preset_id: '2lr',
    slots: [{}, {}],
  });
  for (const surface of ids)
    await until(async () => {
      const { snapshot } = await d.request('attach', { surface_id: surface });
      await d.request('detach', { surface_id: surface });
      return snapshot.includes('vornish$');
    }, 'the prompt');
  return ids;
}

// A cell as both sides are compared: its character, colours, bold and
// italic. A blank cell with the default background at a row's end is
// dropped, as the widget does not draw those.
const cellKey = (ch, a) => `${ch === '\u00a0' ? ' ' : ch}|${a.fg}|${a.bg}|${a.bold ? 'b' : ''}${a.italic ? 'i' : ''}`;
const trimRow = (cells) => {
  let n = cells.length;
  while (n > 0 && /^ \|[^|]*\|d\|/.test(cells[n - 1])) n--;
  return cells.slice(0, n);
};

// A style's colour as #rrggbb, whether written as hex or (once the element's
// style was touched) as rgb().
function cssColor(m) {
  if (!m) return null;
  const v = m[1].trim().toLowerCase();
  if (/^#[0-9a-f]{6}$/.test(v)) return v;
  const rgb = /^rgb\((\d+),\s*(\d+),\s*(\d+)\)$/.exec(v);
  return rgb
    ? `#${rgb
        .slice(1)
        .map((c) => Number(c).toString(16).padStart(2, '0'))
        .join('')}`
    : null;
}

// The pane's cells as the widget's rows show them (the row renderer of the
// widget: palette colours as classes, true colour as inline styles).
async function paneCells(surface) {
  const rows = await page.evaluate((sid) => {
    const rowsEl = document.querySelector(`[data-surface-id="${sid}"] .xterm-rows`);
    return [...(rowsEl?.children ?? [])].map((row) =>
      [...row.childNodes].map((n) => ({
        text: n.textContent,
        cls: n.nodeType === 1 ? n.className : '',
        style: n.nodeType === 1 ? (n.getAttribute('style') ?? '') : '',
      })),
    );
  }, surface);
  return rows.map((runs) => {
    const cells = [];
    for (const run of runs) {
      const fgClass = /xterm-fg-(\d+)/.exec(run.cls);
      const bgClass = /xterm-bg-(\d+)/.exec(run.cls);
      const fgRgb = cssColor(/(?:^|;)\s*color:\s*([^;]+)/i.exec(run.style));
      const bgRgb = cssColor(/background-color:\s*([^;]+)/i.exec(run.style));
      const a = {
        fg: fgRgb ?? (fgClass ? fgClass[1] : 'd'),
        bg: bgRgb ?? (bgClass ? bgClass[1] : 'd'),
        bold: /xterm-bold/.test(run.cls),
        italic: /xterm-italic/.test(run.cls),
      };
      for (const ch of run.text) cells.push(cellKey(ch, a));
    }
    return trimRow(cells);
  });
}

// The daemon's own screen of the surface, cell by cell, from its snapshot.
async function daemonCells(surface) {
  const { snapshot } = await r.request('attach', { surface_id: surface });
  await r.request('detach', { surface_id: surface });
  const rows = [[]];
  let a = { fg: 'd', bg: 'd', bold: false, italic: false };
  const hex = (r, g, b) => `#${[r, g, b].map((v) => Number(v).toString(16).padStart(2, '0')).join('')}`;
  const re = /\x1b\[([0-9;?]*)([A-Za-z])|\r\n|([\s\S])/gu;
  for (const m of snapshot.matchAll(re)) {
    if (m[2] === 'm') {
      const p = m[1].split(';').map(Number);
      for (let i = 0; i < p.length; i++) {
        const v = p[i];
        if (v === 0) a = { fg: 'd', bg: 'd', bold: false, italic: false };
        else if (v === 1) a.bold = true;
        else if (v === 3) a.italic = true;
        else if (v >= 30 && v <= 37) a.fg = String(v - 30);
        else if (v >= 90 && v <= 97) a.fg = String(v - 82);
        else if (v === 39) a.fg = 'd';
        else if (v >= 40 && v <= 47) a.bg = String(v - 40);
        else if (v >= 100 && v <= 107) a.bg = String(v - 92);
        else if (v === 49) a.bg = 'd';
        else if (v === 38 || v === 48) {
          const key = v === 38 ? 'fg' : 'bg';
          if (p[i + 1] === 5) ((a[key] = String(p[i + 2])), (i += 2));
          else if (p[i + 1] === 2) ((a[key] = hex(p[i + 2], p[i + 3], p[i + 4])), (i += 4));
        }
      }
    } else if (m[0] === '\r\n') {
      rows.push([]);
    } else if (m[3] !== undefined) {
      // The widget shows a bold low palette colour in its bright form.
      const shown = a.bold && /^[0-7]$/.test(a.fg) ? { ...a, fg: String(Number(a.fg) + 8) } : a;
      rows.at(-1).push(cellKey(m[3], shown));
    }
  }
  return rows.map(trimRow);
}

const rowText = (cells) => cells.map((c) => c.split('|')[0]).join('');
const paneRows = async (surface) => (await paneCells(surface)).map(rowText);

// Waits until pane and daemon agree cell for cell; on time-out the
// assertion names how many cells differ and shows the rows.
async function expectSameScreen(surface, what) {
  let pane = [];
  let daemon = [];
  const differing = () => {
    let n = 0;
    for (let y = 0; y < Math.max(pane.length, daemon.length); y++) {
      const p = pane[y] ?? [];
      const d = daemon[y] ?? [];
      for (let x = 0; x < Math.max(p.length, d.length); x++) if (p[x] !== d[x]) n++;
    }
    return n;
  };
  try {
    await until(
      async () => {
        pane = await paneCells(surface);
        daemon = await daemonCells(surface);
        return pane.length > 0 && differing() === 0;
      },
      what,
      30_000,
    );
  } catch (e) {
    if (!(e instanceof assert.AssertionError)) throw e;
    assert.deepEqual(pane.map(rowText), daemon.map(rowText), `${what}: ${differing()} cells differ`);
    assert.deepEqual(pane, daemon, `${what}: ${differing()} cells differ`);
  }
}

const typeInto = async (surface, text) => {
  await page.click(`[data-surface-id="${surface}"] .xterm`);
  await page.keyboard.type(text);
  await page.keyboard.press('Enter');
};
const waitInPane = (surface, needle, timeout) =>
  page.waitForFunction(
    ([sid, n]) => (document.querySelector(`[data-surface-id="${sid}"] .xterm-rows`)?.textContent ?? '').includes(n),
    [surface, needle],
    { timeout },
  );

before(async () => {
  r = await startReal({
    prepare: async (d, real) => {
      floodFile = join(real.home, 'flood.txt');
      writeFileSync(floodFile, floodText());
      [flooded, quiet] = await shells(d, real.project);
    },
  });
  page = r.page;
  await waitInPane(flooded, 'vornish$', 20_000);
  await waitInPane(quiet, 'vornish$', 20_000);
});

after(async () => {
  await r?.close();
});

describe('panes under heavy output', () => {
  it('keeps a second pane responsive during a flood, and the flooded pane ends on the daemon screen', async () => {
    await typeInto(flooded, `cat ${floodFile}; echo END-$((6*7))`);
    await waitInPane(flooded, '漢字', 20_000);
    await typeInto(quiet, 'echo quick-$((1+1))');
    await waitInPane(quiet, 'quick-2', 20_000);
    await waitInPane(flooded, 'END-42', 120_000);
    await r.shot('flow-after-flood');
    await expectSameScreen(flooded, 'the flooded pane after the flood');
    await expectSameScreen(quiet, 'the quiet pane');
  });

  it('shows the daemon screen after the pane is narrowed and widened, prompt included', async () => {
    await typeInto(quiet, 'clear; for i in 1 2 3 4 5 6; do echo "row-$i $(printf \'%0.s=\' $(seq 1 20))"; done');
    await waitInPane(quiet, 'row-6', 20_000);
    // At 950 px the sidebar gives way to its rail, so the pane widens; back at
    // 1100 px it narrows again.
    for (const width of [950, 1100]) {
      await page.setViewportSize({ width, height: 720 });
      await expectSameScreen(quiet, `the pane at a ${width} px window`);
      const rows = await paneRows(quiet);
      assert.ok(
        rows.some((row) => row.startsWith('row-1')),
        'the top of the screen is still in view',
      );
      assert.match(rows.filter(Boolean).at(-1), /vornish\$/, 'the prompt is the last line');
    }
    await r.shot('flow-after-resize');
  });
});
