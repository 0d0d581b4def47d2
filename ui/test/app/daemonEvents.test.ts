// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { applyDaemonEvent, type DaemonCopy, daemonEventEffects, type EventEffect } from '../../src/app/daemonEvents';
import type { ConfigView, DaemonEvent, EventRecord, WorkspaceView } from '../../src/client/types';

const rec = (id: number, surface = 's_2', read = false): EventRecord => ({
  id,
  surface_id: surface,
  workspace_id: surface === 's_1' ? 'w_a' : 'w_b',
  workspace_name: surface === 's_1' ? 'api' : 'web',
  kind: 'done',
  ts: id,
  read,
});
const ws = (id: string, surface: string): WorkspaceView => ({
  id,
  name: id,
  order: 0,
  unread: false,
  pinned: false,
  layout: null,
  zoomed: null,
  surfaces: { [surface]: { spec: { cwd: '/', agent_label: null }, running: true, state: 'idle' } },
});
const workspaces = [ws('w_a', 's_1'), ws('w_b', 's_2')];
const config: ConfigView = { default_shell: '', font_family: 'Menlo', font_size: 14, theme: 'light', accent: 'teal' };
const copy = (): DaemonCopy => ({
  events: [rec(2), rec(1, 's_1', true)],
  states: new Map([['s_1', 'idle']]),
  config: null,
});

const reload: EventEffect = { effect: 'reload_status' };
const notify = (r: EventRecord): EventEffect => ({ effect: 'notify', record: r });

// Payloads the daemon never sends (an old or a broken back end) stand as `unknown`.
const payload = (evt: string, data?: unknown) =>
  (data === undefined ? { evt } : { evt, data }) as unknown as DaemonEvent;

describe('a daemon event on the page copy, with w_a active', () => {
  it.each<[string, DaemonEvent, Partial<DaemonCopy> | 'unchanged', EventEffect[]]>([
    [
      'a record from a background workspace goes first, marks it unread and notifies',
      payload('event', { record: rec(3) }),
      { events: [rec(3), rec(2), rec(1, 's_1', true)] },
      [{ effect: 'mark_unread', workspaceId: 'w_b' }, notify(rec(3))],
    ],
    [
      'a record from the active workspace only notifies',
      payload('event', { record: rec(4, 's_1') }),
      { events: [rec(4, 's_1'), rec(2), rec(1, 's_1', true)] },
      [notify(rec(4, 's_1'))],
    ],
    [
      'a record already listed replaces it in place',
      payload('event', { record: rec(2, 's_2', true) }),
      { events: [rec(2, 's_2', true), rec(1, 's_1', true)] },
      [{ effect: 'mark_unread', workspaceId: 'w_b' }, notify(rec(2, 's_2', true))],
    ],
    ['an event without a record does nothing', payload('event', {}), 'unchanged', []],
    [
      'records read are marked',
      payload('events_read', { ids: [2, 9] }),
      { events: [rec(2, 's_2', true), rec(1, 's_1', true)] },
      [],
    ],
    ['records already read leave the list as it was', payload('events_read', { ids: [1] }), 'unchanged', []],
    ['ids that are not a list mark nothing', payload('events_read', { ids: 2 }), 'unchanged', []],
    ['clearing empties the list', payload('events_cleared'), { events: [] }, []],
    [
      'a state is kept and status reloaded',
      payload('state', { surface_id: 's_2', state: 'work' }),
      {
        states: new Map([
          ['s_1', 'idle'],
          ['s_2', 'work'],
        ]),
      },
      [reload],
    ],
    ['a state without a surface only reloads status', payload('state', { state: 'work' }), 'unchanged', [reload]],
    [
      'new settings are kept and their theme applied',
      payload('config_changed', { config }),
      { config },
      [{ effect: 'apply_theme', config }],
    ],
    ['settings without a record do nothing', payload('config_changed', {}), 'unchanged', []],
    ...[
      'exit',
      'surface_created',
      'surface_closed',
      'layout_changed',
      'workspace_changed',
      'workspace_closed',
      'groups_changed',
      'surface_restarted',
      'a_later_event',
    ].map((evt): [string, DaemonEvent, 'unchanged', EventEffect[]] => [
      `${evt} only reloads status`,
      payload(evt, {}),
      'unchanged',
      [reload],
    ]),
  ])('%s', (_what, event, change, effects) => {
    const before = copy();
    const after = applyDaemonEvent(before, event);
    if (change === 'unchanged') expect(after).toBe(before);
    else expect(after).toEqual({ ...copy(), ...change });
    expect(before).toEqual(copy()); // the old copy is left as it was
    expect(daemonEventEffects(event, workspaces, 'w_a')).toEqual(effects);
  });
});
