// Pure pieces of the application root: event list upkeep, maps built from a
// status reply, and the rules for the active workspace and the focused pane.

import type { EventRecord, LayoutNode, StatusReply, SurfaceState, WorkspaceView } from '../client/types';

export const MAX_EVENTS = 1000;

/** Surface ids of a layout tree, depth first. */
export function layoutSurfaceIds(layout: LayoutNode | null | undefined): string[] {
  const out: string[] = [];
  const walk = (n: LayoutNode): void => {
    if ('leaf' in n) out.push(n.leaf.surface_id);
    else for (const c of n.split.children) walk(c);
  };
  if (layout) walk(layout);
  return out;
}

/**
 * A new record goes in front; a record whose id is already listed replaces
 * that entry (the event log's reply can overtake the live event).
 */
export function insertEvent(list: readonly EventRecord[], record: EventRecord): EventRecord[] {
  const at = list.findIndex((r) => r.id === record.id);
  if (at >= 0) {
    const next = list.slice();
    next[at] = record;
    return next;
  }
  return [record, ...list].slice(0, MAX_EVENTS);
}

/** Reply records win by id; the page's own extras stay; newest id first. */
export function mergeEvents(current: readonly EventRecord[], reply: readonly EventRecord[]): EventRecord[] {
  const byId = new Map<number, EventRecord>();
  for (const r of reply) byId.set(r.id, r);
  for (const r of current) if (!byId.has(r.id)) byId.set(r.id, r);
  return [...byId.values()].sort((a, b) => b.id - a.id).slice(0, MAX_EVENTS);
}

export function markEventsRead(list: readonly EventRecord[], ids: readonly number[]): EventRecord[] {
  const set = new Set(ids);
  let changed = false;
  const next = list.map((r) => {
    if (!set.has(r.id) || r.read) return r;
    changed = true;
    return { ...r, read: true };
  });
  return changed ? next : (list as EventRecord[]);
}

export function countUnread(list: readonly EventRecord[]): number {
  let n = 0;
  for (const r of list) if (!r.read) n++;
  return n;
}

/** The label an event record shows: its agent, or "shell" when it has none. */
export function eventLabel(record: EventRecord): string {
  const label = record.agent_label;
  return typeof label === 'string' ? label : 'shell';
}

export function workspaceOfSurface(workspaces: readonly WorkspaceView[], surfaceId: string): WorkspaceView | undefined {
  return workspaces.find((w) => w.surfaces != null && Object.hasOwn(w.surfaces, surfaceId));
}

/** The workspace to mark unread for a new record, if any. */
export function unreadTargetFor(
  workspaces: readonly WorkspaceView[],
  activeId: string | null,
  record: EventRecord,
): string | null {
  const ws = workspaceOfSurface(workspaces, record.surface_id);
  if (!ws || ws.id === activeId) return null;
  return ws.id;
}

export interface SurfaceMaps {
  running: Map<string, boolean>;
  states: Map<string, SurfaceState>;
}

export function surfaceMaps(reply: StatusReply): SurfaceMaps {
  const running = new Map<string, boolean>();
  const states = new Map<string, SurfaceState>();
  for (const w of reply.workspaces) {
    for (const [id, s] of Object.entries(w.surfaces ?? {})) {
      running.set(id, s.running);
      states.set(id, s.state);
    }
  }
  return { running, states };
}

/** After closing `targetId`: the new active id (unchanged unless it was the target). */
export function activeAfterClose(
  workspaces: readonly WorkspaceView[],
  activeId: string | null,
  targetId: string,
): string | null {
  if (activeId !== targetId) return activeId;
  return workspaces.find((w) => w.id !== targetId)?.id ?? null;
}

export function focusedPane(layoutIds: readonly string[], chosen: string | null): string | null {
  if (chosen !== null && layoutIds.includes(chosen)) return chosen;
  return layoutIds[0] ?? null;
}

export interface KeyLike {
  key: string;
  metaKey: boolean;
  ctrlKey: boolean;
}

export function isSearchShortcut(e: KeyLike, activeId: string | null, focusedId: string | null): boolean {
  return (e.metaKey || e.ctrlKey) && e.key.toLowerCase() === 'f' && activeId !== null && focusedId !== null;
}
