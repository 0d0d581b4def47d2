// @vitest-environment node
import { describe, expect, it } from 'vitest';
import type { WorkspaceView } from '../../src/client/types';
import { badgeText, paneCounter, updateLook, updateVerdict } from '../../src/topbar/rules';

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
    expect([
      updateLook(info(true, '0.2.0'), true),
      updateLook(info(false, '0.1.3'), true),
      updateLook(null, false),
    ]).toEqual(['offering', 'open', 'plain']);
    expect([
      updateVerdict(info(true, '0.2.0')),
      updateVerdict(info(false, '0.1.3')),
      updateVerdict(info(false, '')),
      updateVerdict(null),
    ]).toEqual(['download', 'latest', 'unknown', 'unknown']);
  });
});
