// The sidebar, top bar, dialogs, settings and event centre of the built page
// in Chromium, against the stub host's in-memory daemon. Screenshots go to
// browser/out/. Run after "npm run build".
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { startStubHost } from '../test-support/stub-host.mjs';
import { cssVar, drag, launchChromium, openPage, rowIds, until, waitForCssVar, waitForLive } from './helpers.mjs';

const dist = fileURLToPath(new URL('../dist/', import.meta.url));
const out = fileURLToPath(new URL('./out/', import.meta.url));
let host;
let browser;
let page;

const shot = (name) => page.screenshot({ path: `${out}${name}.png` });

before(async () => {
  mkdirSync(out, { recursive: true });
  host = await startStubHost({ dist, snapshot: 'ready\r\n' });
  const d = host.daemon;
  d.agents = ['claude'];
  d.groups = [{ id: 'g_1', name: 'Backend', color: '#F2934B', order: 0 }];
  const plain = (id, name, order, extra = {}) => ({
    id,
    path: `/srv/${name}`,
    name,
    group_id: null,
    order,
    unread: false,
    pinned: false,
    layout: null,
    zoomed: null,
    surfaces: {},
    ...extra,
  });
  d.workspaces.push(
    plain('w_a', 'alpha', 0, { group_id: 'g_1' }),
    plain('w_b', 'beta', 1, { group_id: 'g_1' }),
    plain('w_c', 'gamma', 2, { group_id: 'g_1' }),
    plain('w_f', 'favourite', 0, { pinned: true }),
  );
  browser = await launchChromium();
  page = await openPage(browser, host);
  await page.waitForSelector('[data-ws-id="w_c"]');
  await waitForLive(page);
});

after(async () => {
  await browser?.close();
  await host?.close();
});

