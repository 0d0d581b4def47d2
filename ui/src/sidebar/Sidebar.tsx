// The workspace sidebar: sections of workspace rows in full mode, a column of
// buttons in rail mode. It keeps view state only (collapsed groups, hover,
// the reorder drag, the rename editor); every change goes to the daemon and
// comes back through a status reload.

import type { CSSProperties, JSX } from 'preact';
import { ChevronDown, ChevronRight, Plus, Star } from 'lucide-preact';
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import * as client from '../client';
import type { Group, HealthReply, WorkspaceView } from '../client/types';
import { fonts, tokens } from '../theme';
import { Dot } from '../widgets/Dot';
import { raisedLook } from '../widgets/looks';
import { RailSidebar } from './RailSidebar';
import { useRowReorder } from './reorder';
import { Row } from './Row';
import {
  buildSections,
  connectionText,
  FAV_KEY,
  footerTooltip,
  railOrder,
  renameResult,
  sidebarUptimeText,
  UNGROUPED_KEY,
} from './rules';

export const SIDEBAR_TICK_MS = 30_000;
const ignore = (): void => {};

export interface SidebarProps {
  railMode: boolean;
  groups: Group[];
  workspaces: WorkspaceView[];
  activeId: string | null;
  onSelect: (id: string) => void;
  onNew: () => void;
  onDelete: (w: WorkspaceView) => void;
  health: HealthReply | null;
  connected: boolean;
}

const headerStyle: CSSProperties = {
  height: '24px',
  padding: '0 4px',
  display: 'flex',
  alignItems: 'center',
  gap: '7px',
  flex: 'none',
  fontFamily: fonts.ui,
  fontSize: '11px',
  fontWeight: 700,
  letterSpacing: '0.5px',
  color: tokens.textSecondary,
};

