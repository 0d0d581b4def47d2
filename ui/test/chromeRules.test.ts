import { describe, expect, it } from 'vitest';
import type { EventRecord, WorkspaceView } from '../src/client/types';
import { activeTerminalsWarning, buildSlots, customChoice, slotOptions } from '../src/dialogs/slots';
import { presetSlotCount as slotCount } from '../src/workspace/presets';
import { ageText, filterEvents, kindLook, recordTitle } from '../src/events/rules';
import { familyStack, fontRows, healthLine, uptimeText } from '../src/settings/rules';
import { badgeText, paneCounter, updateLook, updateVerdict } from '../src/topbar/rules';
import { tokens } from '../src/theme';

const NOW = 1_700_000_000_000;
const ago = (s: number) => NOW - s * 1000;

describe('top bar', () => {
  it.each([
    [0, null],
    [-1, null],
    [7, '7'],
    [99, '99'],
    [100, '99+'],
    [5000, '99+'],
  ])('unread %i shows %j', (n, want) => expect(badgeText(n)).toBe(want));

  const leaf = (id: string) => ({ leaf: { surface_id: id } });
  const wsWith = (layout: WorkspaceView['layout']) => ({ layout }) as WorkspaceView;
  it.each([
    [null, 'no layout'],
    [leaf('a'), '1 pane'],
    [{ split: { orient: 'h', ratios: [], children: ['a', 'b', 'c', 'd', 'e', 'f'].map(leaf) } }, '6 panes'],
    [{ split: { orient: 'h', ratios: [], children: [] } }, '0 panes'],
  ] as Array<[WorkspaceView['layout'], string]>)('pane counter of %j', (layout, want) => {
    expect(paneCounter(wsWith(layout))).toBe(want);
  });

  it('only has_update offers an update; an empty latest is an unknown server', () => {
    const info = (has_update: boolean, latest: string) => ({ current: '0.1.3', latest, has_update, url: 'https://x' });
    expect([updateLook(info(true, '0.2.0'), true), updateLook(info(false, '0.1.3'), true), updateLook(null, false)]).toEqual([
      'offering',
      'open',
      'plain',
    ]);
    expect([updateVerdict(info(true, '0.2.0')), updateVerdict(info(false, '0.1.3')), updateVerdict(info(false, '')), updateVerdict(null)]).toEqual([
      'download',
      'latest',
      'unknown',
      'unknown',
    ]);
  });
});

describe('new-workspace slots', () => {
  it('offers shell, the installed agents in reply order, then custom', () => {
    expect(slotOptions([])).toEqual(['shell', 'custom…']);
    expect(slotOptions(['gemini', 'claude'])).toEqual(['shell', 'gemini', 'claude', 'custom\u2026']);
    expect(customChoice).toHaveLength(7);
  });

  it('reads slot counts from the preset table, 1 for an unknown id', () => {
    expect([slotCount('2x2'), slotCount('2x4'), slotCount('2+1'), slotCount('nope')]).toEqual([4, 8, 3, 1]);
  });

  it('builds one slot per position from choices and command lines', () => {
    const choices = ['claude', customChoice, customChoice, undefined, customChoice, 'shell'];
    const lines = [undefined, '  npm   run\tdev  ', '   ', undefined, "echo 'a b' $HOME"];
    expect(buildSlots(choices, lines, 6)).toEqual([
      { command: 'claude', args: [] },
      { command: 'npm', args: ['run', 'dev'] },
      { command: null, args: [] },
      { command: null, args: [] },
      { command: 'echo', args: ["'a", "b'", '$HOME'] },
      { command: null, args: [] },
    ]);
    // Positions past the count are kept by the caller but not sent.
    expect(buildSlots(['shell', 'shell', 'shell', 'shell', 'shell', 'claude'], [], 4)).toHaveLength(4);
    expect(buildSlots([], [], 2)).toEqual([
      { command: null, args: [] },
      { command: null, args: [] },
    ]);
  });

  it.each([
    [0, null],
    [1, '1 active terminal will be terminated.'],
    [2, '2 active terminals will be terminated.'],
  ])('delete warning for %i running', (n, want) => expect(activeTerminalsWarning(n)).toBe(want));
});

