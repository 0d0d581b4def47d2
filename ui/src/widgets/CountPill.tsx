// A quiet count at the end of a row.

import type { HTMLAttributes } from 'preact';
import { fonts, tokens } from '../theme';

type SpanAttributes = Omit<HTMLAttributes<HTMLSpanElement>, 'style'>;

export function CountPill({ count, ...attrs }: SpanAttributes & { count: number }) {
  return (
    <span
      {...attrs}
      style={{
        height: '18px',
        minWidth: '18px',
        padding: '0 6px',
        borderRadius: '9px',
        flex: 'none',
        background: tokens.bgApp,
        fontFamily: fonts.mono,
        fontSize: '11px',
        color: tokens.textSecondary,
        display: 'flex',
        alignItems: 'center',
        justifyContent: 'center',
        boxSizing: 'border-box',
        fontWeight: 400,
      }}
    >
      {String(count)}
    </span>
  );
}
