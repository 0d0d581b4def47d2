// The sidebar, dialogs, settings and event centre against the real back end
// and a real vornishd. Screenshots go to browser/out/real/. Run after
// "npm run build" and the C++ build.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { cssVar, drag, paneText, rowIds, waitForCssVar, waitForLive } from '../helpers.mjs';
import { openShellWorkspace, startReal, until } from './harness.mjs';

let r;
let page;
const ids = {}; // workspace name -> id
let alphaShell;
let groupId;

const status = () => r.request('status');
const daemonWs = async (id) => (await status()).workspaces.find((w) => w.id === id);

before(async () => {
  r = await startReal({
    prepare: async (d, real) => {
      const open = async (name) => {
        const { workspace, surface } = await openShellWorkspace(d, join(real.home, name));
        ids[name] = workspace;
        return surface;
      };
      await open('main');
      groupId = (await d.request('create_group', { name: 'Backend', color: '#F2934B' })).group_id;
      for (const [i, name] of ['alpha', 'beta', 'gamma'].entries()) {
        const s = await open(name);
        if (name === 'alpha') alphaShell = s;
        await d.request('set_workspace_meta', { workspace_id: ids[name], group_id: groupId, order: i });
      }
    },
  });
  page = r.page;
  await page.waitForSelector(`[data-ws-id="${ids.gamma}"]`);
  await waitForLive(page);
});

after(async () => {
  await r?.close();
});

describe('workspaces from the sidebar and dialogs', () => {
  it("lists the daemon's workspaces by section", async () => {
    assert.equal(await page.textContent('[data-topbar-name]'), 'main');
    assert.deepEqual(await rowIds(page, `g:${groupId}`), [ids.alpha, ids.beta, ids.gamma]);
    assert.deepEqual(await rowIds(page, 'ungrouped'), [ids.main]);
    assert.equal(await page.textContent(`[data-group-header="${groupId}"]`), 'BACKEND');
    await page.hover(`[data-ws-id="${ids.beta}"]`);
    await r.shot('sidebar');
  });

  it('creates a workspace with a preset, a shell and a custom command with its words as arguments', async () => {
    const folder = join(r.home, 'delta');
    mkdirSync(folder);
    // A custom tool that reports its arguments and stays.
    const tool = join(r.home, 'custom-tool');
    writeFileSync(tool, '#!/bin/sh\necho "custom-tool got [$*]"\nexec cat\n');
    chmodSync(tool, 0o755);
    await page.click('.xterm');
    await page.keyboard.press('Control+Shift+N');
    await page.locator('[data-field="folder"]').waitFor();
    await page.keyboard.type(folder);
    await page.click('[role="dialog"] button:text-is("2↔")');
    await page.selectOption('[data-slot="1"]', 'custom…');
    await page.fill('[data-custom="1"]', `  ${tool}   --flag  two `);
    await r.shot('new-workspace-dialog');
    await page.click('text=Create workspace');
    await page.waitForSelector('[role="dialog"]', { state: 'detached' });

    await page.waitForFunction(() => document.querySelector('[data-topbar-name]')?.textContent === 'delta');
    const ws = (await status()).workspaces.find((w) => w.path === folder);
    ids.delta = ws.id;
    assert.equal(ws.layout.split.orient, 'h');
    const [shell, custom] = ws.layout.split.children.map((c) => c.leaf.surface_id);
    assert.deepEqual([ws.surfaces[custom].spec.command, ws.surfaces[custom].spec.args], [tool, ['--flag', 'two']]);
    await page.waitForFunction(() => document.querySelector('[data-topbar-panes]')?.textContent === '2 panes');
    await until(
      async () => (await paneText(page, custom)).includes('custom-tool got [--flag two]'),
      "the custom command's output",
    );
    await until(async () => (await paneText(page, shell)).includes('vornish$'), "the shell's prompt");
    await page.waitForSelector(`[data-ws-id="${ids.delta}"][data-ws-section="ungrouped"]`);
    assert.equal(await page.textContent(`[data-ws-id="${ids.delta}"] [data-ws-count]`), '2');
  });

  it('renames a row with a double-click and Enter', async () => {
    await page.dblclick(`[data-ws-id="${ids.beta}"] [data-ws-name]`);
    await page.locator('[data-ws-rename]').waitFor();
    await page.keyboard.type('  bravo ');
    await page.keyboard.press('Enter');
    await until(async () => (await daemonWs(ids.beta)).name === 'bravo', "the daemon's new name");
    await page.waitForFunction(
      (id) => document.querySelector(`[data-ws-id="${id}"] [data-ws-name]`)?.textContent === 'bravo',
      ids.beta,
    );
  });

  it('reorders a group by dragging a row onto the lower half of the last', async () => {
    const box = (id) => page.locator(`[data-ws-id="${id}"]`).boundingBox();
    const a = await box(ids.alpha);
    const c = await box(ids.gamma);
    await drag(page, { x: a.x + 40, y: a.y + a.height / 2 }, { x: c.x + 40, y: c.y + c.height * 0.8 }, { steps: 6 });
    const want = [ids.beta, ids.gamma, ids.alpha];
    await until(async () => {
      const ws = (await status()).workspaces.filter((w) => w.group_id === groupId);
      return JSON.stringify(ws.sort((x, y) => x.order - y.order).map((w) => w.id)) === JSON.stringify(want);
    }, "the daemon's new order");
    await until(
      async () => JSON.stringify(await rowIds(page, `g:${groupId}`)) === JSON.stringify(want),
      'the new order drawn',
    );
  });

  it('deletes a workspace through the dialog, warning of its running terminals', async () => {
    await page.hover(`[data-ws-id="${ids.delta}"]`);
    await page.click(`[data-ws-id="${ids.delta}"] [data-ws-trash]`);
    await page.waitForSelector('text=Delete workspace');
    assert.equal(await page.textContent('[data-warning]'), '2 active terminals will be terminated.');
    await r.shot('delete-workspace-dialog');
    await page.keyboard.press('Enter');
    await page.waitForSelector(`[data-ws-id="${ids.delta}"]`, { state: 'detached' });
    assert.equal(await daemonWs(ids.delta), undefined);
    assert.notEqual(await page.textContent('[data-topbar-name]'), 'delta');
  });
});

