// What a user sees, against the real back end and a real vornishd: the search
// highlights as painted (read back from screenshots, in the widget's own
// renderer and in WebGL), controls inside their frames at narrow pane and
// window sizes, text contrast in the light theme, and a sidebar drop near a
// row's top. Screenshots go to browser/out/real/. Run after "npm run build"
// and the C++ build.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { leafIds } from '../../test-support/layout-model.mjs';
import {
  drag,
  launchChromium,
  openPage,
  reportHardwareGl,
  rowIds,
  waitForCssVar,
  waitForLive,
  waitForSearchCount,
  waitForWebGl,
} from '../helpers.mjs';
import { openShellWorkspace, out, startReal, until, waitForPrompt } from './harness.mjs';

let r;
let page;
const ws = []; // ungrouped workspace ids, in the daemon's first order

const status = () => r.request('status');
const daemonWs = async (id) => (await status()).workspaces.find((w) => w.id === id);

before(async () => {
  r = await startReal({
    prepare: async (d, real) => {
      for (const name of ['one', 'two', 'three', 'four'])
        ws.push((await openShellWorkspace(d, join(real.home, name))).workspace);
    },
  });
  page = r.page;
  await page.waitForSelector(`[data-ws-id="${ws[3]}"]`);
  await waitForLive(page);
  await page.waitForFunction(() => document.querySelector('.xterm-rows')?.textContent.includes('vornish$'));
});

after(async () => {
  await r?.close();
});

// ---- what is painted ---------------------------------------------------------

/**
 * Screenshots the box and finds, for each colour (hex), the horizontal bands
 * of the screen where it is painted: [{top, bottom}] in page pixels.
 */
async function paintedBands(pg, box, colours) {
  const png = await pg.screenshot({ clip: box });
  return pg.evaluate(
    async ({ b64, colours, top }) => {
      const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
      const bmp = await createImageBitmap(new Blob([bytes], { type: 'image/png' }));
      const g = new OffscreenCanvas(bmp.width, bmp.height).getContext('2d');
      g.drawImage(bmp, 0, 0);
      const d = g.getImageData(0, 0, bmp.width, bmp.height).data;
      const want = colours.map((hex) => [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16)));
      const rows = colours.map(() => new Set());
      for (let y = 0; y < bmp.height; y++) {
        for (let x = 0; x < bmp.width; x++) {
          const o = (y * bmp.width + x) * 4;
          want.forEach(([R, G, B], k) => {
            if (d[o] === R && d[o + 1] === G && d[o + 2] === B) rows[k].add(y);
          });
        }
      }
      return rows.map((set) => {
        const bands = [];
        for (const y of [...set].sort((a, b) => a - b)) {
          const last = bands.at(-1);
          if (last && y === last.bottom + 1) last.bottom = y;
          else bands.push({ top: y, bottom: y });
        }
        return bands.map((b) => ({ top: b.top + top, bottom: b.bottom + top }));
      });
    },
    { b64: png.toString('base64'), colours, top: Math.round(box.y) },
  );
}

const SEARCH_MATCH = '#5A4A1F';
const CURRENT_MATCH = '#F2B84B'; // the dark palette's st-wait

// Runs a few pixels apart belong to one line of text.
const lines = (bands) => {
  const out = [];
  for (const b of bands) {
    const last = out.at(-1);
    if (last && b.top - last.bottom <= 3) last.bottom = b.bottom;
    else out.push({ ...b });
  }
  return out;
};

