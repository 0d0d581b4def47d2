// One workspace row of the full sidebar: the state ring, the name (or its
// rename editor), the star and trash on hover, the unread dot and the count
// of surfaces. The row only reports; the sidebar owns every change.

import { Star, Trash2 } from 'lucide-preact';
import type { WorkspaceView } from '../client/types';
import { fonts, tokens } from '../theme';
import { CountPill } from '../widgets/CountPill';
import { Dot } from '../widgets/Dot';
import { IconAction } from '../widgets/IconButton';
import { RenameEditor } from './RenameEditor';
import { surfaceCount } from './rules';
import { StateRing } from './StateRing';

export interface RowProps {
  w: WorkspaceView;
  section: string;
  index: number;
  active: boolean;
  hovered: boolean;
  dragging: boolean;
  /** The rename editor's text while it is open. */
  rename: string | null;
  onPress: (e: MouseEvent) => void;
  onSelect: () => void;
  onEnter: () => void;
  onLeave: () => void;
  onRenameOpen: () => void;
  onRenameText: (text: string) => void;
  onRenameCommit: () => void;
  onRenameCancel: () => void;
  onPin: () => void;
  onDelete: () => void;
}

export function Row(p: RowProps) {
  const { w } = p;
  return (
    <div
      data-ws-id={w.id}
      data-ws-section={p.section}
      data-ws-index={String(p.index)}
      onMouseDown={p.onPress}
      onClick={p.onSelect}
      onMouseEnter={p.onEnter}
      onMouseLeave={p.onLeave}
      style={{
        height: '34px',
        flex: 'none',
        padding: '0 8px',
        borderRadius: '6px',
        display: 'flex',
        alignItems: 'center',
        gap: '8px',
        fontFamily: fonts.ui,
        fontSize: '13px',
        background: p.active ? tokens.bgElevated : 'transparent',
        color: p.active ? tokens.textPrimary : tokens.textSecondary,
        fontWeight: p.active ? 600 : 400,
        opacity: p.dragging ? 0.5 : 1,
        cursor: p.dragging ? 'grabbing' : 'pointer',
      }}
    >
      <StateRing w={w} size={10} />
      {p.rename !== null ? (
        <RenameEditor text={p.rename} onText={p.onRenameText} onCommit={p.onRenameCommit} onCancel={p.onRenameCancel} />
      ) : (
        <span
          data-ws-name=""
          title="Двойной клик — переименовать"
          onDblClick={p.onRenameOpen}
          style={{ flex: '1 1 auto', minWidth: 0, overflow: 'hidden', textOverflow: 'ellipsis', whiteSpace: 'nowrap' }}
        >
          {w.name}
        </span>
      )}
      {(p.hovered || w.pinned) && (
        <IconAction data-ws-star="" label={w.pinned ? 'Unpin' : 'Pin'} onAct={p.onPin}>
          {w.pinned ? (
            <Star size={14} color={tokens.stWait} fill={tokens.stWait} />
          ) : (
            <Star size={14} color={tokens.textMuted} />
          )}
        </IconAction>
      )}
      {p.hovered && (
        <IconAction data-ws-trash="" label="Delete workspace" onAct={p.onDelete}>
          <Trash2 size={14} color={tokens.textMuted} />
        </IconAction>
      )}
      {w.unread && <Dot data-ws-unread="" color={tokens.accent} />}
      <CountPill data-ws-count="" count={surfaceCount(w)} />
    </div>
  );
}
