// @vitest-environment node
import { describe, expect, it } from 'vitest';
import {
  activeAfterClose,
  countUnread,
  eventLabel,
  focusedPane,
  insertEvent,
  isSearchShortcut,
  layoutSurfaceIds,
  markEventsRead,
  mergeEvents,
  unreadTargetFor,
} from '../../src/app/state';
import type { EventRecord, LayoutNode, WorkspaceView } from '../../src/client/types';

const rec = (id: number, over: Partial<EventRecord> = {}): EventRecord => ({
  id,
  surface_id: 's_1',
  workspace_id: 'w_1',
  workspace_name: 'api',
  agent_label: 'claude',
  kind: 'done',
  ts: id,
  read: false,
  ...over,
});

const ws = (id: string, surfaces: string[], order = 0): WorkspaceView => ({
  id,
  name: id,
  order,
  unread: false,
  pinned: false,
  layout: null,
  zoomed: null,
  surfaces: Object.fromEntries(
    surfaces.map((s) => [s, { spec: { cwd: '/', agent_label: null }, running: true, state: 'idle' }]),
  ),
});

describe('event list', () => {
  it('puts a new record first and pushes the oldest out past 1000', () => {
    let list: EventRecord[] = [];
    for (let i = 1; i <= 1000; i++) list = insertEvent(list, rec(i));
    list = insertEvent(list, rec(1001));
    expect(list).toHaveLength(1000);
    expect(list[0].id).toBe(1001);
    expect(list[999].id).toBe(2);
  });

  it('replaces a record whose id is already listed instead of adding it twice', () => {
    const list = [rec(3), rec(2), rec(1)];
    const next = insertEvent(list, rec(2, { read: true }));
    expect(next.map((r) => r.id)).toEqual([3, 2, 1]);
    expect(next[1].read).toBe(true);
    expect(countUnread(next)).toBe(2);
  });

  it('merges the log: reply wins, extras stay, one per id, highest id first', () => {
    const current = [rec(5), rec(4), rec(4), rec(2)];
    const reply = [rec(4, { read: true }), rec(3), rec(1)];
    const merged = mergeEvents(current, reply);
    expect(merged.map((r) => r.id)).toEqual([5, 4, 3, 2, 1]);
    expect(merged[1].read).toBe(true);
  });

  it('marks listed ids read and leaves the list alone for unknown ids', () => {
    const list = [rec(2), rec(1)];
    expect(markEventsRead(list, [9])).toBe(list);
    const next = markEventsRead(list, [1, 9]);
    expect(next.map((r) => r.read)).toEqual([false, true]);
    expect(next[0]).toBe(list[0]);
  });

  it.each([
    ['a label', { agent_label: 'codex' }, 'codex'],
    ['null', { agent_label: null }, 'shell'],
    ['no key at all', { agent_label: undefined }, 'shell'],
  ])('labels a record with %s', (_name, over, label) => {
    const r = rec(1, over);
    if (over.agent_label === undefined) delete r.agent_label;
    expect(eventLabel(r)).toBe(label);
  });
});

describe('unread marks', () => {
  const list = [ws('w_a', ['s_1']), ws('w_b', ['s_2'])];
  it.each([
    ['a background workspace', 'w_a', 's_2', 'w_b'],
    ['the active workspace', 'w_b', 's_2', null],
    ['a surface in no workspace', 'w_a', 's_9', null],
    ['no active workspace', null, 's_1', 'w_a'],
    ['a prototype key as surface id', 'w_a', 'constructor', null],
  ])('a record of %s', (_name, active, surface, target) => {
    expect(unreadTargetFor(list, active, rec(1, { surface_id: surface }))).toBe(target);
  });
});

describe('active workspace after a close', () => {
  const list = [ws('w_a', [], 2), ws('w_b', [], 0), ws('w_c', [], 1)];
  it.each([
    ['the active one goes: first other listed', 'w_a', 'w_a', 'w_b'],
    ['a background one goes: no change', 'w_c', 'w_a', 'w_c'],
    ['the only one goes: none', 'w_a', 'w_a', null, [ws('w_a', [])]],
  ])('%s', (_name, active, target, expected, workspaces = list) => {
    expect(activeAfterClose(workspaces, active, target)).toBe(expected);
  });
});

describe('panes and keys', () => {
  const layout: LayoutNode = {
    split: {
      orient: 'h',
      ratios: [0.5, 0.5],
      children: [
        { leaf: { surface_id: 's_1' } },
        {
          split: {
            orient: 'v',
            ratios: [0.5, 0.5],
            children: [{ leaf: { surface_id: 's_2' } }, { leaf: { surface_id: 's_3' } }],
          },
        },
      ],
    },
  };

  it('lists the leaves depth first, and none for no layout', () => {
    expect(layoutSurfaceIds(layout)).toEqual(['s_1', 's_2', 's_3']);
    expect(layoutSurfaceIds(null)).toEqual([]);
  });

  it.each([
    ['s_2', 's_2'],
    ['s_9', 's_1'],
    [null, 's_1'],
  ])('focused pane for chosen %j is %j', (chosen, focused) => {
    expect(focusedPane(['s_1', 's_2', 's_3'], chosen)).toBe(focused);
  });

  it.each([
    [{ key: 'f', ctrlKey: true, metaKey: false }, 'w', 's', true],
    [{ key: 'F', ctrlKey: true, metaKey: false }, 'w', 's', true],
    [{ key: 'f', ctrlKey: false, metaKey: true }, 'w', 's', true],
    [{ key: 'f', ctrlKey: false, metaKey: false }, 'w', 's', false],
    [{ key: 'g', ctrlKey: true, metaKey: false }, 'w', 's', false],
    [{ key: 'f', ctrlKey: true, metaKey: false }, null, 's', false],
    [{ key: 'f', ctrlKey: true, metaKey: false }, 'w', null, false],
  ])('search shortcut %j active %j focused %j: %j', (e, active, focused, expected) => {
    expect(isSearchShortcut(e, active, focused)).toBe(expected);
  });
});