// `word` is printed four times, each on its own line with an empty line
// below, so every match paints a band of its own; `octal` spells it so that
// the command line itself holds no match.
async function checkSearchHighlights(pg, what, word, octal) {
  const screen = await pg.locator('.xterm-screen').first().boundingBox();
  await pg.click('.xterm');
  await pg.keyboard.type(`printf '${octal}\\n\\n%.0s' 1 2 3 4`);
  await pg.keyboard.press('Enter');
  await until(async () => {
    const [, match] = await paintedBands(pg, screen, [CURRENT_MATCH, SEARCH_MATCH]);
    return match.length === 0;
  }, 'no highlight before the search');
  await pg.keyboard.press('Control+Shift+F');
  const field = pg.locator('input[placeholder="Search scrollback"]');
  await field.waitFor();
  const painted = async () => {
    const [current, match] = await paintedBands(pg, screen, [CURRENT_MATCH, SEARCH_MATCH]);
    return { current: lines(current), match: lines(match) };
  };

  await field.fill(word);
  await waitForSearchCount(pg, '1/4').catch(async (e) => {
    await pg.screenshot({ path: `${out}failed-${what.replace(/ /g, '-')}.png` });
    throw e;
  });
  // The first match in the current-match colour, the three below it in the match colour.
  let p = await until(
    async () => {
      const got = await painted();
      return got.current.length === 1 && got.match.length === 3 ? got : null;
    },
    `${what}: one current and three other matches painted`,
    5_000,
  ).catch(async () => assert.fail(`${what}: painted ${JSON.stringify(await painted())}`));
  assert.ok(p.current[0].bottom < p.match[0].top, `${what}: the first match is the current one ${JSON.stringify(p)}`);

  await pg.keyboard.press('Enter');
  await waitForSearchCount(pg, '2/4');
  p = await until(
    async () => {
      const got = await painted();
      return got.current.length === 1 && got.match.length === 3 && got.current[0].top > got.match[0].bottom
        ? got
        : null;
    },
    `${what}: the second match painted as the current one`,
    5_000,
  );
  assert.ok(p.current[0].bottom < p.match[1].top, JSON.stringify(p));
  await pg.screenshot({ path: `${out}search-current-match-${what.split(' ')[0]}.png` });

  await pg.keyboard.press('Escape');
  await field.waitFor({ state: 'detached' });
  p = await painted();
  assert.deepEqual(p, { current: [], match: [] }, `${what}: nothing stays painted after the bar closes`);
}

describe('search highlights', () => {
  it('paints the current match in its colour and nothing after the bar closes (widget renderer)', async () => {
    await checkSearchHighlights(page, 'dom renderer', 'Error', 'Err\\157r');
  });

  it('does the same with the WebGL renderer', async () => {
    // The host delivers to its newest page only: this page gets a host and
    // daemon of its own.
    const r2 = await startReal();
    const browser = await launchChromium({ webgl: true });
    try {
      await r2.browser.close();
      // A workspace the closed page never attached (its attachments would
      // reach the new page too).
      const { surface } = await openShellWorkspace(r2, r2.project);
      await waitForPrompt(r2, surface);
      const gl = await openPage(browser, r2.bridge, { init: [reportHardwareGl] });
      await waitForWebGl(gl);
      assert.equal(await gl.locator('.xterm-rows').count(), 0, 'the pane draws with WebGL');
      await checkSearchHighlights(gl, 'webgl renderer', 'Error', 'Err\\157r');
    } finally {
      await browser.close();
      await r2.close();
    }
  });
});

// ---- reachable controls ------------------------------------------------------

/**
 * The controls under `scope` that the pointer cannot reach, once scrolled
 * into view: outside the window, outside `frame` (a selector of an ancestor
 * that clips them), or covered by something else at their centre. Controls under a floating side
 * column count as reachable (closing the column uncovers them).
 */
const unreachable = (scope, frame = null) =>
  page.evaluate(
    ([scopeSel, frameSel]) => {
      const bad = [];
      const controls = document.querySelectorAll(
        `${scopeSel} button, ${scopeSel} [role="button"], ${scopeSel} input, ${scopeSel} select, ${scopeSel} [data-ws-id]`,
      );
      for (const el of controls) {
        // What a scrolled list or panel holds is reached by scrolling it.
        el.scrollIntoView({ block: 'nearest', inline: 'nearest' });
        const b = el.getBoundingClientRect();
        if (b.width === 0 && b.height === 0) continue;
        const name = el.getAttribute('aria-label') || el.getAttribute('title') || el.textContent.trim().slice(0, 24);
        const box = `${name} [${Math.round(b.left)},${Math.round(b.top)} ${Math.round(b.width)}x${Math.round(b.height)}]`;
        if (b.left < 0 || b.top < 0 || b.right > innerWidth + 0.5 || b.bottom > innerHeight + 0.5) {
          bad.push(`${box} outside the window`);
          continue;
        }
        const f = frameSel ? el.closest(frameSel)?.getBoundingClientRect() : null;
        if (
          f &&
          (b.left < f.left - 0.5 || b.right > f.right + 0.5 || b.top < f.top - 0.5 || b.bottom > f.bottom + 0.5)
        ) {
          bad.push(`${box} outside its frame`);
          continue;
        }
        const hit = document.elementFromPoint(b.left + b.width / 2, b.top + b.height / 2);
        if (hit && (el.contains(hit) || hit.contains(el))) continue;
        if (hit?.closest('[data-floating]') && !el.closest('[data-floating]')) continue;
        bad.push(`${box} covered by ${hit?.tagName}${hit?.getAttribute('data-ws-id') ?? ''}`);
      }
      return bad;
    },
    [scope, frame],
  );

