// The daemon's records as the page receives them (snake_case keys).

export type SurfaceId = string;
export type SurfaceState = 'work' | 'wait' | 'done' | 'error' | 'idle';
export type EventKind = 'done' | 'wait' | 'error' | 'exit';
export type Edge = 'left' | 'right' | 'top' | 'bottom';

export interface SurfaceSpec {
  command?: string;
  args?: string[];
  cwd: string;
  agent_label: string | null;
  cols?: number;
  rows?: number;
  autostart?: boolean;
}

export interface SurfaceView {
  spec: SurfaceSpec;
  running: boolean;
  state: SurfaceState;
}

export type LayoutNode =
  { leaf: { surface_id: SurfaceId } } | { split: { orient: 'h' | 'v'; ratios: number[]; children: LayoutNode[] } };

export interface WorkspaceView {
  id: string;
  path?: string;
  name: string;
  group_id?: string | null;
  order: number;
  unread: boolean;
  pinned: boolean;
  layout: LayoutNode | null;
  zoomed: SurfaceId | null;
  surfaces: Record<SurfaceId, SurfaceView>;
}

export interface Group {
  id: string;
  name: string;
  color: string;
  order: number;
}

export interface StatusReply {
  groups: Group[];
  workspaces: WorkspaceView[];
}

export interface EventRecord {
  id: number;
  surface_id: SurfaceId;
  workspace_id: string;
  workspace_name: string;
  /** Left out by the daemon when the record has none. */
  agent_label?: string | null;
  kind: EventKind;
  ts: number;
  read: boolean;
}

export interface EventLogReply {
  events: EventRecord[];
  unread: number;
}

export interface HealthReply {
  version: string;
  build: string;
  pid: number;
  started_at_ms: number;
}

export interface ConfigView {
  default_shell: string;
  font_family: string;
  font_size: number;
  theme: string;
  accent: string;
}

export interface AttachReply {
  snapshot: string;
  cols: number;
  rows: number;
  cursor_row?: number;
  cursor_col?: number;
  stopped?: boolean;
}

export interface UpdateInfo {
  current: string;
  latest: string;
  has_update: boolean;
  url: string;
}

export type MarkReadTarget =
  { target: 'all' } | { target: 'ids'; value: number[] } | { target: 'surface'; value: SurfaceId };

/**
 * A daemon event as the page hears it ("vornish:evt"): the event's name in
 * `evt` and its payload in `data`. Output never comes this way: the back end
 * hands it to the pane's own channel.
 */
export type DaemonEvent =
  | { evt: 'exit'; data: { surface_id: SurfaceId; code: number } }
  | { evt: 'surface_created'; data: { surface_id: SurfaceId; workspace_id: string } }
  | { evt: 'surface_closed'; data: { surface_id: SurfaceId } }
  | { evt: 'layout_changed'; data: { workspace_id: string; layout: LayoutNode | null } }
  | { evt: 'workspace_changed'; data: { workspace: WorkspaceView } }
  | { evt: 'workspace_closed'; data: { workspace_id: string } }
  | { evt: 'groups_changed'; data: { groups: Group[] } }
  | { evt: 'surface_restarted'; data: { surface_id: SurfaceId } }
  | { evt: 'state'; data: { surface_id: SurfaceId; state: SurfaceState } }
  | { evt: 'event'; data: { record: EventRecord } }
  | { evt: 'events_read'; data: { ids: number[] } }
  | { evt: 'events_cleared' }
  | { evt: 'config_changed'; data: { config: ConfigView } };
