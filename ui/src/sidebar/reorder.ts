// The drag that reorders the rows of one sidebar section: a primary press on
// a row, a move past the threshold, an insertion line under the pointer and,
// on the release, the new orders sent to the daemon. A release the page
// never saw cancels the drag; text selection comes back either way.

import { useEffect, useRef, useState } from 'preact/hooks';
import * as client from '../client';
import type { WorkspaceView } from '../client/types';
import { followMouse, PRIMARY_BUTTON } from '../workspace/gesture';
import { dragBegins, gapFor, reorderRequests } from './rules';

const ignore = (): void => {};

export interface Insertion {
  section: string;
  gap: number;
}

interface Press {
  id: string;
  section: string;
  rows: WorkspaceView[];
  x: number;
  y: number;
  began: boolean;
  savedUserSelect: string;
  insertion: Insertion | null;
}

/** Where a drop at the point would go, for a drag within `p.section`. */
function targetAt(x: number, y: number, p: Press): Insertion | null {
  const el = document.elementFromPoint(x, y);
  // Drawing the line moves the rows below it; while the pointer is over the
  // line (which names no row) the insertion point it shows stays.
  if (el instanceof Element && el.closest('[data-insertion-line]')) return p.insertion;
  const row = el instanceof Element ? el.closest('[data-ws-id]') : null;
  if (!(row instanceof HTMLElement) || row.dataset.wsSection !== p.section) return null;
  const index = Number(row.dataset.wsIndex);
  if (!Number.isInteger(index)) return null;
  const rect = row.getBoundingClientRect();
  return { section: p.section, gap: gapFor(index, y, rect.top, rect.height) };
}

export function useRowReorder() {
  const [dragged, setDragged] = useState<{ id: string; section: string } | null>(null);
  const [insertion, setInsertion] = useState<Insertion | null>(null);
  // The click that follows a drag's release is not a selection.
  const swallowClick = useRef(false);
  const endGesture = useRef<(() => void) | null>(null);

  useEffect(() => () => endGesture.current?.(), []);

  const press = (e: MouseEvent, w: WorkspaceView, section: string, rows: WorkspaceView[]): void => {
    if (e.button !== 0) return;
    endGesture.current?.();
    swallowClick.current = false;
    const p: Press = {
      id: w.id,
      section,
      rows: rows.slice(),
      x: e.clientX,
      y: e.clientY,
      began: false,
      savedUserSelect: '',
      insertion: null,
    };

    // Ends the gesture; a drop only when asked to and a drag had begun.
    const finish = (drop: boolean): void => {
      endGesture.current = null;
      if (p.began) {
        document.body.style.userSelect = p.savedUserSelect;
        swallowClick.current = drop;
        // A release off the pressed row gives no row click to swallow.
        if (drop) setTimeout(() => (swallowClick.current = false), 0);
      }
      setDragged(null);
      setInsertion(null);
      const at = p.insertion;
      if (!drop || !p.began || at === null || at.section !== p.section) return;
      for (const r of reorderRequests(p.rows, p.id, at.gap)) {
        client.set_workspace_meta(r.id, { order: r.order }).catch(ignore);
      }
    };
    const stop = followMouse(
      window,
      {
        move: (ev) => {
          if (!p.began) {
            if (!dragBegins(ev.clientX - p.x, ev.clientY - p.y)) return;
            p.began = true;
            p.savedUserSelect = document.body.style.userSelect;
            document.body.style.userSelect = 'none';
            setDragged({ id: p.id, section: p.section });
          }
          p.insertion = targetAt(ev.clientX, ev.clientY, p);
          setInsertion(p.insertion);
        },
        end: (how) => finish(how === 'release'),
      },
      PRIMARY_BUTTON,
    );
    endGesture.current = () => {
      stop();
      finish(false);
    };
  };

  /** Whether a row's click selects it: the click that ends a drag does not. */
  const clickSelects = (): boolean => {
    if (!swallowClick.current) return true;
    swallowClick.current = false;
    return false;
  };

  return { dragged, insertion, press, clickSelects };
}
