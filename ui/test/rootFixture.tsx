// The real root against the in-process host, for the tests of what it draws
// around the canvas (sidebar, top bar, dialogs, settings, event centre): two
// workspaces to start with, the second with a running and a stopped surface,
// and the helpers that act on the page. A test file calls useRootFixture()
// once; a test may change `answers` before start().
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, expect, vi } from 'vitest';
import { AppRoot } from '../src/app/AppRoot';
import type { EventRecord, StatusReply, WorkspaceView } from '../src/client/types';
import { setPaneHost } from '../src/terminal/TerminalPane';
import { FakeHost, settle } from './fakeHost';
import { TestPaneHost } from './paneHost';

export let host: FakeHost;
export let root: HTMLElement;
/** What the host answers to status and event_log. */
export const answers: { status: StatusReply; events: EventRecord[] } = {
  status: { groups: [], workspaces: [] },
  events: [],
};

export const ws = (
  id: string,
  order: number,
  running: boolean[],
  extra: Partial<WorkspaceView> = {},
): WorkspaceView => ({
  id,
  name: id,
  group_id: null,
  order,
  unread: false,
  pinned: false,
  layout: null,
  zoomed: null,
  surfaces: Object.fromEntries(
    running.map((r, i) => [`${id}_s${i}`, { spec: { cwd: '/', agent_label: null }, running: r, state: 'idle' }]),
  ),
  ...extra,
});

export const rec = (id: number, surface: string, extra: Partial<EventRecord> = {}): EventRecord => ({
  id,
  surface_id: surface,
  workspace_id: 'w_a',
  workspace_name: 'api',
  kind: 'done',
  ts: Date.now(),
  read: false,
  ...extra,
});

export function useRootFixture(): void {
  beforeEach(() => {
    localStorage.clear();
    host = new FakeHost().install();
    setPaneHost(new TestPaneHost());
    answers.status = { groups: [], workspaces: [ws('w_a', 0, []), ws('w_b', 1, [true, false])] };
    answers.events = [];
    host
      .on('status', () => structuredClone(answers.status))
      .on('event_log', () => ({ events: structuredClone(answers.events), unread: 0 }))
      .on('health', () => ({ version: '0.1.3', build: '', pid: 7, started_at_ms: Date.now() - 61_000 }))
      .on('get_config', () => ({
        default_shell: '/bin/zsh',
        font_family: 'Menlo',
        font_size: 13,
        theme: 'dark',
        accent: 'blue',
      }))
      .on('check_update', () => ({ current: '0.1.3', latest: '', has_update: false, url: '' }))
      .on('which_agents', () => ({ available: ['claude'] }))
      .on('list_fonts', () => ['Arial', 'DejaVu Sans Mono'])
      .on('open', () => ({ workspace_id: 'w_new' }))
      .on('apply_preset', () => ({ surface_ids: [] }));
    root = document.createElement('div');
    document.body.appendChild(root);
  });

  afterEach(async () => {
    await act(() => render(null, root));
    root.remove();
    vi.useRealTimers();
  });
}

export async function start(): Promise<void> {
  await act(() => render(<AppRoot />, root));
  await act(() => settle());
}

export const $ = <T extends Element = HTMLElement>(sel: string) => root.querySelector(sel) as T | null;
export const click = async (el: Element | null | undefined) => {
  expect(el).not.toBeNull();
  await act(async () => {
    (el as HTMLElement).click();
    await settle();
  });
};
export const key = async (el: Element | null | undefined, k: string) => {
  await act(async () => {
    el!.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true }));
    await settle();
  });
};
export const type = async (el: HTMLInputElement, text: string) => {
  await act(() => {
    el.value = text;
    el.dispatchEvent(new Event('input', { bubbles: true }));
  });
};
export const byText = (text: string, sel = 'button') =>
  [...root.querySelectorAll(sel)].find((b) => b.textContent === text) as HTMLElement | undefined;
export const metaCalls = () => host.calls('set_workspace_meta').map((c) => c.args);
