// Pure rules of the event centre: age texts, filters and the look of a kind.

import type { EventRecord } from '../client/types';
import { eventLabel } from '../app/state';
import { tokens, type Token } from '../theme';

export function ageText(ts: number, now: number = Date.now()): string {
  const s = Math.max(0, Math.floor((now - ts) / 1000));
  if (s < 60) return `${s}s`;
  if (s < 3600) return `${Math.floor(s / 60)}m`;
  if (s < 86_400) return `${Math.floor(s / 3600)}h`;
  return `${Math.floor(s / 86_400)}d`;
}

export type EventFilter = 'all' | 'unread' | 'errors';

export const eventFilters: ReadonlyArray<{ id: EventFilter; label: string }> = [
  { id: 'all', label: 'All' },
  { id: 'unread', label: 'Unread' },
  { id: 'errors', label: 'Errors' },
];

export function filterEvents(list: readonly EventRecord[], filter: EventFilter): EventRecord[] {
  if (filter === 'unread') return list.filter((r) => !r.read);
  if (filter === 'errors') return list.filter((r) => r.kind === 'error');
  return list.slice();
}

export type KindIcon = 'check' | 'hourglass' | 'cross' | 'power';

// Keyed by the daemon's kind text: a Map, never an object's prototype chain.
const KIND_LOOK: ReadonlyMap<string, { icon: KindIcon; color: Token }> = new Map([
  ['done', { icon: 'check', color: tokens.stDone }],
  ['wait', { icon: 'hourglass', color: tokens.stWait }],
  ['error', { icon: 'cross', color: tokens.stError }],
  ['exit', { icon: 'power', color: tokens.textMuted }],
]);

export function kindLook(kind: string): { icon: KindIcon | null; color: Token } {
  return KIND_LOOK.get(kind) ?? { icon: null, color: tokens.textMuted };
}

export function recordTitle(r: EventRecord): string {
  return `${r.workspace_name} · ${eventLabel(r)}`;
}
