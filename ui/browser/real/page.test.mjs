// The page's shell and a terminal pane against the real back end and a real
// vornishd with /bin/sh in a temporary home. Screenshots go to
// browser/out/real/. Run after "npm run build" and the C++ build.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { rowsText, waitForCssVar, waitForLive, waitForRows, waitForSearchCount } from '../helpers.mjs';
import { openShellWorkspace, startReal, until, waitForPrompt } from './harness.mjs';

let r;
let page;
let main; // { workspace, surface } shown by the page
let other; // a second workspace the page does not show

const footer = () => page.textContent('[data-sidebar-footer]');

// Opens a workspace with one shell and waits until the shell has drawn its
// prompt, so that the page's attach gets it in the snapshot.
async function shellWorkspace(d, path) {
  const ws = await openShellWorkspace(d, path);
  await waitForPrompt(d, ws.surface);
  return ws;
}

// Calls through the raw bridge object the page was given, as the page's shell does.
const bridgeCall = (cmd, args) =>
  page.evaluate(
    async ([c, a]) => JSON.parse(await window.__VORNISH_BRIDGE__.post(JSON.stringify({ k: 'call', cmd: c, args: a }))),
    [cmd, args],
  );
const delivered = () => page.evaluate(() => window.__seen);

before(async () => {
  r = await startReal({
    prepare: async (d, real) => {
      main = await shellWorkspace(d, real.project);
      other = await shellWorkspace(d, join(real.home, 'other'));
    },
  });
  page = r.page;
  await waitForRows(page, 'vornish$');
  // Keeps a copy of every delivery, then hands it to the page as before.
  await page.evaluate(() => {
    const b = window.__VORNISH_BRIDGE__;
    const pageDeliver = b.onDeliver;
    window.__seen = [];
    b.onDeliver = (batch) => {
      window.__seen.push(...batch);
      pageDeliver(batch);
    };
  });
});

after(async () => {
  await r?.close();
});

describe('the shell against the real back end', () => {
  it("answers a call with the daemon's own reply, and a bad one with its error", async () => {
    const health = await bridgeCall('health', {});
    assert.equal(health.ok, true);
    assert.equal(health.value.pid, await r.daemonPid());
    const bad = await bridgeCall('close_surface', { surfaceId: 's_nosuch' });
    assert.equal(bad.ok, false);
    assert.match(bad.error, /NOT_FOUND/);
  });

  it("delivers a daemon event to the page's listener", async () => {
    await r.request('set_workspace_meta', { workspace_id: other.workspace, name: 'renamed-elsewhere' });
    await until(
      async () =>
        (await delivered()).some(
          (d) =>
            d.t === 'evt' &&
            d.event === 'vornish:evt' &&
            d.payload?.evt === 'workspace_changed' &&
            d.payload.data?.workspace?.name === 'renamed-elsewhere',
        ),
      'workspace_changed',
    );
    // The page's own listener got it too: the sidebar redraws.
    await page.waitForSelector(`[data-ws-id="${other.workspace}"] >> text=renamed-elsewhere`);
  });

  it("carries an attach's output on its channel, in order from 0", async () => {
    const reply = await bridgeCall('attach', { surfaceId: other.surface, onOutput: { __vornishChannel: 9001 } });
    assert.equal(reply.ok, true, reply.error);
    assert.match(reply.value.snapshot, /vornish\$/);
    const keys = [...Buffer.from('echo chan-$((6*7))\r')];
    assert.equal((await bridgeCall('input', { surfaceId: other.surface, data: keys })).ok, true);
    const text = async () => {
      const items = (await delivered()).filter((d) => d.t === 'ch' && d.id === 9001);
      assert.deepEqual(
        items.map((d) => d.seq),
        items.map((_, i) => i),
      );
      return Buffer.concat(items.map((d) => Buffer.from(d.msg, 'base64'))).toString('utf8');
    };
    await until(async () => (await text()).includes('chan-42'), 'output on the channel');
    assert.equal((await bridgeCall('detach', { surfaceId: other.surface })).ok, true);
  });
});

