// The workspace canvas in Chromium against the stub host, whose one
// workspace changes its layout as the daemon would: presets, split handles,
// pane moves, zoom and close. Screenshots go to browser/out/.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { startStubHost } from '../test-support/stub-host.mjs';
import {
  assertPanesInSlots,
  centreOf,
  drag,
  headerCentre,
  launchChromium,
  openPage,
  pane,
  paneIds,
  PRESET_SLOTS,
  rectOf,
  until,
  waitForPanes,
  waitForShare,
} from './helpers.mjs';

const dist = fileURLToPath(new URL('../dist/', import.meta.url));
const out = fileURLToPath(new URL('./out/', import.meta.url));
let host;
let browser;
let page;

async function applyPreset(label) {
  const before = host.calls('apply_preset').length;
  await page.getByRole('button', { name: label, exact: true }).click();
  await until(() => host.calls('apply_preset').length > before, 'apply_preset');
  const { workspaceId, slots } = host.calls('apply_preset').at(-1);
  assert.deepEqual([workspaceId, slots], ['w_1', []]);
  const ids = host.leafIds();
  await waitForPanes(page, ids);
  return ids;
}

before(async () => {
  mkdirSync(out, { recursive: true });
  host = await startStubHost({ dist, snapshot: '' });
  browser = await launchChromium();
  page = await openPage(browser, host);
  await waitForPanes(page, ['s_1']);
});

after(async () => {
  await browser?.close();
  await host?.close();
});

