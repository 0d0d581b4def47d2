// Desktop notifications for agent events, and the two view flags kept in
// local storage.

import { appWindow, notification, type Permission } from '../shell';

const NOTIFYING_KINDS: ReadonlySet<string> = new Set(['done', 'wait', 'error']);

// Last notifying kind seen per surface; lives as long as the page.
const lastNotifiedKind = new Map<string, string>();
let knownPermission: Permission = 'default';

export async function notifyDesktop(
  surfaceId: string,
  agentLabel: string,
  workspaceName: string,
  kind: string,
): Promise<void> {
  if (!NOTIFYING_KINDS.has(kind)) return;
  if (lastNotifiedKind.get(surfaceId) === kind) return;
  // Stored before the first wait, so two records arriving together cannot
  // both get past the check above.
  lastNotifiedKind.set(surfaceId, kind);
  try {
    const focused = await appWindow.isFocused().catch(() => true);
    if (focused) return;
    let granted: boolean;
    if (knownPermission !== 'default') granted = knownPermission === 'granted';
    else granted = await notification.isPermissionGranted();
    if (!granted) {
      const answer = await notification.requestPermission();
      knownPermission = answer;
      if (answer !== 'granted') return;
    } else {
      knownPermission = 'granted';
    }
    await notification.sendNotification({ title: `${workspaceName} · ${agentLabel}`, body: kind });
  } catch {
    // A failed question, request or show ends the rule silently.
  }
}

/** For tests only: a fresh page. */
export function resetNotifyState(): void {
  lastNotifiedKind.clear();
  knownPermission = 'default';
}

export const EVENTS_OPEN_KEY = 'vornish.eventsOpen';
export const SIDEBAR_OPEN_KEY = 'vornish.sidebarOpen';

export function readFlag(key: string, fallback: boolean): boolean {
  try {
    const v = window.localStorage.getItem(key);
    if (v === null) return fallback;
    return v === '1';
  } catch {
    return fallback;
  }
}

export function writeFlag(key: string, value: boolean): void {
  try {
    window.localStorage.setItem(key, value ? '1' : '0');
  } catch {
    // Kept for this run only.
  }
}