export function Sidebar(props: SidebarProps) {
  const { railMode, groups, workspaces, activeId, onSelect, onNew, onDelete, health, connected } = props;
  const [collapsed, setCollapsed] = useState<ReadonlyMap<string, true>>(() => new Map());
  const [hovered, setHovered] = useState<string | null>(null);
  const [rename, setRename] = useState<{ id: string; text: string } | null>(null);
  const [, setTick] = useState(0);

  const sections = useMemo(() => buildSections(groups, workspaces), [groups, workspaces]);

  const latest = useRef({ workspaces, rename });
  latest.current = { workspaces, rename };
  const { dragged, insertion, press, clickSelects } = useRowReorder();

  useEffect(() => {
    const timer = setInterval(() => setTick((t) => t + 1), SIDEBAR_TICK_MS);
    return () => clearInterval(timer);
  }, []);

  // ---- rename --------------------------------------------------------------

  // Reads and closes the editor in one step, so a blur after Enter sends nothing.
  const commitRename = (): void => {
    const r = latest.current.rename;
    if (r === null) return;
    latest.current.rename = null;
    setRename(null);
    const w = latest.current.workspaces.find((x) => x.id === r.id);
    const name = renameResult(r.text, w);
    if (name !== null) client.set_workspace_meta(r.id, { name }).catch(ignore);
  };
  const cancelRename = (): void => {
    latest.current.rename = null;
    setRename(null);
  };

  const togglePin = (w: WorkspaceView): void => {
    client.set_workspace_meta(w.id, { pinned: !w.pinned }).catch(ignore);
  };

  const toggleGroup = (id: string): void =>
    setCollapsed((m) => {
      const next = new Map(m);
      if (next.has(id)) next.delete(id);
      else next.set(id, true);
      return next;
    });

  if (railMode) {
    return (
      <RailSidebar
        rows={railOrder(sections)}
        activeId={activeId}
        connected={connected}
        onSelect={onSelect}
        onNew={onNew}
      />
    );
  }

  // The hit area reaches over the list's gaps on both sides of the line.
  const insertionLine = (
    <div key="__line" data-insertion-line="" style={{ padding: '2px 0', margin: '-2px 0' }}>
      <div style={insertionLineStyle} />
    </div>
  );

  const renderSection = (key: string, rows: WorkspaceView[]) => {
    const lineAt = insertion && insertion.section === key ? insertion.gap : -1;
    const out: JSX.Element[] = [];
    rows.forEach((w, index) => {
      if (lineAt === index) out.push(insertionLine);
      out.push(
        <Row
          key={w.id}
          w={w}
          section={key}
          index={index}
          active={w.id === activeId}
          hovered={hovered === w.id}
          dragging={dragged?.id === w.id}
          rename={rename?.id === w.id ? rename.text : null}
          onPress={(e) => press(e, w, key, rows)}
          onSelect={() => {
            if (clickSelects()) onSelect(w.id);
          }}
          onEnter={() => setHovered(w.id)}
          onLeave={() => setHovered((h) => (h === w.id ? null : h))}
          onRenameOpen={() => {
            const next = { id: w.id, text: w.name };
            latest.current.rename = next;
            setRename(next);
          }}
          onRenameText={(text) => {
            const next = { id: w.id, text };
            latest.current.rename = next;
            setRename(next);
          }}
          onRenameCommit={commitRename}
          onRenameCancel={cancelRename}
          onPin={() => togglePin(w)}
          onDelete={() => onDelete(w)}
        />,
      );
    });
    if (lineAt >= 0 && lineAt >= rows.length) out.push(insertionLine);
    return out;
  };

  return (
    <div
      data-sidebar="full"
      style={{
        width: '248px',
        flex: 'none',
        height: '100%',
        padding: '14px',
        background: tokens.bgSidebar,
        display: 'flex',
        flexDirection: 'column',
        minHeight: 0,
        boxSizing: 'border-box',
      }}
    >
      <button
        type="button"
        onClick={onNew}
        style={{
          width: '100%',
          height: '34px',
          flex: 'none',
          marginBottom: '16px',
          ...raisedLook,
          borderRadius: '7px',
          fontFamily: fonts.ui,
          fontSize: '13px',
          fontWeight: 600,
          display: 'flex',
          alignItems: 'center',
          justifyContent: 'center',
          // The hint is longer than the Mac one; tighter gaps and a smaller
          // hint keep 10 px on both sides of the 220 px button (with its border).
          gap: '6px',
          whiteSpace: 'nowrap',
          padding: '0 9px',
        }}
      >
        <Plus size={14} style={{ flex: 'none' }} />
        <span style={{ minWidth: 0, overflow: 'hidden', textOverflow: 'ellipsis' }}>New workspace</span>
        <span
          style={{ flex: 'none', fontFamily: fonts.mono, fontSize: '10px', color: tokens.textMuted, fontWeight: 400 }}
        >
          Ctrl+Shift+N
        </span>
      </button>

      <div
        data-ws-list=""
        style={{
          flex: '1 1 auto',
          minHeight: 0,
          overflowY: 'auto',
          display: 'flex',
          flexDirection: 'column',
          gap: '2px',
        }}
      >
        {sections.fav.length > 0 && (
          <div style={{ display: 'flex', flexDirection: 'column', gap: '2px', marginBottom: '8px' }}>
            <div style={headerStyle}>
              <Star size={12} color={tokens.stWait} fill={tokens.stWait} />
              <span>FAVORITES</span>
            </div>
            {renderSection(FAV_KEY, sections.fav)}
          </div>
        )}
        {sections.groups.map((g) => {
          const isCollapsed = collapsed.has(g.group.id);
          const Chevron = isCollapsed ? ChevronRight : ChevronDown;
          return (
            <div key={g.key} style={{ display: 'flex', flexDirection: 'column', gap: '2px', marginBottom: '8px' }}>
              <div
                data-group-header={g.group.id}
                onClick={() => toggleGroup(g.group.id)}
                style={{ ...headerStyle, cursor: 'pointer' }}
              >
                <Chevron size={13} color={tokens.textMuted} />
                {/* A daemon value: set as a colour property only. */}
                <span
                  style={{
                    width: '8px',
                    height: '8px',
                    borderRadius: '2px',
                    flex: 'none',
                    backgroundColor: g.group.color,
                  }}
                />
                <span style={{ overflow: 'hidden', textOverflow: 'ellipsis', whiteSpace: 'nowrap' }}>
                  {g.group.name.toUpperCase()}
                </span>
              </div>
              {!isCollapsed && renderSection(g.key, g.rows)}
            </div>
          );
        })}
        {sections.ungrouped.length > 0 && (
          <div style={{ display: 'flex', flexDirection: 'column', gap: '2px', marginTop: '4px' }}>
            {renderSection(UNGROUPED_KEY, sections.ungrouped)}
          </div>
        )}
      </div>

      <div
        data-sidebar-footer=""
        title={footerTooltip(health)}
        style={{
          height: '30px',
          flex: 'none',
          marginTop: '10px',
          padding: '0 6px',
          borderRadius: '6px',
          background: tokens.bgPanel,
          display: 'flex',
          alignItems: 'center',
          gap: '8px',
        }}
      >
        <Dot color={connected ? tokens.stDone : tokens.textMuted} />
        <span style={{ fontFamily: fonts.mono, fontSize: '11px', color: tokens.textSecondary, whiteSpace: 'nowrap' }}>
          {connectionText(connected)}
        </span>
        <span style={{ flex: '1 1 auto' }} />
        <span style={{ fontFamily: fonts.mono, fontSize: '11px', color: tokens.textMuted, whiteSpace: 'nowrap' }}>
          {health ? sidebarUptimeText(health.started_at_ms) : ''}
        </span>
      </div>
    </div>
  );
}

const insertionLineStyle: CSSProperties = {
  height: '2px',
  margin: '1px 0',
  borderRadius: '2px',
  background: tokens.accent,
  flex: 'none',
};
