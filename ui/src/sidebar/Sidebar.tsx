// The workspace sidebar: sections of workspace rows in full mode, a column of
// buttons in rail mode. It keeps view state only; every change goes to the
// daemon and comes back through a status reload.

import type { CSSProperties } from 'preact';
import { ChevronDown, ChevronRight, Plus, Star, Trash2 } from 'lucide-preact';
import type { JSX } from 'preact';
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import * as client from '../client';
import type { Group, HealthReply, WorkspaceView } from '../client/types';
import { fonts, stateColor, tokens } from '../theme';
import {
  aggregatedState,
  buildSections,
  dragBegins,
  FAV_KEY,
  footerTooltip,
  gapFor,
  railOrder,
  renameResult,
  reorderRequests,
  sectionRows,
  sidebarUptimeText,
  surfaceCount,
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

interface Insertion {
  section: string;
  gap: number;
}

interface Press {
  id: string;
  section: string;
  rows: WorkspaceView[];
  x: number;
  y: number;
  began: boolean;
  savedUserSelect: string;
  insertion: Insertion | null;
}

const ringStyle = (w: WorkspaceView, size: number): CSSProperties => ({
  width: `${size}px`,
  height: `${size}px`,
  flex: 'none',
  borderRadius: '50%',
  border: `2px solid ${stateColor(aggregatedState(w)) ?? tokens.stIdle}`,
  background: 'transparent',
  boxSizing: 'border-box',
});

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
  const [dragged, setDragged] = useState<{ id: string; section: string } | null>(null);
  const [insertion, setInsertion] = useState<Insertion | null>(null);
  const [rename, setRename] = useState<{ id: string; text: string } | null>(null);
  const [, setTick] = useState(0);

  const sections = useMemo(() => buildSections(groups, workspaces), [groups, workspaces]);

  const latest = useRef({ workspaces, rename });
  latest.current = { workspaces, rename };
  const press = useRef<Press | null>(null);
  // The click that follows a drag's release is not a selection.
  const swallowClick = useRef(false);
  const endGesture = useRef<(() => void) | null>(null);

  useEffect(() => {
    const timer = setInterval(() => setTick((t) => t + 1), SIDEBAR_TICK_MS);
    return () => {
      clearInterval(timer);
      endGesture.current?.();
    };
  }, []);

  // ---- drag-reorder --------------------------------------------------------

  const targetAt = (x: number, y: number, p: Press): Insertion | null => {
    const el = document.elementFromPoint(x, y);
    // Drawing the line moves the rows below it; while the pointer is over the
    // line (which names no row) the insertion point it shows stays.
    if (el instanceof Element && el.closest('[data-insertion-line]')) return p.insertion;
    const row = el instanceof Element ? el.closest('[data-ws-id]') : null;
    if (!(row instanceof HTMLElement) || row.dataset.wsSection !== p.section) return null;
    const index = Number(row.dataset.wsIndex);
    if (!Number.isInteger(index)) return null;
    const rect = row.getBoundingClientRect();
    return { section: p.section, gap: gapFor(index, y, rect.top, rect.height) };
  };

  const startPress = (e: MouseEvent, w: WorkspaceView, section: string, rows: WorkspaceView[]): void => {
    if (e.button !== 0) return;
    endGesture.current?.();
    swallowClick.current = false;
    const p: Press = {
      id: w.id,
      section,
      rows: rows.slice(),
      x: e.clientX,
      y: e.clientY,
      began: false,
      savedUserSelect: '',
      insertion: null,
    };
    press.current = p;

    // Ends the gesture; a drop only when asked to and a drag had begun.
    const finish = (drop: boolean): void => {
      window.removeEventListener('mousemove', onMove);
      window.removeEventListener('mouseup', onUp);
      window.removeEventListener('blur', onBlur);
      endGesture.current = null;
      press.current = null;
      if (p.began) {
        document.body.style.userSelect = p.savedUserSelect;
        swallowClick.current = drop;
        // A release off the pressed row gives no row click to swallow.
        if (drop) setTimeout(() => (swallowClick.current = false), 0);
      }
      setDragged(null);
      setInsertion(null);
      const at = p.insertion;
      if (!drop || !p.began || at === null || at.section !== p.section) return;
      for (const r of reorderRequests(p.rows, p.id, at.gap)) {
        client.set_workspace_meta(r.id, { order: r.order }).catch(ignore);
      }
    };
    const onMove = (ev: MouseEvent): void => {
      // The release happened where we could not see it: cancel.
      if ((ev.buttons & 1) === 0) {
        finish(false);
        return;
      }
      if (!p.began) {
        if (!dragBegins(ev.clientX - p.x, ev.clientY - p.y)) return;
        p.began = true;
        p.savedUserSelect = document.body.style.userSelect;
        document.body.style.userSelect = 'none';
        setDragged({ id: p.id, section: p.section });
      }
      p.insertion = targetAt(ev.clientX, ev.clientY, p);
      setInsertion(p.insertion);
    };
    const onUp = (): void => finish(true);
    const onBlur = (): void => finish(false);
    window.addEventListener('mousemove', onMove);
    window.addEventListener('mouseup', onUp);
    window.addEventListener('blur', onBlur);
    endGesture.current = () => finish(false);
  };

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
          onPress={(e) => startPress(e, w, key, rows)}
          onSelect={() => {
            if (swallowClick.current) swallowClick.current = false;
            else onSelect(w.id);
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
          background: tokens.bgElevated,
          border: `1px solid ${tokens.borderStrong}`,
          borderRadius: '7px',
          color: tokens.textPrimary,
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
        <span style={{ flex: 'none', fontFamily: fonts.mono, fontSize: '10px', color: tokens.textMuted, fontWeight: 400 }}>
          Ctrl+Shift+N
        </span>
      </button>

      <div
        data-ws-list=""
        style={{ flex: '1 1 auto', minHeight: 0, overflowY: 'auto', display: 'flex', flexDirection: 'column', gap: '2px' }}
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
                <span style={{ width: '8px', height: '8px', borderRadius: '2px', flex: 'none', backgroundColor: g.group.color }} />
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
        <span
          style={{
            width: '7px',
            height: '7px',
            borderRadius: '50%',
            flex: 'none',
            background: connected ? tokens.stDone : tokens.textMuted,
          }}
        />
        <span style={{ fontFamily: fonts.mono, fontSize: '11px', color: tokens.textSecondary, whiteSpace: 'nowrap' }}>
          {connected ? 'vornishd · live' : 'vornishd · offline'}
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

interface RowProps {
  w: WorkspaceView;
  section: string;
  index: number;
  active: boolean;
  hovered: boolean;
  dragging: boolean;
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

const stop = (e: Event): void => e.stopPropagation();

function Row(p: RowProps) {
  const { w } = p;
  const iconButton: CSSProperties = {
    display: 'flex',
    flex: 'none',
    cursor: 'pointer',
    background: 'none',
    border: 'none',
    padding: 0,
  };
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
      <span style={ringStyle(w, 10)} />
      {p.rename !== null ? (
        <RenameEditor
          text={p.rename}
          onText={p.onRenameText}
          onCommit={p.onRenameCommit}
          onCancel={p.onRenameCancel}
        />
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
        <span
          role="button"
          aria-label={w.pinned ? 'Unpin' : 'Pin'}
          data-ws-star=""
          onMouseDown={stop}
          onClick={(e) => {
            e.stopPropagation();
            p.onPin();
          }}
          style={iconButton}
        >
          {w.pinned ? (
            <Star size={14} color={tokens.stWait} fill={tokens.stWait} />
          ) : (
            <Star size={14} color={tokens.textMuted} />
          )}
        </span>
      )}
      {p.hovered && (
        <span
          role="button"
          aria-label="Delete workspace"
          data-ws-trash=""
          onMouseDown={stop}
          onClick={(e) => {
            e.stopPropagation();
            p.onDelete();
          }}
          style={iconButton}
        >
          <Trash2 size={14} color={tokens.textMuted} />
        </span>
      )}
      {w.unread && (
        <span
          data-ws-unread=""
          style={{ width: '7px', height: '7px', borderRadius: '50%', flex: 'none', background: tokens.accent }}
        />
      )}
      <span
        data-ws-count=""
        style={{
          height: '18px',
          minWidth: '18px',
          padding: '0 6px',
          borderRadius: '9px',
          flex: 'none',
          background: tokens.bgApp,
          fontFamily: fonts.mono,
          fontSize: '11px',
          color: tokens.textSecondary,
          display: 'flex',
          alignItems: 'center',
          justifyContent: 'center',
          boxSizing: 'border-box',
          fontWeight: 400,
        }}
      >
        {String(surfaceCount(w))}
      </span>
    </div>
  );
}

function RenameEditor(p: { text: string; onText: (t: string) => void; onCommit: () => void; onCancel: () => void }) {
  const ref = useRef<HTMLInputElement>(null);
  useLayoutEffect(() => {
    ref.current?.focus();
  }, []);
  return (
    <input
      ref={ref}
      data-ws-rename=""
      type="text"
      value={p.text}
      onInput={(e) => p.onText((e.currentTarget as HTMLInputElement).value)}
      onFocus={(e) => (e.currentTarget as HTMLInputElement).select()}
      onBlur={p.onCommit}
      onMouseDown={stop}
      onClick={stop}
      onDblClick={stop}
      onKeyDown={(e) => {
        e.stopPropagation();
        if (e.key === 'Enter') {
          e.preventDefault();
          p.onCommit();
        } else if (e.key === 'Escape') {
          e.preventDefault();
          p.onCancel();
        }
      }}
      style={{
        flex: '1 1 auto',
        minWidth: 0,
        width: '0',
        background: tokens.bgApp,
        color: tokens.textPrimary,
        border: `1px solid ${tokens.accent}`,
        borderRadius: '4px',
        padding: '2px 6px',
        fontFamily: fonts.ui,
        fontSize: '13px',
        outline: 'none',
      }}
    />
  );
}

function RailSidebar(p: {
  rows: WorkspaceView[];
  activeId: string | null;
  connected: boolean;
  onSelect: (id: string) => void;
  onNew: () => void;
}) {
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
          background: tokens.bgElevated,
          border: `1px solid ${tokens.borderStrong}`,
          color: tokens.textPrimary,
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
              <span style={ringStyle(w, 12)} />
              {w.unread && (
                <span
                  style={{
                    position: 'absolute',
                    top: '3px',
                    right: '3px',
                    width: '7px',
                    height: '7px',
                    borderRadius: '50%',
                    background: tokens.accent,
                  }}
                />
              )}
            </button>
          );
        })}
      </div>
      <span
        data-rail-dot=""
        title={p.connected ? 'vornishd · live' : 'vornishd · offline'}
        style={{
          width: '8px',
          height: '8px',
          borderRadius: '50%',
          flex: 'none',
          background: p.connected ? tokens.stDone : tokens.textMuted,
        }}
      />
    </div>
  );
}
