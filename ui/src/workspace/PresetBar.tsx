// The row of preset buttons and the strip above the canvas that holds it
// together with the scrollback-search pill.

import { Search } from 'lucide-preact';
import { fonts, tokens } from '../theme';
import { layoutPresets } from './presets';

export interface PresetPickerProps {
  selected: string;
  onSelect: (presetId: string) => void;
  /** Whether the buttons may wrap onto more rows (the dialog's picker); the bar keeps one row. */
  wrap?: boolean;
}

export function PresetPicker({ selected, onSelect, wrap = true }: PresetPickerProps) {
  return (
    <div style={{ display: 'flex', flexWrap: wrap ? 'wrap' : 'nowrap', flex: wrap ? undefined : 'none', gap: '4px' }}>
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

export interface PresetBarProps extends Omit<PresetPickerProps, 'wrap'> {
  onOpenSearch: () => void;
}

export function PresetBar({ selected, onSelect, onOpenSearch }: PresetBarProps) {
  return (
    <div
      style={{
        display: 'flex',
        alignItems: 'center',
        flex: 'none',
        height: '46px',
        padding: '0 12px',
        gap: '8px',
        borderBottom: `1px solid ${tokens.borderSubtle}`,
      }}
    >
      <PresetPicker selected={selected} onSelect={onSelect} wrap={false} />
      <div style={{ flex: '1 1 auto' }} />
      {/* When the canvas column is narrow (sidebar and event centre open) the
          pill gives up its label; the preset buttons keep their one row. */}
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
