// Stand-in for the sidebar: a plain list of workspace names to pick from.

import type { WorkspaceView } from '../client/types';
import { fonts, tokens } from '../theme';

export interface SidebarProps {
  workspaces: WorkspaceView[];
  activeId: string | null;
  onSelect: (id: string) => void;
}

export function PlaceholderSidebar({ workspaces, activeId, onSelect }: SidebarProps) {
  return (
    <div style={{ width: '200px', flex: 'none', background: tokens.bgSidebar, overflowY: 'auto' }}>
      {workspaces.map((w) => (
        <div
          key={w.id}
          data-ws-id={w.id}
          onClick={() => onSelect(w.id)}
          style={{
            padding: '6px 10px',
            cursor: 'pointer',
            fontFamily: fonts.ui,
            fontSize: '13px',
            color: w.id === activeId ? tokens.textPrimary : tokens.textSecondary,
          }}
        >
          {w.name}
        </div>
      ))}
    </div>
  );
}