describe('event centre', () => {
  it('lists an agent state reported to the daemon and marks its background workspace unread', async () => {
    assert.notEqual(await page.textContent('[data-topbar-name]'), 'alpha');
    await r.request('set_state', { surface_id: alphaShell, state: 'done' });
    const record = (await r.request('event_log', {})).events.find((e) => e.surface_id === alphaShell);
    const row = `[data-event-id="${record.id}"]`;
    await page.waitForSelector(row);
    assert.match(await page.textContent(row), /^alpha · shelldone /);
    await page.waitForSelector(`[data-ws-id="${ids.alpha}"] [data-ws-unread]`);
    assert.equal((await daemonWs(ids.alpha)).unread, true);
    assert.equal(await page.textContent('[data-unread-badge]'), '1');
    await r.shot('event-centre');
    // A click focuses the surface: the daemon marks its records read.
    await page.click(row);
    await page.waitForFunction(() => !document.querySelector('[data-unread-badge]'));
    assert.equal(await page.getAttribute(row, 'data-read'), 'true');
    assert.equal((await r.request('event_log', {})).unread, 0);
  });
});

describe('settings', () => {
  it("changes theme and accent through the daemon's configuration", async () => {
    assert.equal(await cssVar(page, '--c-bg-app'), '#0E1116');
    await page.click('button[title="Settings"]');
    await page.waitForSelector('[data-daemon-facts]');
    await r.shot('settings-dialog');
    await page.click('[data-theme-button="light"]');
    await page.click('button[aria-label="teal"]');
    await waitForCssVar(page, '--c-accent', '#34D3C2');
    await waitForCssVar(page, '--c-bg-app', '#F5F7FA');
    const config = await r.request('get_config');
    assert.deepEqual([config.theme, config.accent], ['light', 'teal']);
    await r.shot('settings-dialog-light');
    await page.click('[data-theme-button="dark"]');
    await waitForCssVar(page, '--c-bg-app', '#0E1116');
  });

  it('restarts the daemon and shows the new process', async () => {
    const old = await r.daemonPid();
    const facts = () => page.textContent('[data-daemon-facts]');
    assert.match(await facts(), new RegExp(`pid ${old}uptime`));
    await page.click('[data-daemon-section] >> text=Restart');
    await page.click('[data-restart-go]');
    const pid = await until(async () => {
      const m = /pid (\d+)uptime/.exec(await facts());
      return m && Number(m[1]) !== old ? Number(m[1]) : null;
    }, "the new daemon's pid");
    assert.equal(pid, await r.daemonPid());
    await page.keyboard.press('Escape');
    await page.waitForSelector('[role="dialog"]', { state: 'detached' });
    // The workspaces came back with the new daemon.
    assert.deepEqual(await rowIds(page, `g:${groupId}`), [ids.beta, ids.gamma, ids.alpha]);
    await waitForLive(page);
  });
});
