// The sidebar, top bar, dialogs, settings and event centre inside the real
// root, against the in-process host.
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { AppRoot } from '../src/app/AppRoot';
import type { EventRecord, StatusReply, WorkspaceView } from '../src/client/types';
import { setPaneHost } from '../src/terminal/TerminalPane';
import { deferred, FakeHost, HostError, settle } from './fakeHost';
import { TestPaneHost } from './paneHost';

let host: FakeHost;
let root: HTMLElement;
let statusReply: StatusReply;
let events: EventRecord[];

const ws = (id: string, order: number, running: boolean[], extra: Partial<WorkspaceView> = {}): WorkspaceView => ({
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

const rec = (id: number, surface: string, extra: Partial<EventRecord> = {}): EventRecord => ({
  id,
  surface_id: surface,
  workspace_id: 'w_a',
  workspace_name: 'api',
  kind: 'done',
  ts: Date.now(),
  read: false,
  ...extra,
});

beforeEach(() => {
  localStorage.clear();
  host = new FakeHost().install();
  setPaneHost(new TestPaneHost());
  statusReply = { groups: [], workspaces: [ws('w_a', 0, []), ws('w_b', 1, [true, false])] };
  events = [];
  host
    .on('status', () => structuredClone(statusReply))
    .on('event_log', () => ({ events: structuredClone(events), unread: 0 }))
    .on('health', () => ({ version: '0.1.3', build: '', pid: 7, started_at_ms: Date.now() - 61_000 }))
    .on('get_config', () => ({ default_shell: '/bin/zsh', font_family: 'Menlo', font_size: 13, theme: 'dark', accent: 'blue' }))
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

async function start(): Promise<void> {
  await act(() => render(<AppRoot />, root));
  await act(() => settle());
}

const $ = <T extends Element = HTMLElement>(sel: string) => root.querySelector(sel) as T | null;
const click = async (el: Element | null | undefined) => {
  expect(el).not.toBeNull();
  await act(async () => {
    (el as HTMLElement).click();
    await settle();
  });
};
const key = async (el: Element | null | undefined, k: string) => {
  await act(async () => {
    el!.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true }));
    await settle();
  });
};
const type = async (el: HTMLInputElement, text: string) => {
  await act(() => {
    el.value = text;
    el.dispatchEvent(new Event('input', { bubbles: true }));
  });
};
const byText = (text: string, sel = 'button') =>
  [...root.querySelectorAll(sel)].find((b) => b.textContent === text) as HTMLElement | undefined;
const metaCalls = () => host.calls('set_workspace_meta').map((c) => c.args);

describe('sidebar rename', () => {
  const openEditor = async (id: string) => {
    const name = $(`[data-ws-id="${id}"] [data-ws-name]`)!;
    await act(() => {
      name.dispatchEvent(new MouseEvent('dblclick', { bubbles: true }));
    });
    return $<HTMLInputElement>('[data-ws-rename]')!;
  };

  it('sends the trimmed name once for Enter, nothing for Escape, and commits on blur', async () => {
    await start();
    let editor = await openEditor('w_a');
    expect(document.activeElement).toBe(editor);
    await type(editor, '  renamed  ');
    await key(editor, 'Enter');
    await act(() => {
      editor.dispatchEvent(new FocusEvent('blur'));
    });
    expect($('[data-ws-rename]')).toBeNull();

    editor = await openEditor('w_a');
    await type(editor, 'dropped');
    await key(editor, 'Escape');

    editor = await openEditor('w_b');
    await type(editor, 'by blur');
    await act(() => {
      editor.dispatchEvent(new FocusEvent('blur'));
    });

    expect(metaCalls().filter((a) => a.name !== null).map((a) => [a.workspaceId, a.name])).toEqual([
      ['w_a', 'renamed'],
      ['w_b', 'by blur'],
    ]);
  });

  it('keeps keys inside the editor from reaching the window shortcut', async () => {
    await start();
    const editor = await openEditor('w_a');
    const seen = vi.fn();
    window.addEventListener('keydown', seen);
    await act(() => {
      editor.dispatchEvent(new KeyboardEvent('keydown', { key: 'f', ctrlKey: true, bubbles: true }));
    });
    window.removeEventListener('keydown', seen);
    expect(seen).not.toHaveBeenCalled();
  });
});

describe('sidebar rows', () => {
  it('pins from the star without selecting, and shows the delete dialog from the trash can', async () => {
    await start();
    const row = $('[data-ws-id="w_b"]')!;
    await act(() => {
      row.dispatchEvent(new MouseEvent('mouseover', { bubbles: true }));
    });
    await act(() => {
      row.dispatchEvent(new MouseEvent('mouseenter'));
    });
    await click($('[data-ws-id="w_b"] [data-ws-star]'));
    expect(metaCalls()).toEqual([{ workspaceId: 'w_b', name: null, groupId: null, unread: null, order: null, pinned: true }]);
    await click($('[data-ws-id="w_b"] [data-ws-trash]'));
    expect(metaCalls()).toHaveLength(1);
    expect($('[role="dialog"]')!.textContent).toContain('Delete w_b? This removes the workspace and its layout.');
    expect($('[data-warning]')!.textContent).toBe('1 active terminal will be terminated.');
  });

  it('shows the footer offline before the first health reply, then live with uptime and tooltip', async () => {
    const gate = deferred();
    host.on('health', async () => {
      await gate.promise;
      return { version: '0.1.3', build: '', pid: 7, started_at_ms: Date.now() - 3_700_000 };
    });
    await start();
    const footer = () => $('[data-sidebar-footer]')!;
    expect(footer().textContent).toBe('vornishd · offline');
    expect(footer().title).toBe('daemon offline');
    await act(async () => {
      gate.resolve(null);
      await settle();
    });
    expect(footer().textContent).toBe('vornishd · live1h 1m');
    expect(footer().title).toBe('vornishd v0.1.3 · pid 7');
  });

  it('collapses a group in full mode but still lists its rows in rail mode', async () => {
    statusReply = {
      groups: [{ id: 'g_1', name: 'Backend', color: 'url(https://example.invalid/x)', order: 0 }],
      workspaces: [ws('w_a', 0, [], { group_id: 'g_1' }), ws('w_b', 0, [])],
    };
    await start();
    const header = $('[data-group-header="g_1"]')!;
    expect(header.textContent).toBe('BACKEND');
    // A colour value that is not a colour is dropped, never used as an image.
    expect((header.children[1] as HTMLElement).style.backgroundColor).toBe('');
    await click(header);
    expect($('[data-ws-id="w_a"]')).toBeNull();
    await click(root.querySelector('button[title="Toggle Sidebar"]'));
    expect([...root.querySelectorAll('[data-rail-ws]')].map((b) => b.getAttribute('data-rail-ws'))).toEqual(['w_a', 'w_b']);
    await click(root.querySelector('button[title="Toggle Sidebar"]'));
    expect($('[data-ws-id="w_a"]')).toBeNull();
  });
});

describe('new-workspace dialog', () => {
  const openDialog = async () => {
    await click(byText('New workspaceCtrl+Shift+N'));
    return $('[role="dialog"]')!;
  };

  it('creates "." with 2x2 and four shells on an immediate Enter, and shows the new workspace', async () => {
    await start();
    await openDialog();
    const folder = $<HTMLInputElement>('[data-field="folder"]')!;
    expect(document.activeElement).toBe(folder);
    expect([folder.selectionStart, folder.selectionEnd]).toEqual([0, 1]);
    await key(folder, 'Enter');
    expect(host.calls('open').map((c) => c.args)).toEqual([{ path: '.' }]);
    expect(host.calls('apply_preset').map((c) => c.args)).toEqual([
      { workspaceId: 'w_new', presetId: '2x2', slots: Array(4).fill({ command: null, args: [] }) },
    ]);
    expect($('[role="dialog"]')).toBeNull();
    expect(host.calls('which_agents').map((c) => c.args)).toEqual([{ candidates: ['claude', 'codex', 'gemini'] }]);
  });

  it('keeps slot choices across preset changes and sends only the shown slots', async () => {
    await start();
    await openDialog();
    // The preset bar above the canvas has the same buttons; these are the dialog's.
    await click(byText('2×4', '[role="dialog"] button'));
    const sixth = $<HTMLSelectElement>('[data-slot="5"]')!;
    expect([...sixth.options].map((o) => o.value)).toEqual(['shell', 'claude', 'custom…']);
    await act(() => {
      sixth.value = 'claude';
      sixth.dispatchEvent(new Event('change', { bubbles: true }));
    });
    const first = $<HTMLSelectElement>('[data-slot="0"]')!;
    await act(() => {
      first.value = 'custom…';
      first.dispatchEvent(new Event('change', { bubbles: true }));
    });
    await type($<HTMLInputElement>('[data-custom="0"]')!, ' npm  run dev ');
    await click(byText('2×2', '[role="dialog"] button'));
    expect($('[data-slot="5"]')).toBeNull();
    await click(byText('2×4', '[role="dialog"] button'));
    expect($<HTMLSelectElement>('[data-slot="5"]')!.value).toBe('claude');
    await click(byText('2×2', '[role="dialog"] button'));
    // Enter on a drop-down keeps its own meaning.
    await key($('[data-slot="1"]'), 'Enter');
    expect(host.calls('open')).toHaveLength(0);
    await key(byText('Cancel')!, 'Enter');
    expect(host.calls('apply_preset')[0].args.slots).toEqual([
      { command: 'npm', args: ['run', 'dev'] },
      { command: null, args: [] },
      { command: null, args: [] },
      { command: null, args: [] },
    ]);
  });

  it('runs one creation at a time and shows a failure, keeping the fields', async () => {
    const gate = deferred();
    host.on('open', async () => {
      await gate.promise;
      throw new HostError('INTERNAL: daemon unreachable');
    });
    await start();
    await openDialog();
    const folder = $<HTMLInputElement>('[data-field="folder"]')!;
    await type(folder, '~/proj');
    await key(folder, 'Enter');
    expect(byText('Creating…')).toBeDefined();
    await key(folder, 'Enter');
    await click(byText('Creating…')!);
    expect(host.calls('open')).toHaveLength(1);
    await act(async () => {
      gate.resolve(null);
      await settle();
    });
    expect($('[data-error]')!.textContent).toBe('INTERNAL: daemon unreachable');
    expect(folder.value).toBe('~/proj');
    expect(host.calls('open')[0].args).toEqual({ path: '~/proj' });
    expect(byText('Create workspace')).toBeDefined();
  });
});

describe('delete dialog', () => {
  it('focuses Delete, confirms with Enter even on Cancel, and moves the active workspace on', async () => {
    await start();
    const row = $('[data-ws-id="w_a"]')!;
    await act(() => {
      row.dispatchEvent(new MouseEvent('mouseenter'));
    });
    await click($('[data-ws-id="w_a"] [data-ws-trash]'));
    expect(document.activeElement?.textContent).toBe('Delete');
    expect($('[data-warning]')).toBeNull();
    statusReply = { groups: [], workspaces: [ws('w_b', 1, [true, false])] };
    await key(byText('Cancel')!, 'Enter');
    expect(host.calls('close_workspace').map((c) => c.args)).toEqual([{ workspaceId: 'w_a' }]);
    expect($('[role="dialog"]')).toBeNull();
    expect($('[data-topbar-name]')!.textContent).toBe('w_b');
  });

  it('cancels on Escape and on a press outside the panel', async () => {
    await start();
    for (const how of ['escape', 'backdrop']) {
      const row = $('[data-ws-id="w_a"]')!;
      await act(() => {
      row.dispatchEvent(new MouseEvent('mouseenter'));
    });
      await click($('[data-ws-id="w_a"] [data-ws-trash]'));
      const panel = $('[role="dialog"]')!;
      if (how === 'escape') await key(panel, 'Escape');
      else await act(() => {
      panel.parentElement!.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
    });
      expect($('[role="dialog"]')).toBeNull();
    }
    expect(host.calls('close_workspace')).toHaveLength(0);
  });
});

describe('settings dialog', () => {
  const openSettings = async () => {
    await click(root.querySelector('button[title="Settings"]'));
    return $('[role="dialog"]')!;
  };
  const configCalls = () => host.calls('set_config').map((c) => c.args);

  it('sends each control as its own key with the other four null, and nothing is compared', async () => {
    await start();
    const panel = await openSettings();
    expect(document.activeElement).toBe(panel);
    await click($('[data-theme-button="dark"]'));
    await click(root.querySelector('button[aria-label="teal"]'));
    const shell = $<HTMLInputElement>('[data-shell-field]')!;
    await type(shell, '');
    await act(() => {
      shell.dispatchEvent(new FocusEvent('blur'));
    });
    const slider = $<HTMLInputElement>('[data-size-slider]')!;
    await type(slider, '17');
    expect($('[data-size-text]')!.textContent).toBe('Size 17');
    expect(configCalls()).toHaveLength(3);
    await act(() => {
      slider.dispatchEvent(new Event('pointerup', { bubbles: true }));
    });
    const nulls = { defaultShell: null, fontFamily: null, fontSize: null, theme: null, accent: null };
    expect(configCalls()).toEqual([
      { ...nulls, theme: 'dark' },
      { ...nulls, accent: 'teal' },
      { ...nulls, defaultShell: '' },
      { ...nulls, fontSize: 17 },
    ]);
    // A change made from the keyboard goes out when the key is released.
    await type(slider, '18');
    await act(() => {
      slider.dispatchEvent(new KeyboardEvent('keyup', { key: 'ArrowRight', bubbles: true }));
    });
    expect(configCalls().at(-1)).toEqual({ ...nulls, fontSize: 18 });
    // The shown theme follows the daemon's record only.
    expect($('[data-theme-button="dark"]')!.getAttribute('aria-pressed')).toBe('true');
  });

  it('lists fonts, closes the list on a press elsewhere in the panel, and Escape closes the dialog', async () => {
    await start();
    const panel = await openSettings();
    const search = $<HTMLInputElement>('[data-font-search]')!;
    expect(search.value).toBe('Menlo');
    await act(() => {
      search.dispatchEvent(new FocusEvent('focus'));
    });
    expect([...root.querySelectorAll('[data-font-row]')].map((r) => r.getAttribute('data-font-row'))).toEqual([
      'JetBrains Mono',
      'Menlo',
      'Monaco',
      'SF Mono',
      'Fira Code',
      'Cascadia Code',
      'Arial',
      'DejaVu Sans Mono',
    ]);
    expect($('[data-font-row="Menlo"]')!.getAttribute('aria-current')).toBe('true');
    await type(search, 'nothing-like-it');
    expect($('[data-font-list]')!.textContent).toBe('Ничего не найдено');
    await act(() => {
      $('[data-daemon-section]')!.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
    });
    expect($('[data-font-list]')).toBeNull();
    expect($('[role="dialog"]')).not.toBeNull();

    await act(() => {
      search.dispatchEvent(new FocusEvent('focus'));
    });
    await click($('[data-font-row="Arial"]'));
    expect(host.calls('set_config').map((c) => c.args.fontFamily)).toEqual(['Arial']);
    expect($('[data-font-list]')).toBeNull();

    await act(() => {
      search.dispatchEvent(new FocusEvent('focus'));
    });
    await key(search, 'Escape');
    expect($('[role="dialog"]')).toBeNull();
    expect(panel.isConnected).toBe(false);
  });

  it('restarts: shutdown, a 600 ms pause, health, then health and status again', async () => {
    await start();
    await openSettings();
    expect($('[data-daemon-facts]')!.textContent).toBe('version 0.1.3 · pid 7uptime 1m');
    await click(byText('Restart'));
    expect($('[data-restart-confirm]')!.textContent).toContain(
      'Restart the daemon? Running sessions end and respawn; panels re-attach automatically.',
    );
    vi.useFakeTimers();
    const mark = host.calls().length;
    await act(() => {
      (root.querySelector('[data-restart-go]') as HTMLElement).click();
    });
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(host.calls().slice(mark).map((c) => c.cmd)).toEqual(['shutdown_daemon']);
    expect($('[data-restart-confirm]')).toBeNull();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(600);
    });
    vi.useRealTimers();
    await act(() => settle());
    expect(host.calls().slice(mark).map((c) => c.cmd)).toEqual(['shutdown_daemon', 'health', 'health', 'status']);
  });
});