describe('a terminal pane on a real shell', () => {
  it('runs a typed command and shows its output', async () => {
    await page.click('.xterm');
    await page.keyboard.type('echo out-$((6*7))');
    await page.keyboard.press('Enter');
    await waitForRows(page, 'out-42');
    assert.match(await rowsText(page), /vornish\$ echo out-\$\(\(6\*7\)\)/);
  });

  // A change of a pane's rows must not lay out or paint the rest of the page:
  // a web view drawing on the processor otherwise redraws every pane for each
  // echoed key.
  it("keeps its widget's layout and painting inside the pane", async () => {
    const contain = await page.evaluate(() => getComputedStyle(document.querySelector('.xterm').parentElement).contain);
    for (const part of ['size', 'layout', 'paint']) assert.ok(contain === 'strict' || contain.includes(part), contain);
  });

  it('finds and counts matches with the search bar', async () => {
    // Three lines of "mark", none of them in the command line itself.
    await page.click('.xterm');
    await page.keyboard.type("printf 'm\\141rk\\n%.0s' 1 2 3");
    await page.keyboard.press('Enter');
    await page.waitForFunction(
      () => (document.querySelector('.xterm-rows')?.textContent.match(/mark/g) ?? []).length === 3,
    );
    await page.keyboard.press('Control+Shift+F');
    const field = page.locator('input[placeholder="Search scrollback"]');
    await field.waitFor();
    await field.fill('mark');
    await waitForSearchCount(page, '1/3');
    await page.keyboard.press('Enter');
    await waitForSearchCount(page, '2/3');
    await page.keyboard.press('Shift+Enter');
    await waitForSearchCount(page, '1/3');
    await field.fill('no-such-text');
    await waitForSearchCount(page, '0/0');
    await page.keyboard.press('Escape');
    await field.waitFor({ state: 'detached' });
  });

  it("writes screenshots in the dark and the light theme, switched by the daemon's configuration", async () => {
    await page.mouse.click(5, 5);
    await r.shot('pane-dark');
    await r.request('set_config', { theme: 'light' });
    await waitForCssVar(page, '--c-bg-app', '#F5F7FA');
    await r.shot('pane-light');
    await r.request('set_config', { theme: 'dark' });
    await waitForCssVar(page, '--c-bg-app', '#0E1116');
  });

  it('shows offline when the daemon dies, re-attaches the pane to the next daemon, and restarts its shell', async () => {
    // The new daemon restores what the old one saved.
    const state = join(r.home, '.vornish', 'state.json');
    await until(() => existsSync(state) && readFileSync(state, 'utf8').includes(main.surface), 'the saved state');
    assert.match(await footer(), /live/);
    const seen = await page.evaluateHandle(() => {
      const texts = [];
      const el = document.querySelector('[data-sidebar-footer]');
      new MutationObserver(() => texts.push(el.textContent)).observe(el, {
        subtree: true,
        childList: true,
        characterData: true,
      });
      return texts;
    });
    const before = (await delivered()).length;
    const old = await r.killDaemon();
    await until(async () => (await seen.jsonValue()).some((t) => t.includes('offline')), 'offline in the sidebar');
    // The page's next requests go to a daemon the back end started.
    await waitForLive(page);
    const pid = await r.daemonPid();
    assert.notEqual(pid, old);
    const events = (await delivered())
      .slice(before)
      .filter((d) => d.t === 'evt')
      .map((d) => d.event);
    assert.ok(events.includes('vornish:disconnected') && events.includes('vornish:reconnected'), String(events));
    // The remounted pane attached to the new daemon, which restored the
    // surface without its process; Restart starts a new shell in it.
    const restart = page.locator(`[data-surface-id="${main.surface}"] >> text=Restart`);
    await restart.waitFor();
    assert.match(await page.textContent(`[data-surface-id="${main.surface}"]`), /Process exited/);
    await restart.click();
    await waitForRows(page, 'vornish$');
    await page.click('.xterm');
    await page.keyboard.type('echo back-$((40+2))');
    await page.keyboard.press('Enter');
    await waitForRows(page, 'back-42');
  });
});
