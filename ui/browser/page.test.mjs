// The built page in Chromium, through the WebSocket bridge, against the stub
// host. Run after "npm run build".
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { fileURLToPath } from 'node:url';
import { startStubHost } from '../test-support/stub-host.mjs';
import { launchChromium, openPage, rowsText, until, waitForRows } from './helpers.mjs';

const dist = fileURLToPath(new URL('../dist/', import.meta.url));
let host;
let browser;
let page;

const inputs = () => host.calls('input').map((a) => a.data);

before(async () => {
  host = await startStubHost({ dist, snapshot: 'snapshot line\r\n' });
  // No GPU here: the pane must fall back to the widget's own renderer.
  browser = await launchChromium();
  page = await openPage(browser, host);
  await waitForRows(page, 'snapshot line');
});

after(async () => {
  await browser?.close();
  await host?.close();
});

describe('the page in a browser', () => {
  it('shows the snapshot, then live output decoded across chunks', async () => {
    host.output('s_1', [0x63, 0x61, 0x66, 0xc3]);
    host.output('s_1', [0xa9, 0x20, 0x6f, 0x6b]);
    await waitForRows(page, 'café ok');
    assert.ok(!(await rowsText(page)).includes('\uFFFD'));
  });

  it('shapes the terminal font without ligatures: each character keeps its own cell', async () => {
    host.output('s_1', '\r\nLIGATURES -> != === www\r\n');
    await waitForRows(page, 'LIGATURES -> != === www');
    const style = await page.evaluate(() => {
      const span = [...document.querySelectorAll('.xterm-rows span')].find((s) => s.textContent.includes('->'));
      const cs = getComputedStyle(span);
      return { ligatures: cs.fontVariantLigatures, family: cs.fontFamily };
    });
    assert.match(style.family, /JetBrains Mono/);
    assert.equal(style.ligatures, 'none');
  });

  it('sends the fitted size once the pane is laid out, and never the same size twice in a row', async () => {
    const resizes = () => host.calls('resize');
    await until(() => resizes().length > 0, 'resize');
    const [first] = resizes();
    // The pane's own size beside the sidebar and event centre, not the widget's 80×24.
    assert.ok(first.cols > 40 && first.rows > 24 && first.cols !== 80, JSON.stringify(first));
    await page.setViewportSize({ width: 900, height: 600 });
    await until(() => resizes().some((r) => r.cols < first.cols), 'resize after the window shrank');
    const all = resizes();
    for (let i = 1; i < all.length; i++) {
      assert.notDeepEqual([all[i].cols, all[i].rows], [all[i - 1].cols, all[i - 1].rows]);
    }
    await page.setViewportSize({ width: 1100, height: 720 });
  });

  it('sends typed text as bytes and answers no cursor-position query itself', async () => {
    await page.click('.xterm');
    const before = inputs().length;
    // Once the marker shows, the queries before it have been parsed.
    host.output('s_1', '\x1b[6n\x1b[5n\x1b[c\x1b[>cQUERIES-DONE');
    await waitForRows(page, 'QUERIES-DONE');
    await page.keyboard.type('hi');
    await until(() => inputs().length >= before + 2, 'typed input');
    assert.deepEqual(inputs().slice(before), [[104], [105]]);
  });

  it('opens the scrollback search with Ctrl+Shift+F from the terminal, sending nothing to the program', async () => {
    await page.click('.xterm');
    const before = inputs().length;
    await page.keyboard.press('Control+Shift+F');
    const field = page.locator('input[placeholder="Search scrollback"]');
    await field.waitFor();
    await field.fill('snapshot');
    await page.waitForFunction(() => document.body.textContent.includes('1/1'));
    await page.keyboard.press('Escape');
    await field.waitFor({ state: 'detached' });
    assert.equal(inputs().length, before);
  });

  it('remounts the pane on reconnect: detach, then a new attach', async () => {
    const before = host.state.calls.length;
    host.emit('vornish:reconnected');
    await until(() => host.state.calls.slice(before).some((c) => c.cmd === 'attach'), 'a new attach');
    const order = host.state.calls
      .slice(before)
      .map((c) => c.cmd)
      .filter((c) => c === 'attach' || c === 'detach');
    assert.deepEqual(order, ['detach', 'attach']);
    await waitForRows(page, 'snapshot line');
  });
});
