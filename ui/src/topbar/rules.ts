// Pure rules of the top bar: the pane counter, the unread badge and the
// update button's look.

import { layoutSurfaceIds } from '../app/state';
import type { UpdateInfo, WorkspaceView } from '../client/types';

export function paneCounter(w: WorkspaceView): string {
  if (!w.layout) return 'no layout';
  const n = layoutSurfaceIds(w.layout).length;
  return n === 1 ? '1 pane' : `${n} panes`;
}

/** The badge text, or null when no badge shows. */
export function badgeText(unread: number): string | null {
  if (unread <= 0) return null;
  return unread > 99 ? '99+' : String(unread);
}

export type UpdateLook = 'offering' | 'open' | 'plain';

export function updateLook(update: UpdateInfo | null, popoverOpen: boolean): UpdateLook {
  if (update?.has_update === true) return 'offering';
  return popoverOpen ? 'open' : 'plain';
}

export function updateTooltip(update: UpdateInfo | null): string {
  return update?.has_update === true ? `Доступна версия ${update.latest}` : 'Проверить обновления';
}

export type UpdateVerdict = 'download' | 'latest' | 'unknown';

export function updateVerdict(update: UpdateInfo | null): UpdateVerdict {
  if (update?.has_update === true) return 'download';
  if (update && update.latest !== '') return 'latest';
  return 'unknown';
}
