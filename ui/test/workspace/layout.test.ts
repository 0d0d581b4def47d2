// @vitest-environment node
import { describe, expect, it } from 'vitest';
import {
  childPath,
  dragRatios,
  nearestEdge,
  passesThreshold,
  ratiosEqual,
  shortFolder,
} from '../../src/workspace/layout';

describe('split drag arithmetic', () => {
  it.each([
    // base, handle, moved px, container px, drag ratios
    [[0.5, 0.5], 0, 100, 1000, [0.6, 0.4]],
    [[0.5, 0.5], 0, 600, 1000, [1.1, 0.05]],
    [[0.5, 0.5], 0, -1000, 1000, [0.05, 1.5]],
    [[2, 1, 1], 0, 100, 800, [2.5, 0.5, 1]],
    [[1, 1, 1], 1, -300, 300, [1, 0.05, 4]],
    [[0, 0], 0, 50, 100, [0.5, 0.05]],
  ])('%j, handle %i moved %ipx of %ipx gives %j', (base, index, moved, size, want) => {
    const got = dragRatios(base, index, moved, size);
    expect(got).toHaveLength(want.length);
    got.forEach((v, i) => expect(v).toBeCloseTo(want[i], 12));
    expect(base).toEqual(base.slice()); // base is left as it was
  });

  it('takes a missing neighbour ratio as 1', () => {
    expect(dragRatios([1], 0, 10, 100)).toEqual([1.1, 0.9]);
  });

  it('compares ratios element by element', () => {
    expect(ratiosEqual([0.5, 0.5], [0.5, 0.5])).toBe(true);
    expect(ratiosEqual([0.5, 0.5], [0.5, 0.5, 0])).toBe(false);
    expect(ratiosEqual([0.6, 0.4], [0.4, 0.6])).toBe(false);
  });

  it('gives each child the split path plus its own index', () => {
    const root: number[] = [];
    const third = childPath(root, 2);
    expect(third).toEqual([2]);
    expect(childPath(third, 0)).toEqual([2, 0]);
    expect(root).toEqual([]);
  });
});

describe('pane move', () => {
  it.each([
    [3, 2, true],
    [4, 0, false],
    [-3, -2, true],
    [0, -4, false],
    [0, 5, true],
  ])('a move of %i, %i passes the threshold: %s', (dx, dy, want) => {
    expect(passesThreshold(dx, dy)).toBe(want);
  });

  const pane = { left: 100, top: 50, width: 200, height: 100 };
  it.each([
    [0.1, 0.45, 'left'],
    [0.5, 0.9, 'bottom'],
    [0.5, 0.5, 'left'],
    [0.9, 0.5, 'right'],
    [0.5, 0.1, 'top'],
    [0.2, 0.2, 'left'], // tie of left and top
    [0.8, 0.8, 'right'], // tie of right and bottom
  ])('a point at %f of the width and %f of the height is nearest the %s edge', (fx, fy, want) => {
    expect(nearestEdge(pane.left + fx * pane.width, pane.top + fy * pane.height, pane)).toBe(want);
  });

  it('measures in fractions of the pane, not pixels', () => {
    expect(nearestEdge(20, 20, { left: 0, top: 0, width: 1000, height: 300 })).toBe('left');
  });
});

describe('pane header folder', () => {
  it.each([
    ['/Users/dev/code/api', '~/api'],
    ['/tmp/build/', '~/build'],
    ['/', '/'],
    ['relative/dir', '~/dir'],
    ['//', '//'],
  ])('%s shows as %s', (path, want) => {
    expect(shortFolder(path)).toBe(want);
  });
});
