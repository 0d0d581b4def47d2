// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { layoutPresets, presetSlotCount } from '../../src/workspace/presets';

describe('presets', () => {
  it('names ten presets in button order, with one slot for an unknown id', () => {
    expect(layoutPresets.map((p) => p.label)).toEqual(['1', '2↔', '2↕', '2+1', '1+2', '3', '2×2', '4', '2×3', '2×4']);
    expect(presetSlotCount('2x4')).toBe(8);
    expect(presetSlotCount('constructor')).toBe(1);
    expect(presetSlotCount('2X2')).toBe(1);
  });

  it('reads slot counts from the preset table, 1 for an unknown id', () => {
    expect([presetSlotCount('2x2'), presetSlotCount('2x4'), presetSlotCount('2+1'), presetSlotCount('nope')]).toEqual([
      4, 8, 3, 1,
    ]);
  });
});