describe('workspaces from the sidebar and dialogs', () => {
  it('shows the sections', async () => {
    assert.deepEqual(await rowIds(page, 'fav'), ['w_f']);
    assert.deepEqual(await rowIds(page, 'g:g_1'), ['w_a', 'w_b', 'w_c']);
    assert.deepEqual(await rowIds(page, 'ungrouped'), ['w_1']);
    assert.equal(await page.textContent('[data-group-header="g_1"]'), 'BACKEND');
    await page.hover('[data-ws-id="w_b"]');
    await shot('sidebar');
  });

  it('creates a workspace with a preset and a custom command, and makes it active', async () => {
    // From a focused terminal: the key opens the dialog and reaches no program.
    await page.click('.xterm');
    const inputs = host.calls('input').length;
    await page.keyboard.press('Control+Shift+N');
    const folder = page.locator('[data-field="folder"]');
    await folder.waitFor();
    await page.keyboard.type('/srv/delta');
    await page.click('[role="dialog"] button:text-is("2↔")');
    await page.selectOption('[data-slot="0"]', 'claude');
    await page.selectOption('[data-slot="1"]', 'custom…');
    await page.fill('[data-custom="1"]', '  npm run   dev ');
    await shot('new-workspace-dialog');
    assert.equal(host.calls('input').length, inputs);
    await page.click('text=Create workspace');
    await page.waitForSelector('[role="dialog"]', { state: 'detached' });
    assert.deepEqual(host.calls('open'), [{ path: '/srv/delta' }]);
    const [applied] = host.calls('apply_preset');
    assert.deepEqual(applied.presetId, '2lr');
    assert.deepEqual(applied.slots, [
      { command: 'claude', args: [] },
      { command: 'npm', args: ['run', 'dev'] },
    ]);
    await page.waitForFunction(() => document.querySelector('[data-topbar-panes]')?.textContent === '2 panes');
    assert.equal(await page.textContent('[data-topbar-name]'), 'delta');
    const id = applied.workspaceId;
    await page.waitForSelector(`[data-ws-id="${id}"][data-ws-section="ungrouped"]`);
    assert.equal(await page.textContent(`[data-ws-id="${id}"] [data-ws-count]`), '2');
  });

  it('renames a row with a double-click and Enter', async () => {
    await page.dblclick('[data-ws-id="w_b"] [data-ws-name]');
    const editor = page.locator('[data-ws-rename]');
    await editor.waitFor();
    await page.keyboard.type('  bravo ');
    await page.keyboard.press('Enter');
    await page.waitForFunction(
      () => document.querySelector('[data-ws-id="w_b"] [data-ws-name]')?.textContent === 'bravo',
    );
    assert.deepEqual(
      host
        .calls('set_workspace_meta')
        .filter((a) => a.name !== null)
        .map((a) => [a.workspaceId, a.name]),
      [['w_b', 'bravo']],
    );
  });

  it('reorders a group by dragging a row, and ignores a drop outside its section', async () => {
    const box = async (id) => page.locator(`[data-ws-id="${id}"]`).boundingBox();
    const a = await box('w_a');
    const c = await box('w_c');
    // Outside the section: nothing is sent and text selection comes back.
    const before = host.calls('set_workspace_meta').length;
    await drag(
      page,
      { x: a.x + 40, y: a.y + a.height / 2 },
      { x: a.x + 40, y: a.y + 200 },
      { steps: 4, release: false },
    );
    await page.mouse.move(700, 400, { steps: 4 });
    await page.mouse.up();
    assert.equal(host.calls('set_workspace_meta').length, before);
    assert.equal(await page.evaluate(() => document.body.style.userSelect), '');

    // Onto the lower half of gamma: alpha goes last.
    await drag(
      page,
      { x: a.x + 40, y: a.y + a.height / 2 },
      { x: c.x + 40, y: c.y + c.height * 0.8 },
      { steps: 6, release: false },
    );
    assert.equal(await page.evaluate(() => document.body.style.userSelect), 'none');
    assert.equal(await page.locator('[data-insertion-line]').count(), 1);
    await page.mouse.up();
    await until(async () => JSON.stringify(await rowIds(page, 'g:g_1')) === '["w_b","w_c","w_a"]', 'the new order');
    assert.deepEqual(
      host
        .calls('set_workspace_meta')
        .slice(before)
        .map((a) => [a.workspaceId, a.order]),
      [
        ['w_b', 0],
        ['w_c', 1],
        ['w_a', 2],
      ],
    );
    assert.equal(await page.evaluate(() => document.body.style.userSelect), '');

    // Dropped on its own upper half: the order stands, nothing is sent, and the
    // release is no click on the row.
    const active = await page.textContent('[data-topbar-name]');
    const sent = host.calls('set_workspace_meta').length;
    const w = await box('w_c');
    await drag(page, { x: w.x + 40, y: w.y + w.height * 0.7 }, { x: w.x + 48, y: w.y + w.height * 0.3 }, { steps: 3 });
    assert.equal(host.calls('set_workspace_meta').length, sent);
    assert.equal(await page.textContent('[data-topbar-name]'), active);
  });

  it('ends a reorder whose release was lost (window blur) as a cancel', async () => {
    const before = host.calls('set_workspace_meta').length;
    const b = await page.locator('[data-ws-id="w_b"]').boundingBox();
    await drag(
      page,
      { x: b.x + 40, y: b.y + b.height / 2 },
      { x: b.x + 40, y: b.y + b.height * 2.8 },
      { steps: 4, release: false },
    );
    assert.equal(await page.evaluate(() => document.body.style.userSelect), 'none');
    await page.evaluate(() => window.dispatchEvent(new Event('blur')));
    assert.equal(await page.evaluate(() => document.body.style.userSelect), '');
    assert.equal(await page.locator('[data-insertion-line]').count(), 0);
    await page.mouse.up();
    assert.equal(host.calls('set_workspace_meta').length, before);
  });

  it('deletes a workspace through the dialog, warning of its running terminals', async () => {
    const id = (await rowIds(page, 'ungrouped')).at(-1);
    assert.equal(await page.textContent(`[data-ws-id="${id}"] [data-ws-name]`), 'delta');
    await page.hover(`[data-ws-id="${id}"]`);
    await page.click(`[data-ws-id="${id}"] [data-ws-trash]`);
    await page.waitForSelector('text=Delete workspace');
    assert.equal(await page.textContent('[data-warning]'), '2 active terminals will be terminated.');
    await shot('delete-workspace-dialog');
    await page.keyboard.press('Enter');
    await page.waitForSelector(`[data-ws-id="${id}"]`, { state: 'detached' });
    assert.deepEqual(host.calls('close_workspace'), [{ workspaceId: id }]);
  });

  it('collapses a group, and rail mode still lists its rows', async () => {
    await page.click('[data-group-header="g_1"]');
    assert.deepEqual(await rowIds(page, 'g:g_1'), []);
    await page.click('button[title="Toggle Sidebar"]');
    const rail = await page.$$eval('[data-rail-ws]', (b) => b.map((x) => x.getAttribute('data-rail-ws')));
    assert.deepEqual(rail, ['w_f', 'w_b', 'w_c', 'w_a', 'w_1']);
    await shot('sidebar-rail');
    await page.click('button[title="Toggle Sidebar"]');
    await page.click('[data-group-header="g_1"]');
    assert.deepEqual(await rowIds(page, 'g:g_1'), ['w_b', 'w_c', 'w_a']);
  });
});