const openFirst = async () => {
  await page.click(`[data-ws-id="${ws[0]}"]`);
  await page.waitForFunction(() => document.querySelector('[data-topbar-name]')?.textContent === 'one');
};

async function applyPreset(label, count) {
  const old = new Set(leafIds((await daemonWs(ws[0])).layout));
  await page.getByRole('button', { name: label, exact: true }).click();
  const ids = await until(async () => {
    const got = leafIds((await daemonWs(ws[0])).layout);
    return got.length === count && got.every((id) => !old.has(id)) ? got : null;
  }, `the daemon's layout for ${label}`);
  await page.waitForFunction((n) => document.querySelectorAll('[data-surface-id]').length === n, count);
  return ids;
}

describe('narrow panes and windows', () => {
  it('keeps zoom, close and the whole state badge in every pane of the narrowest layouts', async () => {
    await page.setViewportSize({ width: 1100, height: 720 });
    await openFirst();
    assert.equal(await page.locator('[data-sidebar="full"]').count(), 1);
    assert.equal(await page.locator('[data-event-center]').count(), 1);
    for (const [label, count] of [
      ['4', 4],
      ['2×3', 6],
      ['2×4', 8],
    ]) {
      await applyPreset(label, count);
      assert.deepEqual(await unreachable('[data-surface-id]', '[data-surface-id]'), [], label);
      const cut = await page.$$eval('[data-pane-badge]', (bs) =>
        bs.filter((b) => b.scrollWidth > b.clientWidth).map((b) => b.textContent),
      );
      assert.deepEqual(cut, [], `${label}: badges cut`);
    }
    await r.shot('narrow-panes-2x4');
    // Close on the last pane acts.
    const ids = leafIds((await daemonWs(ws[0])).layout);
    await page.locator(`[data-surface-id="${ids[7]}"] [aria-label="Close panel"]`).dispatchEvent('mousedown');
    await until(async () => leafIds((await daemonWs(ws[0])).layout).length === 7, 'the daemon to close the pane');
  });

  it('wraps the preset bar at 900x650 with both side columns, every button in reach', async () => {
    await page.setViewportSize({ width: 900, height: 650 });
    assert.equal(await page.locator('[data-event-center]').count(), 1);
    const bar = await page.locator('button:text-is("2×4")').evaluateHandle((b) => b.closest('[data-preset-bar]'));
    const height = await bar.evaluate((b) => b.getBoundingClientRect().height);
    assert.ok(height > 46, `the bar wraps onto more rows (${height} px)`);
    assert.deepEqual(await unreachable('[data-preset-bar]', '[data-preset-bar]'), []);
    await r.shot('preset-bar-900');
    await applyPreset('2×4', 8);
    await page.click('[data-surface-id] .xterm');
    await page.click('[data-preset-bar] [title="Search scrollback"]');
    await page.locator('input[placeholder="Search scrollback"]').waitFor();
    await page.keyboard.press('Escape');
    await applyPreset('1', 1);
  });

  for (const [width, height] of [
    [720, 560],
    [480, 420],
  ]) {
    it(`leaves nothing out of reach at ${width}x${height}`, async () => {
      await page.setViewportSize({ width: 1100, height: 720 });
      await applyPreset('2×4', 8);
      const [first] = leafIds((await daemonWs(ws[0])).layout);
      await r.request('set_state', { surface_id: first, state: 'done' });
      await until(async () => (await r.request('event_log', {})).events.length > 0, 'an event');
      await page.setViewportSize({ width, height });
      const toggle = (name) => page.click(`button[aria-label="${name}"]`);
      // Both columns are open; at the smallest width only one is shown, and
      // the event centre's toggle brings it to the front.
      if (width === 480) {
        const shown = async () =>
          (await page.locator('[data-event-center]').count()) + (await page.locator('[data-sidebar="full"]').count());
        assert.equal(await shown(), 1);
        if ((await page.locator('[data-event-center]').count()) === 1) await toggle('Toggle Sidebar');
        await page.locator('[data-sidebar="full"]').waitFor();
        assert.equal(await shown(), 1);
        assert.deepEqual(await unreachable('body'), []);
        await r.shot(`narrow-${width}-sidebar`);
        await toggle('Toggle Event Center');
        await page.locator('[data-sidebar="full"]').waitFor({ state: 'detached' });
      }
      await page.locator('[data-event-center]').waitFor();
      const centre = await page.locator('[data-event-center]').boundingBox();
      assert.ok(centre.x >= 0 && centre.x + centre.width <= width, `event centre ${JSON.stringify(centre)}`);
      assert.deepEqual(await unreachable('body'), []);
      assert.deepEqual(await unreachable('[data-surface-id]', '[data-surface-id]'), []);
      await r.shot(`narrow-${width}-events`);
      await page.click('[data-event-center] [aria-label="Mark all read"]');
      await until(async () => (await r.request('event_log', {})).unread === 0, 'all marked read');
      await page.click('[data-event-center] [aria-label="Clear all"]');
      await until(async () => (await r.request('event_log', {})).events.length === 0, 'the events cleared');
      // Closed, it uncovers the canvas and the sidebar again.
      await toggle('Toggle Event Center');
      await page.locator('[data-event-center]').waitFor({ state: 'detached' });
      assert.deepEqual(await unreachable('body'), []);
      if (width === 480) await page.locator('[data-sidebar="full"]').waitFor();
      // The dialogs fit the window too, scrolling inside it where they must.
      await page.click('[aria-label="Toggle Sidebar"]');
      await page.click('[data-sidebar="rail"] [title="New workspace"]');
      await page.locator('[data-field="folder"]').waitFor();
      assert.deepEqual(await unreachable('[role="dialog"]'), [], 'new-workspace dialog');
      await r.shot(`narrow-${width}-new-workspace`);
      await page.keyboard.press('Escape');
      await page.click('button[title="Settings"]');
      await page.waitForSelector('[data-daemon-facts]');
      assert.deepEqual(await unreachable('[role="dialog"]'), [], 'settings');
      await page.keyboard.press('Escape');
      await page.waitForSelector('[role="dialog"]', { state: 'detached' });
      await page.click('[aria-label="Toggle Sidebar"]');
      await toggle('Toggle Event Center');
      await page.setViewportSize({ width: 1100, height: 720 });
      await applyPreset('1', 1);
    });
  }
});

