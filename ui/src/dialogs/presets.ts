// The layout presets as the new-workspace dialog offers them; ids and slot
// counts are the daemon's.

export interface LayoutPreset {
  id: string;
  label: string;
  slots: number;
}

export const layoutPresets: readonly LayoutPreset[] = [
  { id: '1', label: '1', slots: 1 },
  { id: '2lr', label: '2\u2194', slots: 2 },
  { id: '2tb', label: '2\u2195', slots: 2 },
  { id: '2+1', label: '2+1', slots: 3 },
  { id: '1+2', label: '1+2', slots: 3 },
  { id: '3', label: '3', slots: 3 },
  { id: '2x2', label: '2\u00d72', slots: 4 },
  { id: '4', label: '4', slots: 4 },
  { id: '2x3', label: '2\u00d73', slots: 6 },
  { id: '2x4', label: '2\u00d74', slots: 8 },
];

export function presetSlotCount(presetId: string): number {
  return layoutPresets.find((p) => p.id === presetId)?.slots ?? 1;
}
