// What the browser tests share, against the stub host (browser/) and against
// the real back end (browser/real/): waiting, the Chromium launch, opening
// the built page through the WebSocket bridge, and reading and driving the
// page. Every helper that reads or drives the page takes it first.
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';
import { installWsBridge } from '../test-support/ws-bridge.js';

export const VIEWPORT = { width: 1100, height: 720 };

/** Polls `cond` (sync or async) until it gives a truthy value, which it returns. */
export async function until(cond, what, timeoutMs = 20_000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await cond();
    if (v) return v;
    if (Date.now() > end) assert.fail(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 10));
  }
}

// ---- the browser and the page --------------------------------------------------

/**
 * Chromium without a GPU, where the pane keeps to the widget's own renderer;
 * with `webgl`, with WebGL drawn in software instead.
 */
export function launchChromium({ webgl = false } = {}) {
  return chromium.launch({
    executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
    args: webgl
      ? ['--no-sandbox', '--use-angle=swiftshader', '--enable-unsafe-swiftshader']
      : ['--no-sandbox', '--disable-gpu', '--disable-3d-apis'],
  });
}

/**
 * A new page of `browser` on the host at `url`, whose bridge speaks on `port`
 * with `token`; `init` holds further scripts to run before the page's own.
 */
export async function openPage(browser, { url, port, token }, { viewport = VIEWPORT, init = [] } = {}) {
  const page = await browser.newPage({ viewport });
  await page.addInitScript(installWsBridge, { port, token });
  for (const script of init) await page.addInitScript(script);
  await page.goto(url);
  return page;
}

/**
 * An init script: the software WebGL here reports a hardware renderer, so
 * that the pane takes its WebGL renderer (it rightly keeps to its own on
 * software GL).
 */
export function reportHardwareGl() {
  const real = WebGL2RenderingContext.prototype.getParameter;
  WebGL2RenderingContext.prototype.getParameter = function (p) {
    return p === 0x9246 || p === this.RENDERER ? 'Test GPU' : real.call(this, p);
  };
}

/** Waits until a pane draws on a WebGL canvas. */
export const waitForWebGl = (page) =>
  page.waitForFunction(
    () => [...document.querySelectorAll('.xterm canvas')].some((c) => c.getContext('webgl2') !== null),
    null,
    {
      timeout: 20_000,
    },
  );

// ---- reading the page ----------------------------------------------------------

/** A custom property of the page's root, as the theme set it. */
export const cssVar = (page, name) => page.evaluate((n) => document.documentElement.style.getPropertyValue(n), name);
export const waitForCssVar = (page, name, value) =>
  page.waitForFunction(([n, v]) => document.documentElement.style.getPropertyValue(n) === v, [name, value]);

/** The workspace ids of a sidebar section, in the order drawn. */
export const rowIds = (page, section) =>
  page.$$eval(`[data-ws-section="${section}"]`, (rows) => rows.map((row) => row.getAttribute('data-ws-id')));

/** Waits until the sidebar's footer says the daemon is live. */
export const waitForLive = (page) =>
  page.waitForFunction(() => document.querySelector('[data-sidebar-footer]')?.textContent.includes('live'), null, {
    timeout: 20_000,
  });

/** The text of the first pane's rows. */
export const rowsText = (page) => page.evaluate(() => document.querySelector('.xterm-rows')?.textContent ?? '');
export const waitForRows = (page, needle) =>
  page.waitForFunction((n) => (document.querySelector('.xterm-rows')?.textContent ?? '').includes(n), needle, {
    timeout: 20_000,
  });

/** The text of one pane's rows. */
export const paneText = (page, id) =>
  page.evaluate((sid) => document.querySelector(`[data-surface-id="${sid}"] .xterm-rows`)?.textContent ?? '', id);

/** Waits until the search bar's counter reads `text`. */
export const waitForSearchCount = (page, text) =>
  page.waitForFunction(
    (t) => document.querySelector('input[placeholder="Search scrollback"]')?.nextElementSibling?.textContent === t,
    text,
  );

// ---- panes ---------------------------------------------------------------------