describe('event centre', () => {
  it('dims what cannot act, filters, and a row click sends focus then mark_read', async () => {
    events = [rec(3, 's_x', { kind: 'error' }), rec(2, 's_x', { kind: 'exit', read: true }), rec(1, 's_y', { read: true })];
    await start();
    const markAll = root.querySelector('[aria-label="Mark all read"]') as HTMLElement;
    expect(markAll.style.opacity).toBe('1');
    await click($('[data-filter="errors"]'));
    expect([...root.querySelectorAll('[data-event-id]')].map((r) => r.getAttribute('data-event-id'))).toEqual(['3']);
    await click($('[data-event-id="3"]'));
    expect(host.calls().filter((c) => c.cmd === 'focus' || c.cmd === 'mark_read').map((c) => [c.cmd, c.args])).toEqual([
      ['focus', { surfaceId: 's_x' }],
      ['mark_read', { target: { target: 'ids', value: [3] } }],
    ]);
    expect(root.querySelector('[data-topbar-name]')!.textContent).toBe('w_a');

    await act(async () => {
      host.emit('vornish:evt', { evt: 'events_read', data: { ids: [3] } });
      await settle();
    });
    expect(markAll.style.opacity).toBe('0.4');
    await click(markAll);
    expect(host.calls('mark_read')).toHaveLength(1);
    expect($('[data-unread-badge]')).toBeNull();

    // Hiding and showing the panel brings the filter back to All.
    await click(root.querySelector('button[title="Toggle Event Center"]'));
    await click(root.querySelector('button[title="Open activity log"]'));
    expect($('[data-filter="all"]')!.getAttribute('aria-pressed')).toBe('true');
    await click(root.querySelector('[aria-label="Clear all"]'));
    expect(host.calls('clear_events')).toHaveLength(1);
    await act(async () => {
      host.emit('vornish:evt', { evt: 'events_cleared' });
      await settle();
    });
    expect($('[data-event-list]')!.textContent).toBe('No events yet.');
  });
});