describe('settings', () => {
  it('changes theme and accent when the daemon reports the new configuration', async () => {
    assert.equal(await cssVar(page, '--c-bg-app'), '#0E1116');
    await page.click('button[title="Settings"]');
    await page.click('[data-font-search]');
    await page.waitForSelector('[data-font-row="Liberation Mono"]');
    assert.equal(await page.locator('[data-font-row]').count(), 8);
    await shot('settings-dialog');
    // A press elsewhere in the panel closes the list (the list itself covers the controls below it).
    await page.click('[role="dialog"] >> text="Settings"');
    await page.waitForSelector('[data-font-list]', { state: 'detached' });
    await page.click('[data-theme-button="light"]');
    await page.click('button[aria-label="teal"]');
    await waitForCssVar(page, '--c-accent', '#34D3C2');
    assert.equal(await cssVar(page, '--c-bg-app'), '#F5F7FA');
    assert.equal(await page.getAttribute('[data-theme-button="light"]', 'aria-pressed'), 'true');
    await shot('settings-dialog-light');
    await page.click('[data-theme-button="dark"]');
    await waitForCssVar(page, '--c-bg-app', '#0E1116');
  });

  it('restarts the daemon and shows the new process', async () => {
    const facts = () => page.textContent('[data-daemon-facts]');
    assert.match(await facts(), /pid 1uptime/);
    await page.click('[data-daemon-section] >> text=Restart');
    await page.click('[data-restart-go]');
    await page.waitForFunction(() => document.querySelector('[data-daemon-facts]')?.textContent.includes('pid 2'));
    assert.ok(host.calls('shutdown_daemon').length === 1);
    await page.keyboard.press('Escape');
    await page.waitForSelector('[role="dialog"]', { state: 'detached' });
  });
});

describe('event centre', () => {
  it('lists a reported agent state and marks its background workspace unread', async () => {
    // s_1 belongs to "stub", which is not the active workspace.
    const activeName = await page.textContent('[data-topbar-name]');
    assert.notEqual(activeName, 'stub');
    host.setState('s_1', 'done', Date.now() - 5000);
    await page.waitForSelector('[data-event-id="1"]');
    assert.match(await page.textContent('[data-event-id="1"]'), /^stub · shelldone [5-9]s$/);
    await page.waitForSelector('[data-ws-id="w_1"] [data-ws-unread]');
    assert.equal(await page.textContent('[data-unread-badge]'), '1');
    host.setState('s_1', 'error');
    await page.waitForSelector('[data-event-id="2"]');
    await shot('event-centre');
    await page.click('[data-filter="errors"]');
    assert.equal(await page.locator('[data-event-id]').count(), 1);
    await page.click('[data-event-id="2"]');
    // focus marks every record of the surface read.
    await page.waitForFunction(() => !document.querySelector('[data-unread-badge]'));
    assert.equal(await page.getAttribute('[data-event-id="2"]', 'data-read'), 'true');
    assert.equal(await page.textContent('[data-topbar-name]'), activeName);
  });
});

describe('update notice', () => {
  it('opens the popover, and the first click outside only closes it', async () => {
    await page.click('[data-update-button]');
    await page.waitForSelector('[data-update-popover]');
    assert.match(await page.textContent('[data-update-popover]'), /Не удалось проверить сервер/);
    await shot('update-popover');
    const before = host.state.calls.length;
    // A click on the settings button lands on the layer above it.
    const gear = await page.locator('button[title="Settings"]').boundingBox();
    await page.mouse.click(gear.x + gear.width / 2, gear.y + gear.height / 2);
    await page.waitForSelector('[data-update-popover]', { state: 'detached' });
    assert.equal(await page.locator('[role="dialog"]').count(), 0);
    assert.equal(host.state.calls.length, before);
  });
});
