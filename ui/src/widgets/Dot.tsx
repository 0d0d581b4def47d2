// Round marks: a filled dot (unread, connected) and a hollow ring (a state).

import type { CSSProperties, HTMLAttributes } from 'preact';

type SpanAttributes = Omit<HTMLAttributes<HTMLSpanElement>, 'style'>;

export interface DotProps extends SpanAttributes {
  color: string;
  size?: number;
  /** Placement only (an absolute corner, say). */
  place?: CSSProperties;
}

export function Dot({ color, size = 7, place, ...attrs }: DotProps) {
  return (
    <span
      {...attrs}
      style={{
        width: `${size}px`,
        height: `${size}px`,
        borderRadius: '50%',
        flex: 'none',
        background: color,
        ...place,
      }}
    />
  );
}

export interface RingProps extends SpanAttributes {
  /** The ring's colour; a daemon value may stand here, so only ever a style property. */
  color: string;
  size: number;
}

export function Ring({ color, size, ...attrs }: RingProps) {
  return (
    <span
      {...attrs}
      style={{
        display: 'inline-block',
        width: `${size}px`,
        height: `${size}px`,
        flex: 'none',
        borderRadius: '50%',
        border: `2px solid ${color}`,
        background: 'transparent',
        boxSizing: 'border-box',
      }}
    />
  );
}