export const pane = (page, id) => page.locator(`[data-surface-id="${id}"]`);

/** The ids of the panes drawn, in document order. */
export const paneIds = (page) =>
  page.evaluate(() => [...document.querySelectorAll('[data-surface-id]')].map((e) => e.dataset.surfaceId));

export const waitForPanes = (page, ids) =>
  page.waitForFunction(
    (want) =>
      JSON.stringify([...document.querySelectorAll('[data-surface-id]')].map((e) => e.dataset.surfaceId)) === want,
    JSON.stringify(ids),
    { timeout: 20_000 },
  );

export const rectOf = (page, id) =>
  page.evaluate((sid) => {
    const b = document.querySelector(`[data-surface-id="${sid}"]`).getBoundingClientRect();
    return { left: b.left, top: b.top, width: b.width, height: b.height, right: b.right, bottom: b.bottom };
  }, id);

/** Waits until the pane's column takes `share` of the split that holds it. */
export const waitForShare = (page, id, share) =>
  page.waitForFunction(
    ([sid, want]) => {
      const el = document.querySelector(`[data-surface-id="${sid}"]`);
      return (
        Math.abs(el.parentElement.getBoundingClientRect().width / el.parentElement.parentElement.clientWidth - want) <
        0.005
      );
    },
    [id, share],
  );

// Where each slot of a preset lies, as [x, y, w, h] fractions of the area the panes cover.
const grid = (cols, rows) =>
  Array.from({ length: cols * rows }, (_, i) => [(i % cols) / cols, Math.floor(i / cols) / rows, 1 / cols, 1 / rows]);
/** Every preset: its button's label, its id and where its slots lie. */
export const PRESET_SLOTS = [
  ['1', '1', grid(1, 1)],
  ['2↔', '2lr', grid(2, 1)],
  ['2↕', '2tb', grid(1, 2)],
  [
    '2+1',
    '2+1',
    [
      [0, 0, 0.5, 1],
      [0.5, 0, 0.5, 0.5],
      [0.5, 0.5, 0.5, 0.5],
    ],
  ],
  [
    '1+2',
    '1+2',
    [
      [0, 0, 0.5, 0.5],
      [0, 0.5, 0.5, 0.5],
      [0.5, 0, 0.5, 1],
    ],
  ],
  ['3', '3', grid(3, 1)],
  ['2×2', '2x2', grid(2, 2)],
  ['4', '4', grid(4, 1)],
  ['2×3', '2x3', grid(3, 2)],
  ['2×4', '2x4', grid(4, 2)],
];

/** Asserts that the panes `ids` lie where the preset's `slots` put them. */
export async function assertPanesInSlots(page, ids, slots, label) {
  assert.equal(ids.length, slots.length, label);
  const rects = await Promise.all(ids.map((id) => rectOf(page, id)));
  const left = Math.min(...rects.map((b) => b.left));
  const top = Math.min(...rects.map((b) => b.top));
  const width = Math.max(...rects.map((b) => b.right)) - left;
  const height = Math.max(...rects.map((b) => b.bottom)) - top;
  rects.forEach((b, i) => {
    const got = [(b.left - left) / width, (b.top - top) / height, b.width / width, b.height / height];
    got.forEach((v, k) => assert.ok(Math.abs(v - slots[i][k]) < 0.01, `${label} slot ${i}: ${got} vs ${slots[i]}`));
  });
}

// ---- the mouse -----------------------------------------------------------------

/** Drags with the left button held, in small steps as a hand would. */
export async function drag(page, from, to, { release = true, steps = 8 } = {}) {
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  await page.mouse.move(to.x, to.y, { steps });
  if (release) await page.mouse.up();
}

/** A point on a pane's header, where a press starts a pane move. */
export const headerCentre = async (page, id) => {
  const b = await pane(page, id).locator('[title="Drag to move this panel"]').boundingBox();
  return { x: b.x + 40, y: b.y + b.height / 2 };
};

export const centreOf = async (page, selector) => {
  const b = await page.locator(selector).first().boundingBox();
  return { x: b.x + b.width / 2, y: b.y + b.height / 2 };
};