// ---- contrast ----------------------------------------------------------------

function luminance([R, G, B]) {
  const c = [R, G, B].map((v) => v / 255).map((v) => (v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4));
  return 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2];
}
const contrast = (a, b) => {
  const [x, y] = [luminance(a), luminance(b)].sort((p, q) => p - q);
  return (y + 0.05) / (x + 0.05);
};

// Every text in `scope` with its colour and the colour of the first
// opaque background behind it, as [r, g, b].
const textColours = (scope) =>
  page.$$eval(`${scope}, ${scope} *`, (els) => {
    const rgb = (s) => s.match(/\d+(\.\d+)?/g).map(Number);
    const out = [];
    for (const el of els) {
      const own = [...el.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim() !== '');
      if (!own) continue;
      let bg = null;
      for (let e = el; e && !bg; e = e.parentElement) {
        const c = rgb(getComputedStyle(e).backgroundColor);
        if (c.length === 3 || c[3] === 1) bg = c.slice(0, 3);
      }
      out.push({ text: el.textContent.trim().slice(0, 20), color: rgb(getComputedStyle(el).color).slice(0, 3), bg });
    }
    return out;
  });

describe('light theme', () => {
  it('draws the text on surfaces that stay dark (new-workspace dialog, state badge, delete warning) in the same colours in either theme', async () => {
    await page.setViewportSize({ width: 1100, height: 720 });
    const open = async () => {
      await page.click('[data-sidebar="full"] button:has-text("New workspace")');
      await page.locator('[data-field="folder"]').waitFor();
    };
    const close = async () => {
      await page.keyboard.press('Escape');
      await page.waitForSelector('[role="dialog"]', { state: 'detached' });
    };
    await open();
    const dark = await textColours('[role="dialog"]');
    await close();
    // The pane's state badge is black and the delete warning dark red in either theme.
    const badge = () => textColours('[data-pane-badge]');
    const warning = async () => {
      await page.hover(`[data-ws-id="${ws[1]}"]`);
      await page.click(`[data-ws-id="${ws[1]}"] [data-ws-trash]`);
      const got = await textColours('[data-warning]');
      await close();
      return got;
    };
    const darkBadge = await badge();
    const darkWarning = await warning();
    assert.equal(darkWarning.length, 1);
    await r.request('set_config', { theme: 'light' });
    await waitForCssVar(page, '--c-bg-app', '#F5F7FA');
    await open();
    const light = await textColours('[role="dialog"]');
    await r.shot('new-workspace-dialog-light');
    await close();
    assert.deepEqual(light, dark);
    assert.deepEqual(await badge(), darkBadge);
    assert.deepEqual(await warning(), darkWarning);
    const labels = ['1', '2↔', '2↕', '2+1', '1+2', '3', '2×2', '4', '2×3', '2×4'];
    const picker = light.filter((t) => labels.includes(t.text));
    assert.equal(picker.length, labels.length, JSON.stringify(light));
    for (const t of picker)
      assert.ok(contrast(t.color, t.bg) >= 4.5, `${t.text}: ${contrast(t.color, t.bg).toFixed(2)}:1`);
  });

  it('makes the selected theme button readable on every accent', async () => {
    await page.click('button[title="Settings"]');
    await page.waitForSelector('[data-daemon-facts]');
    for (const accent of ['blue', 'teal', 'purple', 'green', 'orange']) {
      await page.click(`button[aria-label="${accent}"]`);
      await until(async () => (await r.request('get_config')).accent === accent, `accent ${accent}`);
      await page.waitForFunction(
        () =>
          getComputedStyle(document.querySelector('[data-theme-button="light"]')).backgroundColor !==
          'rgba(0, 0, 0, 0)',
      );
      const [t] = await textColours('[data-theme-button="light"]');
      const ratio = contrast(t.color, t.bg);
      assert.ok(ratio >= 4.5, `${accent}: ${ratio.toFixed(2)}:1`);
      if (accent === 'teal') await r.shot('settings-light-teal');
    }
    await page.click('button[aria-label="blue"]');
    await page.keyboard.press('Escape');
    await page.waitForSelector('[role="dialog"]', { state: 'detached' });
    await r.shot('light-default');
    await r.request('set_config', { theme: 'dark', accent: 'blue' });
    await waitForCssVar(page, '--c-bg-app', '#0E1116');
  });
});

