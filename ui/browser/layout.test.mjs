// The workspace canvas in Chromium against the stub host, whose one
// workspace changes its layout as the daemon would: presets, split handles,
// pane moves, zoom and close. Screenshots go to browser/out/.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { installWsBridge } from '../test-support/ws-bridge.js';
import { startStubHost } from '../test-support/stub-host.mjs';

const dist = fileURLToPath(new URL('../dist/', import.meta.url));
const out = fileURLToPath(new URL('./out/', import.meta.url));
let host;
let browser;
let page;

async function until(cond, what) {
  for (let i = 0; i < 500; i++) {
    if (cond()) return;
    await new Promise((r) => setTimeout(r, 10));
  }
  assert.fail(`timed out waiting for ${what}`);
}
const calls = (cmd) => host.state.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
const paneIds = () => page.evaluate(() => [...document.querySelectorAll('[data-surface-id]')].map((e) => e.dataset.surfaceId));
const waitForPanes = (ids) =>
  page.waitForFunction(
    (want) => JSON.stringify([...document.querySelectorAll('[data-surface-id]')].map((e) => e.dataset.surfaceId)) === want,
    JSON.stringify(ids),
  );
const rectOf = (id) =>
  page.evaluate((sid) => {
    const r = document.querySelector(`[data-surface-id="${sid}"]`).getBoundingClientRect();
    return { left: r.left, top: r.top, width: r.width, height: r.height, right: r.right, bottom: r.bottom };
  }, id);
const pane = (id) => page.locator(`[data-surface-id="${id}"]`);

async function applyPreset(label) {
  const before = calls('apply_preset').length;
  await page.getByRole('button', { name: label, exact: true }).click();
  await until(() => calls('apply_preset').length > before, 'apply_preset');
  const { workspaceId, slots } = calls('apply_preset').at(-1);
  assert.deepEqual([workspaceId, slots], ['w_1', []]);
  const ids = host.leafIds();
  await waitForPanes(ids);
  return ids;
}

// Drags with the left button held, in small steps as a hand would.
async function drag(from, to, { release = true } = {}) {
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  await page.mouse.move(to.x, to.y, { steps: 8 });
  if (release) await page.mouse.up();
}

const headerCentre = async (id) => {
  const b = await pane(id).locator('[title="Drag to move this panel"]').boundingBox();
  return { x: b.x + 40, y: b.y + b.height / 2 };
};
const handleCentre = async (selector) => {
  const b = await page.locator(selector).first().boundingBox();
  return { x: b.x + b.width / 2, y: b.y + b.height / 2 };
};

before(async () => {
  mkdirSync(out, { recursive: true });
  host = await startStubHost({ dist, snapshot: '' });
  browser = await chromium.launch({
    executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-3d-apis'],
  });
  page = await browser.newPage({ viewport: { width: 1100, height: 720 } });
  await page.addInitScript(installWsBridge, { port: host.port, token: host.token });
  await page.goto(host.url);
  await waitForPanes(['s_1']);
});

after(async () => {
  await browser?.close();
  await host?.close();
});

// Where each slot of a preset lies, as [x, y, w, h] fractions of the area the panes cover.
const grid = (cols, rows) =>
  Array.from({ length: cols * rows }, (_, i) => [(i % cols) / cols, Math.floor(i / cols) / rows, 1 / cols, 1 / rows]);
const PRESETS = [
  ['1', grid(1, 1)],
  ['2↔', grid(2, 1)],
  ['2↕', grid(1, 2)],
  ['2+1', [[0, 0, 0.5, 1], [0.5, 0, 0.5, 0.5], [0.5, 0.5, 0.5, 0.5]]],
  ['1+2', [[0, 0, 0.5, 0.5], [0, 0.5, 0.5, 0.5], [0.5, 0, 0.5, 1]]],
  ['3', grid(3, 1)],
  ['2×2', grid(2, 2)],
  ['4', grid(4, 1)],
  ['2×3', grid(3, 2)],
  ['2×4', grid(4, 2)],
];

