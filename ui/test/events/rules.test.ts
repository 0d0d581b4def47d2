// @vitest-environment node
import { describe, expect, it } from 'vitest';
import type { EventRecord } from '../../src/client/types';
import { ageText, filterEvents, kindLook, recordTitle } from '../../src/events/rules';
import { tokens } from '../../src/theme';

const NOW = 1_700_000_000_000;
const ago = (s: number) => NOW - s * 1000;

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
    ({
      id,
      kind,
      read,
      agent_label,
      surface_id: 's',
      workspace_id: 'w',
      workspace_name: 'proj',
      ts: NOW,
    }) as EventRecord;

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
