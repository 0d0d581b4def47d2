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
  | { leaf: { surface_id: SurfaceId } }
  | { split: { orient: 'h' | 'v'; ratios: number[]; children: LayoutNode[] } };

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
  | { target: 'all' }
  | { target: 'ids'; value: number[] }
  | { target: 'surface'; value: SurfaceId };

export type DaemonEvent = { evt: string; data?: any };
