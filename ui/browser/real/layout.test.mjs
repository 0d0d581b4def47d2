// The workspace canvas against the real back end and a real vornishd: the
// layouts are the daemon's, and every pane runs /bin/sh. Screenshots go to
// browser/out/real/. Run after "npm run build" and the C++ build.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { leafIds, presetTree } from '../../test-support/layout-model.mjs';
import {
  assertPanesInSlots,
  centreOf,
  drag,
  headerCentre,
  pane,
  paneIds,
  PRESET_SLOTS,
  rectOf,
  waitForPanes,
  waitForShare,
} from '../helpers.mjs';
import { openShellWorkspace, startReal, until } from './harness.mjs';

let r;
let page;
let wsId;

// The workspace as the daemon has it now.
const daemonWs = async () => (await r.request('status')).workspaces.find((w) => w.id === wsId);
// Every pane of the list shows its shell's prompt.
const waitForPrompts = (ids) =>
  page.waitForFunction(
    (list) =>
      list.every((id) =>
        document.querySelector(`[data-surface-id="${id}"] .xterm-rows`)?.textContent.includes('vornish$'),
      ),
    ids,
    { timeout: 20_000 },
  );

// The daemon keeps ratios as single-precision numbers: trees are compared with a tolerance.
function assertTree(got, want, what) {
  const walk = (g, w, at) => {
    if ('leaf' in w) return assert.deepEqual(g, w, `${what} at ${at}`);
    assert.ok('split' in g, `${what} at ${at}: ${JSON.stringify(g)}`);
    assert.equal(g.split.orient, w.split.orient, `${what} at ${at}`);
    assert.equal(g.split.ratios.length, w.split.ratios.length, `${what} at ${at}`);
    g.split.ratios.forEach((v, i) =>
      assert.ok(Math.abs(v - w.split.ratios[i]) < 1e-6, `${what} at ${at}: ${g.split.ratios}`),
    );
    assert.equal(g.split.children.length, w.split.children.length, `${what} at ${at}`);
    g.split.children.forEach((c, i) => walk(c, w.split.children[i], `${at}/${i}`));
  };
  walk(got, want, '');
}
const leaf = (id) => ({ leaf: { surface_id: id } });
const split = (orient, children) => ({ split: { orient, ratios: children.map(() => 1 / children.length), children } });

// Clicks a preset button; resolves with the daemon's new layout once the page draws it.
async function applyPreset(label, presetId) {
  const old = new Set(leafIds((await daemonWs()).layout));
  await page.getByRole('button', { name: label, exact: true }).click();
  const ws = await until(async () => {
    const w = await daemonWs();
    const ids = leafIds(w.layout);
    return ids.length > 0 && ids.every((id) => !old.has(id)) ? w : null;
  }, `the daemon's layout for ${label}`);
  const ids = leafIds(ws.layout);
  assertTree(ws.layout, presetTree(presetId, ids), label);
  await waitForPanes(page, ids);
  return ids;
}

before(async () => {
  r = await startReal({
    prepare: async (d, real) => {
      wsId = (await openShellWorkspace(d, real.project)).workspace;
    },
  });
  page = r.page;
  await waitForPrompts(leafIds((await daemonWs()).layout));
});

after(async () => {
  await r?.close();
});

