import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { AppRoot } from '../../src/app/AppRoot';
import type { StatusReply, WorkspaceView } from '../../src/client/types';
import { setPaneHost } from '../../src/terminal/TerminalPane';
import { FakeHost, settle } from '../fakeHost';
import { TestPaneHost } from '../paneHost';

let host: FakeHost;
let panes: TestPaneHost;
let root: HTMLElement;
let statusReply: StatusReply;
let focused: boolean;

const ws = (id: string, order: number, surfaces: string[], name = id): WorkspaceView => ({
  id,
  name,
  order,
  unread: false,
  pinned: false,
  layout: surfaces.length
    ? {
        split: {
          orient: 'h',
          ratios: surfaces.map(() => 1 / surfaces.length),
          children: surfaces.map((s) => ({ leaf: { surface_id: s } })),
        },
      }
    : null,
  zoomed: null,
  surfaces: Object.fromEntries(
    surfaces.map((s) => [s, { spec: { cwd: '/', agent_label: null }, running: true, state: 'idle' }]),
  ),
});

beforeEach(() => {
  localStorage.clear();
  document.documentElement.removeAttribute('style');
  focused = false;
  host = new FakeHost().install();
  panes = new TestPaneHost();
  setPaneHost(panes);
  statusReply = { groups: [], workspaces: [] };
  host
    .on('status', () => structuredClone(statusReply))
    .on('event_log', () => ({ events: [], unread: 0 }))
    .on('health', () => ({ version: '0.1.3', build: '', pid: 1, started_at_ms: 0 }))
    .on('get_config', () => ({
      default_shell: '/bin/sh',
      font_family: 'JetBrains Mono',
      font_size: 13,
      theme: 'dark',
      accent: 'blue',
    }))
    .on('check_update', () => ({ current: '0.1.3', latest: '', has_update: false, url: '' }))
    .on('attach', () => ({ snapshot: '', cols: 80, rows: 24 }))
    .onOp('window.is_focused', () => focused)
    .onOp('notification.is_permission_granted', () => true);
  root = document.createElement('div');
  document.body.appendChild(root);
});

afterEach(async () => {
  await act(() => render(null, root));
  root.remove();
});

async function start(): Promise<void> {
  await act(() => render(<AppRoot />, root));
  await act(() => settle());
}

async function emit(evt: string, data?: unknown): Promise<void> {
  await act(async () => {
    host.emit('vornish:evt', data === undefined ? { evt } : { evt, data });
    await settle();
  });
}

const count = (cmd: string) => host.calls(cmd).length;

describe('start-up', () => {
  it('loads everything, subscribes in order, writes the flags and shows the empty state', async () => {
    await start();
    expect(
      host
        .calls()
        .slice(0, 5)
        .map((c) => c.cmd),
    ).toEqual(['status', 'event_log', 'health', 'get_config', 'check_update']);
    expect(host.calls('event_log')[0].args).toEqual({ limit: null });
    expect(host.opsPosted('event.listen').map((o) => o.args.event)).toEqual([
      'vornish:evt',
      'vornish:disconnected',
      'vornish:reconnected',
    ]);
    expect(localStorage.getItem('vornish.eventsOpen')).toBe('1');
    expect(localStorage.getItem('vornish.sidebarOpen')).toBe('1');
    expect(root.textContent).toContain('No workspace — create one to begin.');
  });

  it('makes the lowest-order workspace active and never changes that choice on a later reply', async () => {
    statusReply = { groups: [], workspaces: [ws('w_a', 0, ['s_1']), ws('w_b', 1, ['s_2']), ws('w_c', 2, [])] };
    await start();
    expect(host.calls('attach').map((c) => c.args.surfaceId)).toEqual(['s_1']);
    statusReply = { groups: [], workspaces: [ws('w_b', 0, ['s_2']), ws('w_a', 1, ['s_1'])] };
    await emit('workspace_changed', {});
    expect(host.calls('attach').map((c) => c.args.surfaceId)).toEqual(['s_1']);
    expect(root.textContent).not.toContain('No workspace');
  });
});

