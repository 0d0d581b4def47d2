// Stand-in for the workspace canvas: the active workspace's panes side by
// side, each with its terminal or a stopped notice, and the search bar of the
// searched pane. The split layout, zoom and pane headers replace it.

import type { SurfaceState, WorkspaceView } from '../client/types';
import { layoutSurfaceIds } from '../app/state';
import type { Palette } from '../theme';
import { tokens } from '../theme';
import type { PaneFont } from '../terminal/controller';
import { SearchBar } from '../terminal/SearchBar';
import { TerminalPane } from '../terminal/TerminalPane';

export interface CanvasProps {
  workspace: WorkspaceView;
  running: Map<string, boolean>;
  states: Map<string, SurfaceState>;
  focusedId: string | null;
  onFocus: (surfaceId: string) => void;
  searchSurfaceId: string | null;
  searchNonce: number;
  onCloseSearch: () => void;
  font?: PaneFont;
  palette?: Palette;
}

export function PlaceholderCanvas(props: CanvasProps) {
  const ids = layoutSurfaceIds(props.workspace.layout);
  return (
    <div style={{ position: 'absolute', inset: '0', display: 'flex', gap: '4px', padding: '4px' }}>
      {ids.map((id) => (
        <div
          key={id}
          data-surface-id={id}
          onMouseDown={() => props.onFocus(id)}
          style={{
            position: 'relative',
            flex: '1 1 0',
            minWidth: 0,
            isolation: 'isolate',
            background: tokens.bgPanel,
            border: `1px solid ${id === props.focusedId ? tokens.borderStrong : tokens.borderSubtle}`,
          }}
        >
          {props.running.get(id) ? (
            <div style={{ position: 'absolute', inset: '4px' }}>
              <TerminalPane surfaceId={id} font={props.font} palette={props.palette} />
            </div>
          ) : (
            <div style={{ color: tokens.textMuted, padding: '12px' }}>stopped</div>
          )}
          {props.searchSurfaceId === id && (
            <SearchBar surfaceId={id} reopenNonce={props.searchNonce} onClose={props.onCloseSearch} />
          )}
        </div>
      ))}
    </div>
  );
}
