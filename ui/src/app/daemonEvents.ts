// What a daemon event does to the page. The events that carry their own
// payload change the page's copy in place: a new record, records read, all
// records cleared, new settings, and a surface's new state (which reloads
// status too); every other event only means "reload status". Both functions
// are pure: the root keeps the copy and runs the effects. A payload is read
// with care, since it comes from outside the page: a malformed one changes
// nothing.

import type { ConfigView, DaemonEvent, EventRecord, SurfaceState, WorkspaceView } from '../client/types';
import { insertEvent, markEventsRead, unreadTargetFor } from './state';

/** What daemon events change in place of the page's copy of the daemon. */
export interface DaemonCopy {
  events: EventRecord[];
  states: Map<string, SurfaceState>;
  config: ConfigView | null;
}

/** What the root does besides changing the copy. */
export type EventEffect =
  | { effect: 'reload_status' }
  | { effect: 'mark_unread'; workspaceId: string }
  | { effect: 'notify'; record: EventRecord }
  | { effect: 'apply_theme'; config: ConfigView };

/** The copy after the event; the same object when the event changes none of it. */
export function applyDaemonEvent(copy: DaemonCopy, e: DaemonEvent): DaemonCopy {
  switch (e.evt) {
    case 'event': {
      const record = e.data?.record;
      return record ? { ...copy, events: insertEvent(copy.events, record) } : copy;
    }
    case 'events_read': {
      const ids = Array.isArray(e.data?.ids) ? e.data.ids : [];
      const events = markEventsRead(copy.events, ids);
      return events === copy.events ? copy : { ...copy, events };
    }
    case 'events_cleared':
      return { ...copy, events: [] };
    case 'state': {
      const data = e.data;
      if (!data || typeof data.surface_id !== 'string') return copy;
      return { ...copy, states: new Map(copy.states).set(data.surface_id, data.state) };
    }
    case 'config_changed': {
      const config = e.data?.config;
      return config ? { ...copy, config } : copy;
    }
    default:
      return copy;
  }
}

/**
 * The effects of the event, in order: a record from a workspace other than
 * the active one marks that workspace unread, and every record is notified.
 */
export function daemonEventEffects(
  e: DaemonEvent,
  workspaces: readonly WorkspaceView[],
  activeId: string | null,
): EventEffect[] {
  switch (e.evt) {
    case 'event': {
      const record = e.data?.record;
      if (!record) return [];
      const target = unreadTargetFor(workspaces, activeId, record);
      const notify: EventEffect = { effect: 'notify', record };
      return target === null ? [notify] : [{ effect: 'mark_unread', workspaceId: target }, notify];
    }
    case 'events_read':
    case 'events_cleared':
      return [];
    case 'config_changed': {
      const config = e.data?.config;
      return config ? [{ effect: 'apply_theme', config }] : [];
    }
    default:
      return [{ effect: 'reload_status' }];
  }
}