describe('daemon events', () => {
  beforeEach(async () => {
    statusReply = { groups: [], workspaces: [ws('w_a', 0, ['s_1'], 'api'), ws('w_b', 1, ['s_2'], 'web')] };
    await start();
  });

  const record = (id: number, surface: string, extra: object = {}) => ({
    id,
    surface_id: surface,
    workspace_id: surface === 's_1' ? 'w_a' : 'w_b',
    workspace_name: surface === 's_1' ? 'api' : 'web',
    kind: 'wait',
    ts: 1,
    read: false,
    ...extra,
  });

  it('marks a background workspace unread and notifies with "shell" for a record without a label', async () => {
    await emit('event', { record: record(1, 's_2') });
    await emit('event', { record: record(2, 's_1', { agent_label: 'claude', kind: 'done' }) });
    expect(host.calls('set_workspace_meta').map((c) => c.args)).toEqual([
      { workspaceId: 'w_b', name: null, groupId: null, unread: true, order: null, pinned: null },
    ]);
    expect(host.opsPosted('notification.notify').map((o) => o.args)).toEqual([
      { title: 'web · shell', body: 'wait' },
      { title: 'api · claude', body: 'done' },
    ]);
  });

  it.each([
    ['exit', { surface_id: 's_1', code: 0 }, 1],
    ['surface_created', {}, 1],
    ['state', { surface_id: 's_1', state: 'work' }, 1],
    ['events_read', { ids: [1] }, 0],
    ['events_cleared', undefined, 0],
    [
      'config_changed',
      { config: { default_shell: '', font_family: 'Menlo', font_size: 14, theme: 'light', accent: 'teal' } },
      0,
    ],
  ])('%s reloads status %i time(s)', async (evt, data, reloads) => {
    const before = count('status');
    await emit(evt, data);
    expect(count('status') - before).toBe(reloads);
  });

  it('applies a configuration change to the page colours and the panes at once', async () => {
    await emit('config_changed', {
      config: { default_shell: '', font_family: 'Menlo', font_size: 16, theme: 'light', accent: 'teal' },
    });
    expect(document.documentElement.style.getPropertyValue('--c-bg-app')).toBe('#F5F7FA');
    expect(document.documentElement.style.getPropertyValue('--c-accent')).toBe('#34D3C2');
    expect(panes.last.theme).toMatchObject({ background: '#EBEEF3' });
    expect(panes.last.family).toBe("'Menlo', 'Symbols Nerd Font Mono', monospace");
    expect(panes.last.size).toBe(16);
  });

  it('remounts every pane on reconnect: the old detach goes out before the new attach', async () => {
    await act(async () => {
      host.emit('vornish:disconnected');
      await settle();
    });
    expect(count('detach')).toBe(0);
    await act(async () => {
      host.emit('vornish:reconnected');
      await settle();
    });
    const order = host
      .calls()
      .filter((c) => c.cmd === 'attach' || c.cmd === 'detach')
      .map((c) => c.cmd);
    expect(order).toEqual(['attach', 'detach', 'attach']);
    expect(panes.widgets[0].disposed).toBe(true);
    expect(panes.widgets).toHaveLength(2);
  });

  it('opens the search bar of the focused pane with Ctrl+F', async () => {
    expect(root.querySelector('input[placeholder="Search scrollback"]')).toBeNull();
    await act(() => {
      window.dispatchEvent(new KeyboardEvent('keydown', { key: 'f', ctrlKey: true, cancelable: true }));
    });
    const field = root.querySelector('input[placeholder="Search scrollback"]');
    expect(field).not.toBeNull();
    expect(field!.closest('[data-surface-id]')!.getAttribute('data-surface-id')).toBe('s_1');
    expect(root.textContent).toContain('0/0');
  });

  it('selecting a workspace sends unread false even when it is already active', async () => {
    const item = root.querySelector('[data-ws-id="w_a"]') as HTMLElement;
    await act(() => item.click());
    expect(host.calls('set_workspace_meta').map((c) => c.args.unread)).toEqual([false]);
  });
});

describe('daemon text', () => {
  it('is drawn as text, never as markup', async () => {
    statusReply = { groups: [], workspaces: [ws('w_a', 0, [], '<img src=x onerror="window.__hit=1">')] };
    await start();
    expect(root.querySelector('img')).toBeNull();
    expect(root.textContent).toContain('<img src=x onerror="window.__hit=1">');
  });

  it('is never handed to an HTML parser anywhere in the page code', () => {
    const sources = import.meta.glob('../../src/**/*.{ts,tsx}', { query: '?raw', import: 'default', eager: true });
    expect(Object.keys(sources).length).toBeGreaterThan(10);
    const offenders = Object.entries(sources)
      .filter(([, text]) =>
        /innerHTML|outerHTML|insertAdjacentHTML|document\.write|createContextualFragment/.test(String(text)),
      )
      .map(([file]) => file);
    expect(offenders).toEqual([]);
  });
});

describe('saved view flags', () => {
  it('keeps flags that were saved as 0', async () => {
    localStorage.setItem('vornish.eventsOpen', '0');
    localStorage.setItem('vornish.sidebarOpen', '0');
    await start();
    expect(localStorage.getItem('vornish.eventsOpen')).toBe('0');
    expect(localStorage.getItem('vornish.sidebarOpen')).toBe('0');
  });
});
