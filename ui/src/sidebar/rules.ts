// Pure rules of the workspace sidebar: aggregated state, sections and their
// order, the reorder requests of a drop, the rename commit, the uptime and
// connection texts.

import type { Group, WorkspaceView } from '../client/types';

export type AggregatedState = 'error' | 'wait' | 'work' | 'done' | 'idle' | 'stopped';

const STATE_RANK: readonly AggregatedState[] = ['error', 'wait', 'work', 'done', 'idle'];

/** Only running surfaces count; none running is "stopped". */
export function aggregatedState(w: WorkspaceView): AggregatedState {
  const seen = new Set<string>();
  let anyRunning = false;
  for (const s of Object.values(w.surfaces ?? {})) {
    if (!s || s.running !== true) continue;
    anyRunning = true;
    seen.add(s.state);
  }
  if (!anyRunning) return 'stopped';
  return STATE_RANK.find((st) => seen.has(st)) ?? 'idle';
}

export function surfaceCount(w: WorkspaceView): number {
  return Object.keys(w.surfaces ?? {}).length;
}

function wholeSeconds(startMs: number, now: number): number {
  return Math.max(0, Math.floor((now - startMs) / 1000));
}

export function sidebarUptimeText(startMs: number, now: number = Date.now()): string {
  const s = wholeSeconds(startMs, now);
  if (s < 60) return `${s}s`;
  if (s < 3600) return `${Math.floor(s / 60)}m`;
  if (s < 86_400) return `${Math.floor(s / 3600)}h ${Math.floor((s % 3600) / 60)}m`;
  return `${Math.floor(s / 86_400)}d ${Math.floor((s % 86_400) / 3600)}h`;
}

export const FAV_KEY = 'fav';
export const UNGROUPED_KEY = 'ungrouped';
export const groupKey = (id: string): string => `g:${id}`;

export interface GroupSection {
  group: Group;
  key: string;
  rows: WorkspaceView[];
}

export interface Sections {
  fav: WorkspaceView[];
  groups: GroupSection[];
  ungrouped: WorkspaceView[];
}

// Array.prototype.sort is stable, so equal orders keep their list order.
const byOrder = <T extends { order: number }>(list: T[]): T[] => list.slice().sort((a, b) => a.order - b.order);

export function buildSections(groups: readonly Group[], workspaces: readonly WorkspaceView[]): Sections {
  const sortedGroups = byOrder([...groups]);
  // Keyed by daemon ids: a Map, so no id can reach an object's prototype.
  const byGroup = new Map<string, WorkspaceView[]>();
  for (const g of sortedGroups) byGroup.set(g.id, []);
  const fav: WorkspaceView[] = [];
  const ungrouped: WorkspaceView[] = [];
  for (const w of workspaces) {
    if (w.pinned) fav.push(w);
    else if (w.group_id === null || w.group_id === undefined) ungrouped.push(w);
    else byGroup.get(w.group_id)?.push(w);
  }
  return {
    fav: byOrder(fav),
    groups: sortedGroups.map((g) => ({ group: g, key: groupKey(g.id), rows: byOrder(byGroup.get(g.id)!) })),
    ungrouped: byOrder(ungrouped),
  };
}

/** The rail's buttons: favourites, every group (collapsed ones too), the rest. */
export function railOrder(sections: Sections): WorkspaceView[] {
  return [...sections.fav, ...sections.groups.flatMap((g) => g.rows), ...sections.ungrouped];
}

export function sectionRows(sections: Sections, key: string): WorkspaceView[] | undefined {
  if (key === FAV_KEY) return sections.fav;
  if (key === UNGROUPED_KEY) return sections.ungrouped;
  return sections.groups.find((g) => g.key === key)?.rows;
}

export interface OrderRequest {
  id: string;
  order: number;
}

/**
 * The order requests of a drop: the dragged row moves to the gap (the gaps
 * right above and below it leave it in place), then every row whose order is
 * not its new index gets its index.
 */
export function reorderRequests(rows: readonly WorkspaceView[], draggedId: string, gap: number): OrderRequest[] {
  const from = rows.findIndex((r) => r.id === draggedId);
  if (from < 0) return [];
  const next = rows.slice();
  const [moved] = next.splice(from, 1);
  const to = Math.min(gap <= from ? gap : gap - 1, next.length);
  next.splice(Math.max(0, to), 0, moved);
  const out: OrderRequest[] = [];
  next.forEach((r, i) => {
    if (r.order !== i) out.push({ id: r.id, order: i });
  });
  return out;
}

/** Index of the gap a pointer at y points to over the row at `index`. */
export function gapFor(index: number, y: number, top: number, height: number): number {
  return y <= top + height / 2 ? index : index + 1;
}

/** Manhattan distance at which a press becomes a drag. */
export const DRAG_THRESHOLD = 5;

export function dragBegins(dx: number, dy: number): boolean {
  return Math.abs(dx) + Math.abs(dy) >= DRAG_THRESHOLD;
}

/** The name to send for a rename commit, or null when nothing is sent. */
export function renameResult(text: string, workspace: WorkspaceView | undefined): string | null {
  const name = text.trim();
  if (name === '' || workspace === undefined || name === workspace.name) return null;
  return name;
}

export function footerTooltip(health: { version: string; pid: number } | null): string {
  return health ? `vornishd v${health.version} · pid ${health.pid}` : 'daemon offline';
}

export function connectionText(connected: boolean): string {
  return connected ? 'vornishd · live' : 'vornishd · offline';
}
