// A row of preset buttons; the chosen one is highlighted. The same picker
// as the preset bar's; kept here until the two share one module.

import { fonts, tokens } from '../theme';
import { layoutPresets } from './presets';

export interface PresetPickerProps {
  selected: string;
  onSelect: (presetId: string) => void;
}

export function PresetPicker({ selected, onSelect }: PresetPickerProps) {
  return (
    <div style={{ display: 'flex', flexWrap: 'wrap', gap: '4px' }}>
      {layoutPresets.map((p) => {
        const on = p.id === selected;
        return (
          <button
            key={p.id}
            type="button"
            aria-pressed={on}
            onClick={() => onSelect(p.id)}
            style={{
              height: '24px',
              padding: '0 8px',
              borderRadius: '6px',
              fontFamily: fonts.mono,
              fontSize: '12px',
              background: on ? tokens.bgElevated : 'transparent',
              border: `1px solid ${on ? tokens.borderStrong : 'transparent'}`,
              color: on ? tokens.textPrimary : tokens.textSecondary,
            }}
          >
            {p.label}
          </button>
        );
      })}
    </div>
  );
}
