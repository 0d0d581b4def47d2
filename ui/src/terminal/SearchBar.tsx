import { useEffect, useRef, useState } from 'preact/hooks';
import { ChevronDown, ChevronUp, X } from 'lucide-preact';
import { currentPalette, fonts, tokens } from '../theme';
import { searchRegistry, type SearchOptions } from './registry';

export function searchOptions(): SearchOptions {
  const p = currentPalette();
  const match = p.get('search-match')!;
  const active = p.get('st-wait')!;
  return {
    caseSensitive: false,
    regex: false,
    wholeWord: false,
    decorations: {
      matchBackground: match,
      activeMatchBackground: active,
      matchOverviewRuler: match,
      activeMatchColorOverviewRuler: active,
    },
  };
}

export function counterText(index: number, total: number): string {
  return total > 0 ? `${index + 1}/${total}` : '0/0';
}

export interface SearchBarProps {
  surfaceId: string;
  reopenNonce: number;
  onClose: () => void;
}

const NO_RESULTS = { index: -1, total: 0 };

export function SearchBar({ surfaceId, reopenNonce, onClose }: SearchBarProps) {
  const field = useRef<HTMLInputElement>(null);
  const [query, setQuery] = useState('');
  const [counter, setCounter] = useState(NO_RESULTS);

  useEffect(() => {
    field.current?.focus();
    field.current?.select();
  }, [reopenNonce]);

  useEffect(() => {
    field.current?.focus();
    const handle = searchRegistry.lookup(surfaceId);
    if (!handle) return;
    const sub = handle.onDidChangeResults((r) => setCounter({ index: r.resultIndex, total: r.resultCount }));
    return () => {
      sub.dispose();
      handle.clearDecorations();
    };
  }, [surfaceId]);

  const search = (forward: boolean, given?: string): void => {
    if (!surfaceId) return;
    const handle = searchRegistry.lookup(surfaceId);
    const q = given ?? field.current?.value ?? query;
    if (!handle || q === '') {
      handle?.clearDecorations();
      setCounter(NO_RESULTS);
      return;
    }
    if (forward) handle.findNext(q, searchOptions());
    else handle.findPrevious(q, searchOptions());
  };

  const iconStyle = (color: string) => ({ color, cursor: 'pointer', flex: 'none' });

  return (
    <div
      style={{
        position: 'absolute',
        top: '3px',
        right: '6px',
        zIndex: 50,
        display: 'flex',
        alignItems: 'center',
        gap: '4px',
        height: '24px',
        padding: '0 6px',
        background: tokens.bgElevated,
        border: `1px solid ${tokens.borderStrong}`,
        borderRadius: '6px',
        boxShadow: '0 4px 16px rgba(0,0,0,0.4)',
      }}
    >
      <input
        ref={field}
        value={query}
        placeholder="Search scrollback"
        spellcheck={false}
        onInput={(e) => {
          const text = (e.currentTarget as HTMLInputElement).value;
          setQuery(text);
          search(true, text);
        }}
        onKeyDown={(e) => {
          if (e.key === 'Enter') {
            e.preventDefault();
            search(!e.shiftKey);
          } else if (e.key === 'Escape') {
            e.preventDefault();
            onClose();
          }
        }}
        style={{
          width: '150px',
          background: 'transparent',
          border: 'none',
          outline: 'none',
          color: tokens.textPrimary,
          fontFamily: fonts.ui,
          fontSize: '13px',
        }}
      />
      <span
        style={{
          fontFamily: fonts.mono,
          fontSize: '11px',
          color: tokens.textMuted,
          minWidth: '40px',
          textAlign: 'right',
        }}
      >
        {counterText(counter.index, counter.total)}
      </span>
      <ChevronUp size={15} style={iconStyle(tokens.textSecondary)} onClick={() => search(false)} />
      <ChevronDown size={15} style={iconStyle(tokens.textSecondary)} onClick={() => search(true)} />
      <X size={15} style={iconStyle(tokens.textMuted)} onClick={onClose} />
    </div>
  );
}