describe('top bar', () => {
  it('shows the badge, the pane counter and the update popover; the outside layer only closes it', async () => {
    host.on('check_update', () => ({ current: '0.1.3', latest: '0.2.0', has_update: true, url: 'https://example.invalid/dl' }));
    events = Array.from({ length: 120 }, (_, i) => rec(i + 1, 's_x'));
    await start();
    expect($('[data-unread-badge]')!.textContent).toBe('99+');
    expect($('[data-topbar-panes]')!.textContent).toBe('no layout');
    const button = $('[data-update-button]')!;
    expect(button.title).toBe('Доступна версия 0.2.0');
    expect(button.style.animation).toContain('vornishPulse');
    await click(button);
    expect($('[data-update-popover]')!.textContent).toContain('Установлено0.1.3На сервере0.2.0');
    await click($('[data-update-layer]'));
    expect($('[data-update-popover]')).toBeNull();
    await click(button);
    await click(byText(' Скачать 0.2.0'));
    expect(host.calls('open_external').map((c) => c.args)).toEqual([{ url: 'https://example.invalid/dl' }]);
    expect($('[data-update-popover]')).toBeNull();
  });
});

describe('window keys', () => {
  it('opens the new-workspace dialog with Ctrl+Shift+N, and not from inside another dialog', async () => {
    await start();
    const press = async (target: EventTarget) =>
      act(() => {
        target.dispatchEvent(new KeyboardEvent('keydown', { key: 'N', code: 'KeyN', ctrlKey: true, shiftKey: true, bubbles: true, cancelable: true }));
      });
    await click(root.querySelector('button[title="Settings"]'));
    await press($('[role="dialog"]')!);
    expect(root.querySelectorAll('[role="dialog"]')).toHaveLength(1);
    await key($('[role="dialog"]'), 'Escape');
    await press(window);
    await act(() => settle());
    expect($('[role="dialog"]')!.getAttribute('aria-label')).toBe('New workspace');
  });
});
