// The page's only way to the native side: one wrapper per page command it
// uses, named after the command. No state, no retry, no time-out; a failure
// rejects with the command's error text.

import { Channel, invoke, listen } from '../shell';
import type {
  AttachReply,
  ConfigView,
  DaemonEvent,
  Edge,
  EventLogReply,
  HealthReply,
  MarkReadTarget,
  StatusReply,
  SurfaceId,
  UpdateInfo,
} from './types';

export type Bytes = Uint8Array;

export interface PresetSlotIn {
  command?: string | null;
  args?: string[] | null;
}

export interface MetaChanges {
  name?: string | null;
  groupId?: string | null;
  unread?: boolean | null;
  order?: number | null;
  pinned?: boolean | null;
}

export type ConfigChanges = Partial<{ [K in keyof ConfigView]: ConfigView[K] | null }>;

const none = (): void => {};

export async function open(path: string): Promise<string> {
  const r = await invoke<{ workspace_id: string }>('open', { path });
  return r.workspace_id;
}

export async function input(surfaceId: SurfaceId, data: ArrayLike<number>): Promise<void> {
  await invoke('input', { surfaceId, data: Array.from(data) });
}

export async function resize(surfaceId: SurfaceId, cols: number, rows: number): Promise<void> {
  await invoke('resize', { surfaceId, cols, rows });
}

/** One output chunk's bytes from the channel's form: base64 text (or a plain byte array). */
export function chunkBytes(msg: unknown): Bytes | null {
  if (typeof msg === 'string') {
    let text: string;
    try {
      text = atob(msg);
    } catch {
      return null;
    }
    const out = new Uint8Array(text.length);
    for (let i = 0; i < text.length; i++) out[i] = text.charCodeAt(i);
    return out;
  }
  if (Array.isArray(msg)) return Uint8Array.from(msg, Number);
  return null;
}

/**
 * Attaches with a new output channel; every chunk from then on goes to
 * onChunk. onBehind hears that the back end has started skipping this
 * pane's output (the page fell too far behind): the pane must attach again
 * to see the screen. Aborting the signal closes the channel so a pane that
 * is gone keeps nothing alive.
 */
export function attach(
  surfaceId: SurfaceId,
  onChunk: (bytes: Bytes) => void,
  signal?: AbortSignal,
  onBehind?: () => void,
): Promise<AttachReply> {
  const channel = new Channel<unknown>();
  channel.onmessage = (msg) => {
    const bytes = chunkBytes(msg);
    if (bytes) onChunk(bytes);
    else if (typeof msg === 'object' && msg !== null && (msg as { behind?: unknown }).behind === true) onBehind?.();
  };
  if (signal) {
    if (signal.aborted) channel.close();
    else signal.addEventListener('abort', () => channel.close(), { once: true });
  }
  return invoke<AttachReply>('attach', { surfaceId, onOutput: channel });
}

/** Tells the back end that the pane's widget has processed `bytes` more of its output. */
export async function ack_output(surfaceId: SurfaceId, bytes: number): Promise<void> {
  await invoke('ack_output', { surfaceId, bytes });
}

export async function detach(surfaceId: SurfaceId): Promise<void> {
  await invoke('detach', { surfaceId });
}

export function event_log(): Promise<EventLogReply> {
  return invoke<EventLogReply>('event_log', { limit: null });
}

export async function mark_read(target: MarkReadTarget): Promise<void> {
  await invoke('mark_read', { target });
}

export async function clear_events(): Promise<void> {
  await invoke('clear_events', {});
}

export async function focus(surfaceId: SurfaceId): Promise<void> {
  await invoke('focus', { surfaceId });
}

export function status(): Promise<StatusReply> {
  return invoke<StatusReply>('status', {});
}

export async function set_ratios(workspaceId: string, nodePath: number[], ratios: number[]): Promise<void> {
  await invoke('set_ratios', { workspaceId, nodePath, ratios });
}

export async function move_surface(surfaceId: SurfaceId, targetSurfaceId: SurfaceId, edge: Edge): Promise<void> {
  await invoke('move_surface', { surfaceId, targetSurfaceId, edge });
}

export async function apply_preset(workspaceId: string, presetId: string, slots: PresetSlotIn[]): Promise<string[]> {
  const r = await invoke<{ surface_ids: string[] }>('apply_preset', {
    workspaceId,
    presetId,
    slots: slots.map((s) => ({ command: s.command ?? null, args: s.args ?? [] })),
  });
  return r.surface_ids;
}

export async function restart_surface(surfaceId: SurfaceId): Promise<void> {
  await invoke('restart_surface', { surfaceId });
}

export async function close_workspace(workspaceId: string): Promise<void> {
  await invoke('close_workspace', { workspaceId });
}

export async function set_workspace_meta(workspaceId: string, changes: MetaChanges): Promise<void> {
  await invoke('set_workspace_meta', {
    workspaceId,
    name: changes.name ?? null,
    // A present null is passed on as given; a missing key means unchanged.
    groupId: 'groupId' in changes ? (changes.groupId ?? null) : null,
    unread: changes.unread ?? null,
    order: changes.order ?? null,
    pinned: changes.pinned ?? null,
  });
}

export async function close_surface(surfaceId: SurfaceId): Promise<void> {
  await invoke('close_surface', { surfaceId });
}

export function health(): Promise<HealthReply> {
  return invoke<HealthReply>('health', {});
}

export function check_update(): Promise<UpdateInfo> {
  return invoke<UpdateInfo>('check_update', {});
}

export async function open_external(url: string): Promise<void> {
  await invoke('open_external', { url });
}

export function list_fonts(): Promise<string[]> {
  return invoke<string[]>('list_fonts', {});
}

export async function which_agents(candidates: string[]): Promise<string[]> {
  const r = await invoke<{ available: string[] }>('which_agents', { candidates });
  return r.available;
}

export async function set_zoom(workspaceId: string, surfaceId: SurfaceId | null): Promise<void> {
  await invoke('set_zoom', { workspaceId, surfaceId });
}

export function get_config(): Promise<ConfigView> {
  return invoke<ConfigView>('get_config', {});
}

export async function set_config(changes: ConfigChanges): Promise<void> {
  await invoke('set_config', {
    defaultShell: changes.default_shell ?? null,
    fontFamily: changes.font_family ?? null,
    fontSize: changes.font_size ?? null,
    theme: changes.theme ?? null,
    accent: changes.accent ?? null,
  });
}

export async function shutdown_daemon(): Promise<void> {
  await invoke('shutdown_daemon', {}).catch(none);
}

export const RESTART_PAUSE_MS = 600;

export async function restartDaemon(): Promise<void> {
  await shutdown_daemon();
  await new Promise<void>((resolve) => setTimeout(resolve, RESTART_PAUSE_MS));
  await health().catch(none);
}

export function onDaemonEvent(handler: (e: DaemonEvent) => void): Promise<() => Promise<void>> {
  return listen<DaemonEvent>('vornish:evt', (e) => handler(e.payload));
}

export function onPageEvent(event: string, handler: () => void): Promise<() => Promise<void>> {
  return listen(event, () => handler());
}
