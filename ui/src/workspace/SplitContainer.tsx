// One split of the layout: children side by side ("h") or stacked ("v"),
// sharing the space by their ratios, with a drag handle on each boundary.

import type { CSSProperties } from 'preact';
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import * as client from '../client';
import type { LayoutNode } from '../client/types';
import { followMouse } from './gesture';
import { childPath, dragRatios, type NodePath, ratiosEqual } from './layout';
import { LayoutNodeRenderer } from './LayoutNodeRenderer';
import type { PaneInputs } from './paneInputs';

type Split = Extract<LayoutNode, { split: unknown }>['split'];

const ignore = (): void => {};

export interface SplitContainerProps extends PaneInputs {
  split: Split;
  path: NodePath;
}

export function SplitContainer(props: SplitContainerProps) {
  const { split, path, ...inputs } = props;
  const horizontal = split.orient !== 'v';
  const box = useRef<HTMLDivElement>(null);
  const [shown, setShown] = useState<number[] | null>(null);
  // The same value as `shown`, for the release step of a gesture begun earlier.
  const shownRef = useRef<number[] | null>(null);
  const setDrag = (r: number[] | null): void => {
    shownRef.current = r;
    setShown(r);
  };
  const stopGesture = useRef<(() => void) | null>(null);
  const seen = useRef(split.ratios);

  // New ratios from the daemon replace whatever a drag left drawn.
  useLayoutEffect(() => {
    if (ratiosEqual(seen.current, split.ratios)) return;
    seen.current = split.ratios;
    setDrag(null);
  }, [split.ratios]);

  useEffect(() => () => stopGesture.current?.(), []);

  const startDrag = (index: number, e: MouseEvent): void => {
    e.preventDefault();
    e.stopPropagation();
    const el = box.current;
    if (!el) return;
    const size = horizontal ? el.clientWidth : el.clientHeight;
    if (size <= 0) return;
    const start = horizontal ? e.clientX : e.clientY;
    const base = split.ratios.slice();
    const workspaceId = inputs.workspaceId;
    const nodePath = path.slice();
    stopGesture.current?.();
    // A lost release still sends what the user has dragged to.
    stopGesture.current = followMouse(window, {
      move: (ev) => setDrag(dragRatios(base, index, (horizontal ? ev.clientX : ev.clientY) - start, size)),
      end: () => {
        stopGesture.current = null;
        const ratios = shownRef.current;
        if (ratios !== null) client.set_ratios(workspaceId, nodePath, ratios).catch(ignore);
      },
    });
  };

  const ratios = shown ?? split.ratios;
  const last = split.children.length - 1;
  const handle: CSSProperties = horizontal
    ? { top: '0', bottom: '0', width: '10px', right: '-5px', cursor: 'col-resize' }
    : { left: '0', right: '0', height: '10px', bottom: '-5px', cursor: 'row-resize' };

  return (
    <div
      ref={box}
      style={{
        display: 'flex',
        flexDirection: horizontal ? 'row' : 'column',
        flex: '1 1 0',
        alignSelf: 'stretch',
        minWidth: 0,
        minHeight: 0,
      }}
    >
      {split.children.map((child, i) => (
        <div
          key={i}
          style={{
            position: 'relative',
            display: 'flex',
            flex: `${ratios[i] ?? 1} 1 0`,
            minWidth: 0,
            minHeight: 0,
            overflow: 'visible',
          }}
        >
          <LayoutNodeRenderer {...inputs} node={child} path={childPath(path, i)} />
          {i < last && (
            <div onMouseDown={(e) => startDrag(i, e)} style={{ position: 'absolute', zIndex: 4, ...handle }} />
          )}
        </div>
      ))}
    </div>
  );
}
