// The half of the target pane that lights up while a pane is dragged over it.

import type { CSSProperties } from 'preact';
import type { Edge } from '../client/types';
import { currentPalette, tokens } from '../theme';

const HALF: Record<Edge, CSSProperties> = {
  left: { left: '0', top: '0', bottom: '0', width: '50%' },
  right: { right: '0', top: '0', bottom: '0', width: '50%' },
  top: { left: '0', right: '0', top: '0', height: '50%' },
  bottom: { left: '0', right: '0', bottom: '0', height: '50%' },
};

export function DropOverlay({ edge }: { edge: Edge }) {
  // The fill needs a real colour to carry an alpha, not a CSS variable.
  const accent = currentPalette().get('accent') ?? '#4C8DFF';
  return (
    <div
      data-drop-edge={edge}
      style={{
        position: 'absolute',
        ...HALF[edge],
        boxSizing: 'border-box',
        background: `${accent}55`,
        border: `2px solid ${tokens.accent}`,
        zIndex: 5,
        pointerEvents: 'none',
      }}
    />
  );
}
