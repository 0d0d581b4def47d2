// The sidebar folded to a rail: the new-workspace button, one ring per
// workspace in section order, and the daemon's connection dot.

import { Plus } from 'lucide-preact';
import type { WorkspaceView } from '../client/types';
import { tokens } from '../theme';
import { Dot } from '../widgets/Dot';
import { raisedLook } from '../widgets/looks';
import { connectionText } from './rules';
import { StateRing } from './StateRing';

export interface RailSidebarProps {
  rows: WorkspaceView[];
  activeId: string | null;
  connected: boolean;
  onSelect: (id: string) => void;
  onNew: () => void;
}

export function RailSidebar(p: RailSidebarProps) {
  return (
    <div
      data-sidebar="rail"
      style={{
        width: '48px',
        flex: 'none',
        height: '100%',
        padding: '10px 0',
        background: tokens.bgSidebar,
        borderRight: `1px solid ${tokens.borderSubtle}`,
        display: 'flex',
        flexDirection: 'column',
        alignItems: 'center',
        gap: '8px',
        minHeight: 0,
        boxSizing: 'border-box',
      }}
    >
      <button
        type="button"
        title="New workspace"
        onClick={p.onNew}
        style={{
          width: '30px',
          height: '30px',
          flex: 'none',
          borderRadius: '8px',
          ...raisedLook,
          display: 'flex',
          alignItems: 'center',
          justifyContent: 'center',
          padding: 0,
        }}
      >
        <Plus size={15} />
      </button>
      <div
        style={{
          flex: '1 1 auto',
          minHeight: 0,
          overflowY: 'auto',
          display: 'flex',
          flexDirection: 'column',
          alignItems: 'center',
          gap: '6px',
        }}
      >
        {p.rows.map((w) => {
          const active = w.id === p.activeId;
          return (
            <button
              key={w.id}
              type="button"
              data-rail-ws={w.id}
              title={w.name}
              onClick={() => p.onSelect(w.id)}
              style={{
                position: 'relative',
                width: '32px',
                height: '32px',
                flex: 'none',
                borderRadius: '8px',
                background: active ? tokens.bgElevated : 'transparent',
                border: `1px solid ${active ? tokens.borderStrong : 'transparent'}`,
                display: 'flex',
                alignItems: 'center',
                justifyContent: 'center',
                padding: 0,
              }}
            >
              <StateRing w={w} size={12} />
              {w.unread && <Dot color={tokens.accent} place={{ position: 'absolute', top: '3px', right: '3px' }} />}
            </button>
          );
        })}
      </div>
      <Dot
        data-rail-dot=""
        title={connectionText(p.connected)}
        size={8}
        color={p.connected ? tokens.stDone : tokens.textMuted}
      />
    </div>
  );
}
