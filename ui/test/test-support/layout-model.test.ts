// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { presetSlotCount } from '../../src/workspace/presets';
import { moveSurface, normaliseRatios, presetTree, removeLeaf, setRatios } from '../../test-support/layout-model.mjs';

// The stub host's daemon model backs the browser tests; these hold it to the daemon's trees.
describe('the stub host layout model', () => {
  const shape = (n: any): unknown =>
    'leaf' in n ? n.leaf.surface_id : { [n.split.orient]: n.split.children.map(shape), r: n.split.ratios };
  it.each([
    ['1', 'a'],
    ['2lr', { h: ['a', 'b'], r: [0.5, 0.5] }],
    ['2tb', { v: ['a', 'b'], r: [0.5, 0.5] }],
    ['2+1', { h: ['a', { v: ['b', 'c'], r: [0.5, 0.5] }], r: [0.5, 0.5] }],
    ['1+2', { h: [{ v: ['a', 'b'], r: [0.5, 0.5] }, 'c'], r: [0.5, 0.5] }],
    [
      '2x3',
      {
        v: [
          { h: ['a', 'b', 'c'], r: [1 / 3, 1 / 3, 1 / 3] },
          { h: ['d', 'e', 'f'], r: [1 / 3, 1 / 3, 1 / 3] },
        ],
        r: [0.5, 0.5],
      },
    ],
  ])('preset %s lays its slots out as %j', (id, want) => {
    const ids = 'abcdefgh'.slice(0, presetSlotCount(id)).split('');
    expect(shape(presetTree(id, ids))).toEqual(want);
  });

  it('the stub model normalises ratios, refuses bad paths, and moves and closes leaves', () => {
    const r = normaliseRatios([1.1, 0.05]);
    expect(r[1]).toBeCloseTo(0.05, 12);
    expect(r[0]).toBeCloseTo(0.95, 12);
    const tree = presetTree('2+1', ['a', 'b', 'c']);
    expect(() => setRatios(tree, [0], [0.5, 0.5])).toThrow('invalid node_path or ratios');
    expect(() => setRatios(tree, [1], [1, 1, 1])).toThrow('invalid node_path or ratios');
    expect(shape(setRatios(tree, [1], [3, 1]))).toEqual({
      h: ['a', { v: ['b', 'c'], r: [0.75, 0.25] }],
      r: [0.5, 0.5],
    });
    expect(shape(moveSurface(tree, 'a', 'c', 'top'))).toEqual({
      v: ['b', { v: ['a', 'c'], r: [0.5, 0.5] }],
      r: [0.5, 0.5],
    });
    expect(moveSurface(tree, 'a', 'a', 'left')).toBe(tree);
    expect(shape(removeLeaf(tree, 'b'))).toEqual({ h: ['a', 'c'], r: [0.5, 0.5] });
  });
});