describe('the workspace canvas on a real daemon', () => {
  it("draws the daemon's tree of every preset where its slots lie, each pane on its own shell", async () => {
    for (const [label, presetId, slots] of PRESET_SLOTS) {
      const ids = await applyPreset(label, presetId);
      await assertPanesInSlots(page, ids, slots, label);
      await waitForPrompts(ids);
    }
  });

  it('writes screenshots of a 2×2 and a 2+1 workspace', async () => {
    for (const [label, presetId, file] of [
      ['2×2', '2x2', '2x2'],
      ['2+1', '2+1', '2+1'],
    ]) {
      const ids = await applyPreset(label, presetId);
      await waitForPrompts(ids);
      for (const [i, id] of ids.entries()) {
        await pane(page, id).locator('.xterm').click();
        await page.keyboard.type(`echo pane-$((${i} + 1))`);
        await page.keyboard.press('Enter');
        await page.waitForFunction(
          ([sid, text]) => document.querySelector(`[data-surface-id="${sid}"] .xterm-rows`)?.textContent.includes(text),
          [id, `pane-${i + 1}`],
        );
      }
      await page.mouse.click(5, 5);
      await r.shot(file);
    }
  });

  it("a split handle drag sends the ratios, and the daemon's layout_changed draws its normalised ratios", async () => {
    const [a] = await applyPreset('2↔', '2lr');
    const size = await page.$eval('[style*="col-resize"]', (h) => h.parentElement.parentElement.clientWidth);
    const from = await centreOf(page, '[style*="col-resize"]');
    await drag(page, from, { x: from.x + 120, y: from.y + 30 });
    const ratios = await until(async () => {
      const rs = (await daemonWs()).layout.split.ratios;
      return rs[0] > 0.55 ? rs : null;
    }, "the daemon's new ratios");
    assert.ok(Math.abs(ratios[0] + ratios[1] - 1) < 1e-6, String(ratios));
    assert.ok(Math.abs(ratios[0] - (0.5 + 120 / size)) < 0.01, `${ratios} for ${120 / size}`);
    await waitForShare(page, a, ratios[0]);

    // A handle of a nested split changes that split only.
    await applyPreset('2+1', '2+1');
    const inner = await centreOf(page, '[style*="row-resize"]');
    await drag(page, inner, { x: inner.x + 40, y: inner.y + 60 });
    const layout = await until(async () => {
      const l = (await daemonWs()).layout;
      return l.split.children[1].split.ratios[0] > 0.5 ? l : null;
    }, "the nested split's ratios");
    assertTree(layout.split.children[0], leaf(leafIds(layout)[0]), 'the enclosing split');
    layout.split.ratios.forEach((v) => assert.ok(Math.abs(v - 0.5) < 1e-6, String(layout.split.ratios)));
  });

  it("a pane dropped on the lower edge of another goes below it in the daemon's tree", async () => {
    const [a, b] = await applyPreset('2↔', '2lr');
    const rb = await rectOf(page, b);
    await drag(
      page,
      await headerCentre(page, a),
      { x: rb.left + rb.width / 2, y: rb.top + rb.height * 0.5 },
      { release: false },
    );
    await page.mouse.move(rb.left + rb.width / 2, rb.top + rb.height * 0.9, { steps: 4 });
    await pane(page, b).locator('[data-drop-edge="bottom"]').waitFor();
    await page.mouse.up();
    const layout = await until(async () => {
      const l = (await daemonWs()).layout;
      return 'split' in l && l.split.orient === 'v' ? l : null;
    }, 'the moved pane');
    assertTree(layout, split('v', [leaf(b), leaf(a)]), 'after the move');
    await waitForPanes(page, [b, a]);
    const [ra, rb2] = [await rectOf(page, a), await rectOf(page, b)];
    assert.ok(ra.top > rb2.bottom - 1 && Math.abs(ra.left - rb2.left) < 1 && Math.abs(ra.width - rb2.width) < 1);
  });

  it('zooms one pane and unzooms back to the layout', async () => {
    const ids = await applyPreset('2×2', '2x2');
    await pane(page, ids[2]).getByRole('button', { name: 'Zoom', exact: true }).click();
    await waitForPanes(page, [ids[2]]);
    assert.equal((await daemonWs()).zoomed, ids[2]);
    await pane(page, ids[2]).getByRole('button', { name: 'Unzoom' }).click();
    await waitForPanes(page, ids);
    await until(async () => (await daemonWs()).zoomed == null, 'the daemon to unzoom');
  });

  it('closing a pane of a nested split collapses that split and ends its shell', async () => {
    const [a, b, c] = await applyPreset('2+1', '2+1');
    await pane(page, b).getByRole('button', { name: 'Close panel' }).click();
    await waitForPanes(page, [a, c]);
    const ws = await daemonWs();
    assertTree(ws.layout, split('h', [leaf(a), leaf(c)]), 'after the close');
    assert.deepEqual(Object.keys(ws.surfaces).sort(), [a, c].sort());
    const [ra, rc] = [await rectOf(page, a), await rectOf(page, c)];
    assert.ok(Math.abs(ra.height - rc.height) < 1 && Math.abs(ra.width - rc.width) < 2 && rc.left > ra.left);
    assert.deepEqual(await paneIds(page), [a, c]);
  });
});
