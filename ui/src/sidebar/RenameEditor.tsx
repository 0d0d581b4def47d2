// The field that takes a row's place while the workspace is renamed: Enter or
// leaving it commits, Escape cancels, and no key or press reaches the row.

import { useLayoutEffect, useRef } from 'preact/hooks';
import { fonts, tokens } from '../theme';

const stop = (e: Event): void => e.stopPropagation();

export interface RenameEditorProps {
  text: string;
  onText: (t: string) => void;
  onCommit: () => void;
  onCancel: () => void;
}

export function RenameEditor(p: RenameEditorProps) {
  const ref = useRef<HTMLInputElement>(null);
  useLayoutEffect(() => {
    ref.current?.focus();
  }, []);
  return (
    <input
      ref={ref}
      data-ws-rename=""
      type="text"
      value={p.text}
      onInput={(e) => p.onText((e.currentTarget as HTMLInputElement).value)}
      onFocus={(e) => (e.currentTarget as HTMLInputElement).select()}
      onBlur={p.onCommit}
      onMouseDown={stop}
      onClick={stop}
      onDblClick={stop}
      onKeyDown={(e) => {
        e.stopPropagation();
        if (e.key === 'Enter') {
          e.preventDefault();
          p.onCommit();
        } else if (e.key === 'Escape') {
          e.preventDefault();
          p.onCancel();
        }
      }}
      style={{
        flex: '1 1 auto',
        minWidth: 0,
        width: '0',
        background: tokens.bgApp,
        color: tokens.textPrimary,
        border: `1px solid ${tokens.accent}`,
        borderRadius: '4px',
        padding: '2px 6px',
        fontFamily: fonts.ui,
        fontSize: '13px',
        outline: 'none',
      }}
    />
  );
}