describe('the workspace canvas', () => {
  it('draws the panes of every preset where its slots lie', async () => {
    for (const [label, slots] of PRESETS) {
      const ids = await applyPreset(label);
      assert.equal(ids.length, slots.length, label);
      const rects = await Promise.all(ids.map(rectOf));
      const left = Math.min(...rects.map((r) => r.left));
      const top = Math.min(...rects.map((r) => r.top));
      const width = Math.max(...rects.map((r) => r.right)) - left;
      const height = Math.max(...rects.map((r) => r.bottom)) - top;
      rects.forEach((r, i) => {
        const got = [(r.left - left) / width, (r.top - top) / height, r.width / width, r.height / height];
        got.forEach((v, k) => assert.ok(Math.abs(v - slots[i][k]) < 0.01, `${label} slot ${i}: ${got} vs ${slots[i]}`));
      });
      // Fresh shells: every pane reads "shell" and no preset button is highlighted.
      for (const id of ids) assert.match(await pane(id).textContent(), /shell/);
    }
    // The preset buttons only: the sidebar and top bar highlight their own.
    // Beside the open sidebar and event centre they still keep one row.
    const presetButtons = await page.$$eval(
      'button',
      (bs, labels) =>
        bs
          .filter((b) => labels.includes(b.textContent))
          .map((b) => ({ lit: b.style.background.includes('bg-elevated'), top: b.getBoundingClientRect().top })),
      PRESETS.map(([label]) => label),
    );
    assert.deepEqual(presetButtons.map((b) => b.lit), PRESETS.map(() => false));
    assert.equal(new Set(presetButtons.map((b) => b.top)).size, 1, JSON.stringify(presetButtons));
  });

  it('writes screenshots of a 2×2 and a 2+1 workspace', async () => {
    for (const [label, file] of [['2×2', '2x2.png'], ['2+1', '2+1.png']]) {
      const ids = await applyPreset(label);
      await until(() => ids.every((id) => host.state.channels.has(id)), 'every pane attached');
      ids.forEach((id, i) => host.output(id, `\x1b[32mdev@box\x1b[0m:~/proj$ echo pane ${i + 1}\r\npane ${i + 1}\r\n$ `));
      await page.waitForFunction((n) => document.querySelectorAll('.xterm-rows').length === n, ids.length);
      await page.mouse.click(5, 5);
      await page.screenshot({ path: `${out}${file}` });
    }
  });

  it('a split handle drag redraws at once, sends the ratios on release, and the reload keeps them', async () => {
    const [a] = await applyPreset('2↔');
    const size = await page.$eval('[style*="col-resize"]', (h) => h.parentElement.parentElement.clientWidth);
    const from = await handleCentre('[style*="col-resize"]');
    const sent = calls('set_ratios').length;
    await drag(from, { x: from.x + 100, y: from.y + 30 }, { release: false });
    const during = await rectOf(a);
    assert.equal(calls('set_ratios').length, sent, 'nothing is sent before the release');
    await page.mouse.up();
    await until(() => calls('set_ratios').length > sent, 'set_ratios');
    const { nodePath, ratios } = calls('set_ratios').at(-1);
    assert.deepEqual(nodePath, []);
    assert.ok(Math.abs(ratios[0] - (0.5 + 100 / size)) < 1e-9 && Math.abs(ratios[1] - (0.5 - 100 / size)) < 1e-9, String(ratios));
    assert.ok(Math.abs(during.width - (size / 2 + 100)) < 2, `${during.width} while dragging`);
    // The daemon's normalised ratios are what the reload draws.
    const stored = host.workspace.layout.split.ratios;
    await page.waitForFunction(
      ([id, share]) => {
        const el = document.querySelector(`[data-surface-id="${id}"]`);
        return Math.abs(el.parentElement.getBoundingClientRect().width / el.parentElement.parentElement.clientWidth - share) < 0.005;
      },
      [a, stored[0] / (stored[0] + stored[1])],
    );
  });

  it('a handle of a nested split sends that split path and leaves the enclosing split alone', async () => {
    await applyPreset('2+1');
    const from = await handleCentre('[style*="row-resize"]');
    const sent = calls('set_ratios').length;
    await drag(from, { x: from.x + 40, y: from.y + 60 });
    await until(() => calls('set_ratios').length > sent, 'set_ratios');
    const { nodePath, ratios } = calls('set_ratios').at(-1);
    assert.deepEqual(nodePath, [1]);
    assert.ok(ratios[0] > 0.5 && ratios[1] < 0.5, String(ratios));
    assert.deepEqual(host.workspace.layout.split.ratios, [0.5, 0.5]);
  });

  it('a pane dragged onto the lower half of another ends up below it', async () => {
    const [a, b] = await applyPreset('2↔');
    const rb = await rectOf(b);
    const sent = calls('move_surface').length;
    await drag(await headerCentre(a), { x: rb.left + rb.width * 0.1, y: rb.top + rb.height * 0.45 }, { release: false });
    await pane(b).locator('[data-drop-edge="left"]').waitFor();
    await page.mouse.move(rb.left + rb.width / 2, rb.top + rb.height * 0.9, { steps: 4 });
    await pane(b).locator('[data-drop-edge="bottom"]').waitFor();
    assert.equal(await page.locator('[data-drop-edge]').count(), 1);
    await page.screenshot({ path: `${out}drop-bottom.png` });
    assert.equal(await page.evaluate(() => document.body.style.userSelect), 'none');
    await page.mouse.up();
    await until(() => calls('move_surface').length > sent, 'move_surface');
    assert.deepEqual(calls('move_surface').at(-1), { surfaceId: a, targetSurfaceId: b, edge: 'bottom' });
    assert.equal(await page.evaluate(() => document.body.style.userSelect), '');
    await waitForPanes([b, a]);
    const [ra, rb2] = [await rectOf(a), await rectOf(b)];
    assert.ok(ra.top > rb2.bottom - 1 && Math.abs(ra.left - rb2.left) < 1 && Math.abs(ra.width - rb2.width) < 1);
    assert.equal(await page.locator('[data-drop-edge]').count(), 0);
  });

  it('a release the page never sees ends a handle drag as a release and a pane move as a cancel', async () => {
    const [a, b] = await applyPreset('2↔');
    const from = await handleCentre('[style*="col-resize"]');
    const sentRatios = calls('set_ratios').length;
    await drag(from, { x: from.x - 80, y: from.y }, { release: false });
    await page.evaluate(() => window.dispatchEvent(new Event('blur')));
    await until(() => calls('set_ratios').length > sentRatios, 'set_ratios after the lost release');
    await page.mouse.up();

    const rb = await rectOf(b);
    const sentMoves = calls('move_surface').length;
    await drag(await headerCentre(a), { x: rb.left + rb.width / 2, y: rb.top + rb.height * 0.9 }, { release: false });
    await pane(b).locator('[data-drop-edge="bottom"]').waitFor();
    await page.evaluate(() => window.dispatchEvent(new Event('blur')));
    await page.locator('[data-drop-edge]').waitFor({ state: 'detached' });
    assert.equal(await page.evaluate(() => document.body.style.userSelect), '');
    await page.mouse.up();
    assert.equal(calls('move_surface').length, sentMoves);
  });

  it('zoom draws the one pane with Unzoom, and unzoom brings the layout back', async () => {
    const ids = await applyPreset('2×2');
    await pane(ids[2]).getByRole('button', { name: 'Zoom', exact: true }).click();
    await waitForPanes([ids[2]]);
    assert.deepEqual(calls('set_zoom').at(-1), { workspaceId: 'w_1', surfaceId: ids[2] });
    await pane(ids[2]).getByRole('button', { name: 'Unzoom' }).click();
    await waitForPanes(ids);
    assert.deepEqual(calls('set_zoom').at(-1), { workspaceId: 'w_1', surfaceId: null });
  });

  it('the search pill opens the search bar on the focused pane', async () => {
    const [, b] = await applyPreset('2↔');
    await pane(b).locator('.xterm').click();
    await page.locator('[title="Search scrollback"]').click();
    await pane(b).locator('input[placeholder="Search scrollback"]').waitFor();
    // The bar takes the focus once it has been drawn; Escape goes to it then.
    await page.waitForFunction(() => document.activeElement?.getAttribute('placeholder') === 'Search scrollback');
    await page.keyboard.press('Escape');
    await page.locator('input[placeholder="Search scrollback"]').waitFor({ state: 'detached' });
  });

  it('closing a pane of a nested split collapses that split', async () => {
    const [a, b, c] = await applyPreset('2+1');
    await pane(b).getByRole('button', { name: 'Close panel' }).click();
    await waitForPanes([a, c]);
    const [ra, rc] = [await rectOf(a), await rectOf(c)];
    assert.ok(Math.abs(ra.height - rc.height) < 1 && Math.abs(ra.width - rc.width) < 2 && rc.left > ra.left);
    assert.deepEqual(await paneIds(), [a, c]);
  });
});
