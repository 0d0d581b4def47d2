// The row of preset buttons and the strip above the canvas that holds it
// together with the scrollback-search pill.

import { Search } from 'lucide-preact';
import { fonts, tokens } from '../theme';
import { pressedLook } from '../widgets/looks';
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
              ...pressedLook(on, tokens.textSecondary),
            }}
          >
            {p.label}
          </button>
        );
      })}
    </div>
  );
}

export interface PresetBarProps extends PresetPickerProps {
  onOpenSearch: () => void;
}

export function PresetBar({ selected, onSelect, onOpenSearch }: PresetBarProps) {
  return (
    <div
      data-preset-bar=""
      style={{
        display: 'flex',
        alignItems: 'center',
        flex: 'none',
        // One row of buttons makes it 46 px high; a narrow column wraps the
        // buttons onto more rows and the bar grows with them.
        minHeight: '46px',
        boxSizing: 'border-box',
        padding: '11px 12px',
        gap: '8px',
        borderBottom: `1px solid ${tokens.borderSubtle}`,
      }}
    >
      {/* In a narrow column the pill gives up its label first (down to its
          icon: 28 px and the two gaps), then the buttons wrap. */}
      <div style={{ flex: 'none', maxWidth: 'calc(100% - 44px)' }}>
        <PresetPicker selected={selected} onSelect={onSelect} />
      </div>
      <div style={{ flex: '1 1 auto' }} />
      <div
        title="Search scrollback"
        onClick={onOpenSearch}
        style={{
          display: 'flex',
          alignItems: 'center',
          flex: '0 1 auto',
          minWidth: '28px',
          overflow: 'hidden',
          height: '24px',
          padding: '0 8px',
          gap: '6px',
          borderRadius: '6px',
          background: tokens.bgPanel,
          border: `1px solid ${tokens.borderSubtle}`,
          cursor: 'pointer',
          color: tokens.textMuted,
        }}
      >
        <Search size={12} style={{ flex: 'none' }} />
        <span
          style={{
            fontFamily: fonts.ui,
            fontSize: '11px',
            minWidth: 0,
            overflow: 'hidden',
            textOverflow: 'ellipsis',
            whiteSpace: 'nowrap',
          }}
        >
          Search scrollback
        </span>
        <span style={{ flex: 'none', fontFamily: fonts.mono, fontSize: '11px' }}>Ctrl+Shift+F</span>
      </div>
    </div>
  );
}