describe('the workspace canvas', () => {
  it('draws the panes of every preset where its slots lie', async () => {
    for (const [label, , slots] of PRESET_SLOTS) {
      const ids = await applyPreset(label);
      await assertPanesInSlots(page, ids, slots, label);
      // Fresh shells: every pane reads "shell" and no preset button is highlighted.
      for (const id of ids) assert.match(await pane(page, id).textContent(), /shell/);
    }
    // The preset buttons only: the sidebar and top bar highlight their own.
    // Beside the open sidebar and event centre they still keep one row.
    const presetButtons = await page.$$eval(
      'button',
      (bs, labels) =>
        bs
          .filter((b) => labels.includes(b.textContent))
          .map((b) => ({ lit: b.style.background.includes('bg-elevated'), top: b.getBoundingClientRect().top })),
      PRESET_SLOTS.map(([label]) => label),
    );
    assert.deepEqual(
      presetButtons.map((b) => b.lit),
      PRESET_SLOTS.map(() => false),
    );
    assert.equal(new Set(presetButtons.map((b) => b.top)).size, 1, JSON.stringify(presetButtons));
  });

  it('writes screenshots of a 2×2 and a 2+1 workspace', async () => {
    for (const [label, file] of [
      ['2×2', '2x2.png'],
      ['2+1', '2+1.png'],
    ]) {
      const ids = await applyPreset(label);
      await until(() => ids.every((id) => host.state.channels.has(id)), 'every pane attached');
      ids.forEach((id, i) =>
        host.output(id, `\x1b[32mdev@box\x1b[0m:~/proj$ echo pane ${i + 1}\r\npane ${i + 1}\r\n$ `),
      );
      await page.waitForFunction((n) => document.querySelectorAll('.xterm-rows').length === n, ids.length);
      await page.mouse.click(5, 5);
      await page.screenshot({ path: `${out}${file}` });
    }
  });

  it('a split handle drag redraws at once, sends the ratios on release, and the reload keeps them', async () => {
    const [a] = await applyPreset('2↔');
    const size = await page.$eval('[style*="col-resize"]', (h) => h.parentElement.parentElement.clientWidth);
    const from = await centreOf(page, '[style*="col-resize"]');
    const sent = host.calls('set_ratios').length;
    await drag(page, from, { x: from.x + 100, y: from.y + 30 }, { release: false });
    const during = await rectOf(page, a);
    assert.equal(host.calls('set_ratios').length, sent, 'nothing is sent before the release');
    await page.mouse.up();
    await until(() => host.calls('set_ratios').length > sent, 'set_ratios');
    const { nodePath, ratios } = host.calls('set_ratios').at(-1);
    assert.deepEqual(nodePath, []);
    assert.ok(
      Math.abs(ratios[0] - (0.5 + 100 / size)) < 1e-9 && Math.abs(ratios[1] - (0.5 - 100 / size)) < 1e-9,
      String(ratios),
    );
    assert.ok(Math.abs(during.width - (size / 2 + 100)) < 2, `${during.width} while dragging`);
    // The daemon's normalised ratios are what the reload draws.
    const stored = host.workspace.layout.split.ratios;
    await waitForShare(page, a, stored[0] / (stored[0] + stored[1]));
  });

  it('a handle of a nested split sends that split path and leaves the enclosing split alone', async () => {
    await applyPreset('2+1');
    const from = await centreOf(page, '[style*="row-resize"]');
    const sent = host.calls('set_ratios').length;
    await drag(page, from, { x: from.x + 40, y: from.y + 60 });
    await until(() => host.calls('set_ratios').length > sent, 'set_ratios');
    const { nodePath, ratios } = host.calls('set_ratios').at(-1);
    assert.deepEqual(nodePath, [1]);
    assert.ok(ratios[0] > 0.5 && ratios[1] < 0.5, String(ratios));
    assert.deepEqual(host.workspace.layout.split.ratios, [0.5, 0.5]);
  });

  it('a pane dragged onto the lower half of another ends up below it', async () => {
    const [a, b] = await applyPreset('2↔');
    const rb = await rectOf(page, b);
    const sent = host.calls('move_surface').length;
    await drag(
      page,
      await headerCentre(page, a),
      { x: rb.left + rb.width * 0.1, y: rb.top + rb.height * 0.45 },
      { release: false },
    );
    await pane(page, b).locator('[data-drop-edge="left"]').waitFor();
    await page.mouse.move(rb.left + rb.width / 2, rb.top + rb.height * 0.9, { steps: 4 });
    await pane(page, b).locator('[data-drop-edge="bottom"]').waitFor();
    assert.equal(await page.locator('[data-drop-edge]').count(), 1);
    await page.screenshot({ path: `${out}drop-bottom.png` });
    assert.equal(await page.evaluate(() => document.body.style.userSelect), 'none');
    await page.mouse.up();
    await until(() => host.calls('move_surface').length > sent, 'move_surface');
    assert.deepEqual(host.calls('move_surface').at(-1), { surfaceId: a, targetSurfaceId: b, edge: 'bottom' });
    assert.equal(await page.evaluate(() => document.body.style.userSelect), '');
    await waitForPanes(page, [b, a]);
    const [ra, rb2] = [await rectOf(page, a), await rectOf(page, b)];
    assert.ok(ra.top > rb2.bottom - 1 && Math.abs(ra.left - rb2.left) < 1 && Math.abs(ra.width - rb2.width) < 1);
    assert.equal(await page.locator('[data-drop-edge]').count(), 0);
  });

  it('a release the page never sees ends a handle drag as a release and a pane move as a cancel', async () => {
    const [a, b] = await applyPreset('2↔');
    const from = await centreOf(page, '[style*="col-resize"]');
    const sentRatios = host.calls('set_ratios').length;
    await drag(page, from, { x: from.x - 80, y: from.y }, { release: false });
    await page.evaluate(() => window.dispatchEvent(new Event('blur')));
    await until(() => host.calls('set_ratios').length > sentRatios, 'set_ratios after the lost release');
    await page.mouse.up();

    const rb = await rectOf(page, b);
    const sentMoves = host.calls('move_surface').length;
    await drag(
      page,
      await headerCentre(page, a),
      { x: rb.left + rb.width / 2, y: rb.top + rb.height * 0.9 },
      { release: false },
    );
    await pane(page, b).locator('[data-drop-edge="bottom"]').waitFor();
    await page.evaluate(() => window.dispatchEvent(new Event('blur')));
    await page.locator('[data-drop-edge]').waitFor({ state: 'detached' });
    assert.equal(await page.evaluate(() => document.body.style.userSelect), '');
    await page.mouse.up();
    assert.equal(host.calls('move_surface').length, sentMoves);
  });

  it('zoom draws the one pane with Unzoom, and unzoom brings the layout back', async () => {
    const ids = await applyPreset('2×2');
    await pane(page, ids[2]).getByRole('button', { name: 'Zoom', exact: true }).click();
    await waitForPanes(page, [ids[2]]);
    assert.deepEqual(host.calls('set_zoom').at(-1), { workspaceId: 'w_1', surfaceId: ids[2] });
    await pane(page, ids[2]).getByRole('button', { name: 'Unzoom' }).click();
    await waitForPanes(page, ids);
    assert.deepEqual(host.calls('set_zoom').at(-1), { workspaceId: 'w_1', surfaceId: null });
  });

  it('the search pill opens the search bar on the focused pane', async () => {
    const [, b] = await applyPreset('2↔');
    await pane(page, b).locator('.xterm').click();
    await page.locator('[title="Search scrollback"]').click();
    await pane(page, b).locator('input[placeholder="Search scrollback"]').waitFor();
    // The bar takes the focus once it has been drawn; Escape goes to it then.
    await page.waitForFunction(() => document.activeElement?.getAttribute('placeholder') === 'Search scrollback');
    await page.keyboard.press('Escape');
    await page.locator('input[placeholder="Search scrollback"]').waitFor({ state: 'detached' });
  });

  it('closing a pane of a nested split collapses that split', async () => {
    const [a, b, c] = await applyPreset('2+1');
    await pane(page, b).getByRole('button', { name: 'Close panel' }).click();
    await waitForPanes(page, [a, c]);
    const [ra, rc] = [await rectOf(page, a), await rectOf(page, c)];
    assert.ok(Math.abs(ra.height - rc.height) < 1 && Math.abs(ra.width - rc.width) < 2 && rc.left > ra.left);
    assert.deepEqual(await paneIds(page), [a, c]);
  });
});
