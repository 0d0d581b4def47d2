// The unread count over the corner of an icon button.

import type { HTMLAttributes } from 'preact';
import { fonts, tokens } from '../theme';

type SpanAttributes = Omit<HTMLAttributes<HTMLSpanElement>, 'style'>;

/** Stands over the top right corner of what holds it, which must be positioned. */
export function Badge({ text, ...attrs }: SpanAttributes & { text: string }) {
  return (
    <span
      {...attrs}
      style={{
        position: 'absolute',
        top: '-2px',
        right: '-2px',
        minWidth: '14px',
        height: '14px',
        padding: '0 3px',
        borderRadius: '7px',
        background: tokens.stError,
        color: '#fff',
        fontFamily: fonts.ui,
        fontSize: '9px',
        fontWeight: 700,
        display: 'flex',
        alignItems: 'center',
        justifyContent: 'center',
        boxSizing: 'border-box',
        pointerEvents: 'none',
      }}
    >
      {text}
    </span>
  );
}
