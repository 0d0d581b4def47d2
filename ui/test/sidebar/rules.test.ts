// @vitest-environment node
import { describe, expect, it } from 'vitest';
import type { Group, SurfaceState, WorkspaceView } from '../../src/client/types';
import {
  aggregatedState,
  buildSections,
  dragBegins,
  railOrder,
  renameResult,
  reorderRequests,
  sidebarUptimeText,
} from '../../src/sidebar/rules';

const ws = (id: string, over: Partial<WorkspaceView> = {}): WorkspaceView => ({
  id,
  name: id,
  group_id: null,
  order: 0,
  unread: false,
  pinned: false,
  layout: null,
  zoomed: null,
  surfaces: {},
  ...over,
});

const withSurfaces = (list: Array<[boolean, string]>): WorkspaceView =>
  ws('w', {
    surfaces: Object.fromEntries(
      list.map(([running, state], i) => [
        `s_${i}`,
        { spec: { cwd: '/', agent_label: null }, running, state: state as SurfaceState },
      ]),
    ),
  });

describe('aggregatedState', () => {
  it.each([
    ['no surfaces', [], 'stopped'],
    ['all stopped', [[false, 'error']], 'stopped'],
    [
      'a stopped error does not count',
      [
        [true, 'done'],
        [false, 'error'],
      ],
      'done',
    ],
    [
      'wait beats work',
      [
        [true, 'work'],
        [true, 'wait'],
      ],
      'wait',
    ],
    [
      'error beats everything',
      [
        [true, 'idle'],
        [true, 'wait'],
        [true, 'error'],
      ],
      'error',
    ],
    [
      'unknown states give idle',
      [
        [true, 'busy'],
        [true, ''],
      ],
      'idle',
    ],
  ] as Array<[string, Array<[boolean, string]>, string]>)('%s', (_, list, want) => {
    expect(aggregatedState(withSurfaces(list))).toBe(want);
  });
});

describe('sidebarUptimeText', () => {
  it.each([
    [0, '0s'],
    [59, '59s'],
    [61, '1m'],
    [3599, '59m'],
    [3700, '1h 1m'],
    [86_399, '23h 59m'],
    [86_400, '1d 0h'],
    [90_000, '1d 1h'],
    [-30, '0s'],
  ])('%i s gives %s', (s, want) => {
    const now = 1_700_000_000_000;
    expect(sidebarUptimeText(now - s * 1000 - 999, now)).toBe(s < 0 ? '0s' : want);
  });
});

describe('buildSections', () => {
  const groups: Group[] = [
    { id: 'g_2', name: 'second', color: '#f00', order: 5 },
    { id: 'g_1', name: 'first', color: '#0f0', order: 1 },
    { id: 'g_3', name: 'empty', color: '#00f', order: 5 },
  ];

  it('puts pinned rows in favourites whatever their group, sorts stably by order, hides orphans', () => {
    const list = [
      ws('a', { group_id: 'g_1', order: 2 }),
      ws('b', { group_id: 'g_1', order: 1 }),
      ws('c', { group_id: 'g_1', order: 1 }),
      ws('p', { group_id: 'g_2', pinned: true, order: 9 }),
      ws('q', { pinned: true, order: 0 }),
      ws('u', { order: 3 }),
      ws('v', { group_id: undefined, order: 3 }),
      ws('orphan', { group_id: 'g_gone' }),
      ws('pinned-orphan', { group_id: 'g_gone', pinned: true, order: 10 }),
    ];
    const s = buildSections(groups, list);
    expect(s.fav.map((w) => w.id)).toEqual(['q', 'p', 'pinned-orphan']);
    // Groups by order; equal orders keep the list's order.
    expect(s.groups.map((g) => [g.key, g.rows.map((w) => w.id)])).toEqual([
      ['g:g_1', ['b', 'c', 'a']],
      ['g:g_2', []],
      ['g:g_3', []],
    ]);
    expect(s.ungrouped.map((w) => w.id)).toEqual(['u', 'v']);
    expect(railOrder(s).map((w) => w.id)).toEqual(['q', 'p', 'pinned-orphan', 'b', 'c', 'a', 'u', 'v']);
  });

  it('does not look group ids up through the prototype chain', () => {
    const s = buildSections([], [ws('x', { group_id: 'constructor' }), ws('y', { group_id: '__proto__' })]);
    expect(railOrder(s)).toEqual([]);
  });
});

describe('reorderRequests', () => {
  const section = (orders: number[]) => orders.map((o, i) => ws('ABCD'[i], { order: o }));

  it.each([
    [
      'A to the gap between C and D',
      [0, 1, 2, 3],
      'A',
      3,
      [
        ['B', 0],
        ['C', 1],
        ['A', 2],
      ],
    ],
    [
      'D to the gap between A and B',
      [0, 1, 2, 3],
      'D',
      1,
      [
        ['D', 1],
        ['B', 2],
        ['C', 3],
      ],
    ],
    ['B onto its own upper half', [0, 1, 2, 3], 'B', 1, []],
    ['B onto its own lower half', [0, 1, 2, 3], 'B', 2, []],
    [
      'A below the last row',
      [0, 1, 2, 3],
      'A',
      4,
      [
        ['B', 0],
        ['C', 1],
        ['D', 2],
        ['A', 3],
      ],
    ],
    [
      'in place with gapped orders renumbers all',
      [3, 7, 9],
      'B',
      1,
      [
        ['A', 0],
        ['B', 1],
        ['C', 2],
      ],
    ],
    [
      'a gap past the end stays at the end',
      [0, 1, 2],
      'A',
      9,
      [
        ['B', 0],
        ['C', 1],
        ['A', 2],
      ],
    ],
  ] as Array<[string, number[], string, number, Array<[string, number]>]>)('%s', (_, orders, id, gap, want) => {
    expect(reorderRequests(section(orders), id, gap).map((r) => [r.id, r.order])).toEqual(want);
  });
});

describe('drag threshold and rename', () => {
  it('starts a drag at 5 px of horizontal plus vertical movement', () => {
    expect(dragBegins(2, 2)).toBe(false);
    expect(dragBegins(3, -2)).toBe(true);
    expect(dragBegins(0, -5)).toBe(true);
  });

  it.each([
    ['  new name  ', 'old', 'new name'],
    ['   ', 'old', null],
    ['old', 'old', null],
    ['foo', 'foo ', 'foo'],
  ])('renaming %j from %j sends %j', (text, name, want) => {
    expect(renameResult(text, ws('w', { name }))).toBe(want);
  });

  it('sends nothing for a workspace that has gone', () => {
    expect(renameResult('x', undefined)).toBeNull();
  });
});
