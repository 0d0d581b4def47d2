// The colours of the page's buttons, shared by buttons of every size: the
// raised button, the one that destroys, and a toggle that is lit while on.

import type { CSSProperties } from 'preact';
import { tokens } from '../theme';

export const raisedLook: CSSProperties = {
  background: tokens.bgElevated,
  border: `1px solid ${tokens.borderStrong}`,
  color: tokens.textPrimary,
};

export const dangerLook: CSSProperties = {
  background: tokens.stError,
  border: 'none',
  color: '#fff',
  fontWeight: 600,
};

/** A toggle: raised while on, flat in `offColor` while off. */
export const pressedLook = (on: boolean, offColor: string): CSSProperties =>
  on ? raisedLook : { background: 'transparent', border: '1px solid transparent', color: offColor };