// ---- sidebar -----------------------------------------------------------------

describe('sidebar', () => {
  it("fits the new-workspace hint inside the button's padding", async () => {
    const fit = await page.$eval('[data-sidebar="full"] button:has(svg)', (b) => {
      const box = b.getBoundingClientRect();
      const cs = getComputedStyle(b);
      const pad = [parseFloat(cs.paddingLeft), parseFloat(cs.paddingRight)];
      const kids = [...b.children].map((c) => c.getBoundingClientRect());
      return {
        pad,
        left: Math.min(...kids.map((k) => k.left)) - box.left,
        right: box.right - Math.max(...kids.map((k) => k.right)),
        overflow: [b, ...b.querySelectorAll('span')].some((e) => e.scrollWidth > e.clientWidth + 0.5),
      };
    });
    assert.ok(fit.pad[0] >= 8 && fit.pad[1] >= 8, JSON.stringify(fit));
    assert.ok(fit.left >= fit.pad[0] - 0.5 && fit.right >= fit.pad[1] - 0.5 && !fit.overflow, JSON.stringify(fit));
  });

  it("keeps the insertion point and drops there when released 1 to 5 px below a row's top", async () => {
    for (const dy of [1, 2, 3, 4, 5]) {
      const before = await rowIds(page, 'ungrouped');
      const from = await page.locator(`[data-ws-id="${before[0]}"]`).boundingBox();
      const to = await page.locator(`[data-ws-id="${before[2]}"]`).boundingBox();
      const at = { x: to.x + 40, y: to.y + dy };
      await drag(page, { x: from.x + 40, y: from.y + from.height / 2 }, at, { steps: 6, release: false });
      // The line stays put while the pointer rests or wobbles over it.
      for (const wobble of [0, 0.5, 0, -0.5, 0]) {
        await page.mouse.move(at.x + 1, at.y + wobble);
        await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
        assert.equal(await page.locator('[data-insertion-line]').count(), 1, `${dy} px: the line at ${wobble}`);
      }
      await page.mouse.up();
      const want = [before[1], before[0], ...before.slice(2)];
      await until(async () => {
        const list = (await status()).workspaces.filter((w) => w.group_id == null).sort((a, b) => a.order - b.order);
        return JSON.stringify(list.map((w) => w.id)) === JSON.stringify(want);
      }, `${dy} px: the daemon's new order`);
      await until(
        async () => JSON.stringify(await rowIds(page, 'ungrouped')) === JSON.stringify(want),
        `${dy} px: the new order drawn`,
      );
    }
  });
});
