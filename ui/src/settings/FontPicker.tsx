// A searchable list of font families: the built-in names, then the system's.

import { Check, Search } from 'lucide-preact';
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import * as client from '../client';
import { fonts, tokens } from '../theme';
import { familyStack, fontRows } from './rules';

export interface FontPickerProps {
  value: string;
  onPick: (family: string) => void;
}

export function FontPicker({ value, onPick }: FontPickerProps) {
  const [system, setSystem] = useState<string[]>([]);
  const [query, setQuery] = useState('');
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLDivElement>(null);

  useEffect(() => {
    let live = true;
    client.list_fonts().then(
      (list) => {
        if (live && Array.isArray(list)) setSystem(list.filter((x) => typeof x === 'string'));
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, []);

  // The dialog's panel stops presses from bubbling, so watch in the capture phase.
  useEffect(() => {
    if (!open) return;
    const onPress = (e: MouseEvent): void => {
      if (box.current && e.target instanceof Node && box.current.contains(e.target)) return;
      setOpen(false);
    };
    document.addEventListener('mousedown', onPress, true);
    return () => document.removeEventListener('mousedown', onPress, true);
  }, [open]);

  const rows = useMemo(() => fontRows(system, query), [system, query]);

  return (
    <div ref={box} data-font-picker="" style={{ position: 'relative' }}>
      <span
        style={{
          position: 'absolute',
          left: '9px',
          top: '50%',
          transform: 'translateY(-50%)',
          display: 'flex',
          color: tokens.textMuted,
          pointerEvents: 'none',
        }}
      >
        <Search size={14} />
      </span>
      <input
        type="text"
        data-font-search=""
        value={open ? query : value}
        placeholder={value}
        onFocus={() => {
          setQuery('');
          setOpen(true);
        }}
        onInput={(e) => {
          setQuery((e.currentTarget as HTMLInputElement).value);
          setOpen(true);
        }}
        style={{
          width: '100%',
          boxSizing: 'border-box',
          padding: '8px',
          paddingLeft: '30px',
          background: tokens.bgPanel,
          color: tokens.textPrimary,
          border: `1px solid ${open ? tokens.accent : tokens.borderStrong}`,
          borderRadius: '8px',
          fontFamily: fonts.ui,
          outline: 'none',
        }}
      />
      {open && (
        <div
          data-font-list=""
          style={{
            position: 'absolute',
            top: '100%',
            left: 0,
            right: 0,
            marginTop: '4px',
            zIndex: 10,
            maxHeight: '240px',
            overflowY: 'auto',
            background: tokens.bgPanel,
            border: `1px solid ${tokens.borderStrong}`,
            borderRadius: '8px',
            boxShadow: '0 8px 24px rgba(0,0,0,0.4)',
          }}
        >
          {rows.length === 0 ? (
            <div style={{ padding: '10px', fontSize: '12px', color: tokens.textMuted }}>Ничего не найдено</div>
          ) : (
            rows.map((r) => {
              const current = r.name === value;
              return (
                <button
                  key={r.name}
                  type="button"
                  data-font-row={r.name}
                  aria-current={current ? 'true' : undefined}
                  onClick={() => {
                    onPick(r.name);
                    setOpen(false);
                  }}
                  style={{
                    width: '100%',
                    textAlign: 'left',
                    padding: '7px 10px',
                    border: 'none',
                    fontSize: '13px',
                    display: 'flex',
                    alignItems: 'center',
                    gap: '8px',
                    background: current ? tokens.bgElevated : 'transparent',
                    color: tokens.textPrimary,
                    fontFamily: familyStack(r.name, fonts.mono),
                  }}
                >
                  <Check
                    size={13}
                    color={tokens.accent}
                    style={{ flex: 'none', visibility: current ? 'visible' : 'hidden' }}
                  />
                  <span
                    style={{
                      flex: '1 1 auto',
                      minWidth: 0,
                      overflow: 'hidden',
                      textOverflow: 'ellipsis',
                      whiteSpace: 'nowrap',
                    }}
                  >
                    {r.name}
                  </span>
                  {r.builtin && (
                    <span style={{ fontSize: '10px', color: tokens.textMuted, fontFamily: fonts.ui, flex: 'none' }}>
                      default
                    </span>
                  )}
                </button>
              );
            })
          )}
        </div>
      )}
    </div>
  );
}
