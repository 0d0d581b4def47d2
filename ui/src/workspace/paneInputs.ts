// What every pane of the tree receives; splits pass it down unchanged.

import type { Edge, SurfaceState, SurfaceView } from '../client/types';
import type { PaneFont } from '../terminal/controller';
import type { Palette } from '../theme';

export interface DropTarget {
  id: string;
  edge: Edge;
}

export interface PaneInputs {
  workspaceId: string;
  running: ReadonlyMap<string, boolean>;
  states: ReadonlyMap<string, SurfaceState>;
  surfaces: Readonly<Record<string, SurfaceView>>;
  focusedId: string | null;
  onFocus: (surfaceId: string) => void;
  zoomed: string | null;
  searchSurfaceId: string | null;
  searchNonce: number;
  onCloseSearch: () => void;
  font?: PaneFont | null;
  palette?: Palette | null;
  drop: DropTarget | null;
  onStartPanelDrag: (surfaceId: string, e: MouseEvent) => void;
}