describe('settings', () => {
  it('lists built-ins first, drops later spellings of a name, and tags built-ins', () => {
    const rows = fontRows(['Arial', 'menlo', 'DejaVu Sans Mono', 'arial', 'Noto Mono'], '');
    expect(rows.map((r) => r.name)).toEqual([
      'JetBrains Mono',
      'Menlo',
      'Monaco',
      'SF Mono',
      'Fira Code',
      'Cascadia Code',
      'Arial',
      'DejaVu Sans Mono',
      'Noto Mono',
    ]);
    expect(rows.filter((r) => r.builtin).map((r) => r.name)).toHaveLength(6);
    expect(rows.find((r) => r.name === 'Menlo')?.builtin).toBe(true);
  });

  it.each([
    ['   ', 9],
    ['  MONO ', 4],
    ['zzz', 0],
  ])('query %j leaves %i rows', (q, n) => {
    expect(fontRows(['Arial', 'DejaVu Sans Mono', 'Noto Mono'], q)).toHaveLength(n);
  });

  it.each([
    [-5, '0s'],
    [59, '59s'],
    [60, '1m'],
    [3599, '59m'],
    [3600, '1h 0m'],
    [90_060, '25h 1m'],
  ])('uptime at %i s reads %s', (s, want) => expect(uptimeText(ago(s), NOW)).toBe(want));

  it('puts the build between version and pid only when there is one', () => {
    expect(healthLine({ version: '0.1.3', build: '', pid: 42, started_at_ms: 0 })).toBe('version 0.1.3 · pid 42');
    expect(healthLine({ version: '0.1.3', build: 'abc', pid: 42, started_at_ms: 0 })).toBe('version 0.1.3 · abc · pid 42');
  });

  it('escapes quotes and backslashes of a family inside its font stack', () => {
    expect(familyStack("Bob's \\Mono", 'monospace')).toBe("'Bob\\'s \\\\Mono', monospace");
  });
});

describe('event centre', () => {
  it.each([
    [-10, '0s'],
    [59, '59s'],
    [60, '1m'],
    [3599, '59m'],
    [3600, '1h'],
    [86_399, '23h'],
    [86_400, '1d'],
  ])('age at %i s reads %s', (s, want) => expect(ageText(ago(s), NOW)).toBe(want));

  const rec = (id: number, kind: string, read: boolean, agent_label?: string | null): EventRecord =>
    ({ id, kind, read, agent_label, surface_id: 's', workspace_id: 'w', workspace_name: 'proj', ts: NOW }) as EventRecord;

  it('filters keep the order; errors are kind error only', () => {
    const list = [rec(5, 'exit', false), rec(4, 'error', true), rec(3, 'done', false), rec(2, 'error', false)];
    expect(filterEvents(list, 'all').map((r) => r.id)).toEqual([5, 4, 3, 2]);
    expect(filterEvents(list, 'unread').map((r) => r.id)).toEqual([5, 3, 2]);
    expect(filterEvents(list, 'errors').map((r) => r.id)).toEqual([4, 2]);
    expect(filterEvents([rec(1, 'exit', false)], 'errors')).toEqual([]);
  });

  it('titles a record without agent label as shell, and draws unknown kinds muted without icon', () => {
    expect(recordTitle(rec(1, 'done', false))).toBe('proj · shell');
    expect(recordTitle(rec(1, 'done', false, null))).toBe('proj · shell');
    expect(recordTitle(rec(1, 'done', false, 'claude'))).toBe('proj · claude');
    expect(kindLook('wait')).toEqual({ icon: 'hourglass', color: tokens.stWait });
    expect(kindLook('toString')).toEqual({ icon: null, color: tokens.textMuted });
  });
});
