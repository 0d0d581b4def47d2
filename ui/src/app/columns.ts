// Where the side columns go in a window of a given width. The sidebar and the
// event centre stand beside the canvas while it keeps MIN_CANVAS_WIDTH;
// otherwise they float over it (the canvas keeps its size, so toggling them
// resizes no terminal). The sidebar gives way last. Two floating columns
// would overlap in the narrowest windows: there only the one opened last is
// shown. The window's minimum size is MIN_WINDOW.

export const SIDEBAR_WIDTH = 248;
export const RAIL_WIDTH = 48;
export const EVENTS_WIDTH = 300;
export const MIN_CANVAS_WIDTH = 320;
export const MIN_WINDOW = { width: 480, height: 420 } as const;

export type Column = 'sidebar' | 'events';

export interface ColumnFlags {
  sidebarOpen: boolean;
  eventsOpen: boolean;
  /** The column opened last: the one shown when only one fits. */
  front: Column;
}

/** "off": not shown (for the sidebar: its rail is). */
export type Place = 'docked' | 'floating' | 'off';

export interface Placement {
  sidebar: Place;
  events: Place;
}

export function placeColumns(width: number, f: ColumnFlags): Placement {
  let sidebar: Place = 'off';
  if (f.sidebarOpen) sidebar = width - SIDEBAR_WIDTH >= MIN_CANVAS_WIDTH ? 'docked' : 'floating';
  const left = sidebar === 'docked' ? SIDEBAR_WIDTH : RAIL_WIDTH;
  let events: Place = 'off';
  if (f.eventsOpen) events = width - left - EVENTS_WIDTH >= MIN_CANVAS_WIDTH ? 'docked' : 'floating';
  if (sidebar === 'floating' && events === 'floating') {
    if (f.front === 'sidebar') events = 'off';
    else sidebar = 'off';
  }
  return { sidebar, events };
}

/**
 * The toggle of one column: it closes a shown column and opens a closed one;
 * a column that is open but covered by the other comes to the front.
 */
export function toggleColumn(width: number, f: ColumnFlags, which: Column): ColumnFlags {
  const open = which === 'sidebar' ? f.sidebarOpen : f.eventsOpen;
  if (open && placeColumns(width, f)[which] === 'off') return { ...f, front: which };
  return showColumn(f, which, !open);
}

export function showColumn(f: ColumnFlags, which: Column, open = true): ColumnFlags {
  const next = which === 'sidebar' ? { ...f, sidebarOpen: open } : { ...f, eventsOpen: open };
  return open ? { ...next, front: which } : next;
}
