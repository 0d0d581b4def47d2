// The active workspace's layout as nested panes, and the pane move: dragging
// a header over another pane lights the half nearest the pointer, and the
// release asks the daemon to put the dragged pane on that side.

import { useEffect, useRef, useState } from 'preact/hooks';
import * as client from '../client';
import type { LayoutNode } from '../client/types';
import { tokens } from '../theme';
import { followMouse } from './gesture';
import { leafOf, nearestEdge, passesThreshold } from './layout';
import { LayoutNodeRenderer } from './LayoutNodeRenderer';
import type { DropTarget, PaneInputs } from './paneInputs';

const ignore = (): void => {};

// The canvas owns the drop target and the pane-move gesture; everything
// else is what every pane receives.
export type WorkspaceCanvasProps = Omit<PaneInputs, 'drop' | 'onStartPanelDrag'> & {
  layout: LayoutNode | null;
};

/** The pane frame under a point, if any. */
function paneAt(x: number, y: number): HTMLElement | null {
  const hit = document.elementFromPoint(x, y);
  return hit ? (hit.closest('[data-surface-id]') as HTMLElement | null) : null;
}

export function WorkspaceCanvas(props: WorkspaceCanvasProps) {
  const [drop, setDropState] = useState<DropTarget | null>(null);
  // The release reads the latest target, not the one of the gesture's start.
  const dropRef = useRef<DropTarget | null>(null);
  const setDrop = (d: DropTarget | null): void => {
    const prev = dropRef.current;
    if (prev === d || (prev && d && prev.id === d.id && prev.edge === d.edge)) return;
    dropRef.current = d;
    setDropState(d);
  };
  const stopGesture = useRef<(() => void) | null>(null);
  const restoreSelect = useRef<(() => void) | null>(null);

  useEffect(
    () => () => {
      stopGesture.current?.();
      restoreSelect.current?.();
    },
    [],
  );

  const onStartPanelDrag = (dragged: string, e: MouseEvent): void => {
    e.preventDefault();
    stopGesture.current?.();
    restoreSelect.current?.();
    const x0 = e.clientX;
    const y0 = e.clientY;
    let moved = false;
    const body = document.body.style;
    const savedSelect = body.userSelect;
    restoreSelect.current = null;

    stopGesture.current = followMouse(window, {
      move: (ev) => {
        if (!moved) {
          if (!passesThreshold(ev.clientX - x0, ev.clientY - y0)) return;
          moved = true;
          body.userSelect = 'none';
          restoreSelect.current = () => {
            body.userSelect = savedSelect;
            restoreSelect.current = null;
          };
        }
        const pane = paneAt(ev.clientX, ev.clientY);
        const id = pane?.getAttribute('data-surface-id');
        if (!pane || !id || id === dragged) setDrop(null);
        else setDrop({ id, edge: nearestEdge(ev.clientX, ev.clientY, pane.getBoundingClientRect()) });
      },
      // A release the page never saw cancels the move.
      end: (how) => {
        stopGesture.current = null;
        restoreSelect.current?.();
        const target = dropRef.current;
        setDrop(null);
        if (how === 'release' && moved && target !== null && target.id !== dragged) {
          client.move_surface(dragged, target.id, target.edge).catch(ignore);
        }
      },
    });
  };

  if (props.layout === null) {
    return (
      <div style={{ color: tokens.textMuted, padding: '24px' }}>Empty workspace — apply a preset to add panels.</div>
    );
  }

  const { layout, ...rest } = props;
  const inputs: PaneInputs = { ...rest, drop, onStartPanelDrag };
  const node = props.zoomed !== null ? leafOf(props.zoomed) : layout;
  return (
    <div
      style={{
        position: 'absolute',
        inset: '0',
        display: 'flex',
        padding: '12px',
        boxSizing: 'border-box',
      }}
    >
      <LayoutNodeRenderer {...inputs} node={node} path={[]} />
    </div>
  );
}
