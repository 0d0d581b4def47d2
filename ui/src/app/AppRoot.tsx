// The page's root: the only owner of page state. Everything else is drawn
// from this state and reports user actions back through callbacks.

import type { CSSProperties } from 'preact';
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import * as client from '../client';
import type { DaemonEvent, Group, HealthReply, UpdateInfo, WorkspaceView } from '../client/types';
import { applyTheme, buildPalette, tokens } from '../theme';
import { DeleteWorkspaceDialog } from '../dialogs/DeleteWorkspaceDialog';
import { NewWorkspaceDialog } from '../dialogs/NewWorkspaceDialog';
import { EventCenter } from '../events/EventCenter';
import { SettingsDialog } from '../settings/SettingsDialog';
import { isPageNewWorkspaceKey } from '../terminal/widget';
import { Sidebar } from '../sidebar/Sidebar';
import { TopBar } from '../topbar/TopBar';
import { PresetBar } from '../workspace/PresetBar';
import { WorkspaceCanvas } from '../workspace/WorkspaceCanvas';
import { type ColumnFlags, placeColumns, showColumn, toggleColumn } from './columns';
import { EVENTS_OPEN_KEY, notifyDesktop, readFlag, SIDEBAR_OPEN_KEY, writeFlag } from './notify';
import { applyDaemonEvent, type DaemonCopy, daemonEventEffects, type EventEffect } from './daemonEvents';
import {
  activeAfterClose,
  countUnread,
  eventLabel,
  focusedPane,
  isSearchShortcut,
  layoutSurfaceIds,
  mergeEvents,
  surfaceMaps,
} from './state';

export const UPDATE_INTERVAL_MS = 21_600_000;
const ignore = (): void => {};

// A side column drawn over the canvas in a window too narrow to give it room.
const floating: CSSProperties = {
  position: 'absolute',
  top: 0,
  bottom: 0,
  zIndex: 100,
  display: 'flex',
  boxShadow: '0 8px 32px rgba(0,0,0,0.45)',
};

function useWindowWidth(): number {
  const [width, setWidth] = useState(() => window.innerWidth);
  useEffect(() => {
    const onResize = (): void => setWidth(window.innerWidth);
    window.addEventListener('resize', onResize);
    return () => window.removeEventListener('resize', onResize);
  }, []);
  return width;
}

export function AppRoot() {
  const [groups, setGroups] = useState<Group[]>([]);
  const [workspaces, setWorkspaces] = useState<WorkspaceView[]>([]);
  const [activeId, setActiveId] = useState<string | null>(null);
  const [running, setRunning] = useState<Map<string, boolean>>(() => new Map());
  const [copy, setCopy] = useState<DaemonCopy>(() => ({ events: [], states: new Map(), config: null }));
  const { events, states, config } = copy;
  const [newWorkspaceOpen, setNewWorkspaceOpen] = useState(false);
  const [deleteTarget, setDeleteTarget] = useState<WorkspaceView | null>(null);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [columns, setColumns] = useState<ColumnFlags>(() => ({
    sidebarOpen: readFlag(SIDEBAR_OPEN_KEY, true),
    eventsOpen: readFlag(EVENTS_OPEN_KEY, true),
    front: 'sidebar',
  }));
  const { sidebarOpen, eventsOpen } = columns;
  const windowWidth = useWindowWidth();
  const placed = placeColumns(windowWidth, columns);
  const [health, setHealth] = useState<HealthReply | null>(null);
  const [update, setUpdate] = useState<UpdateInfo | null>(null);
  const [updateChecking, setUpdateChecking] = useState(false);
  const [remountKey, setRemountKey] = useState(0);
  const [connected, setConnected] = useState(false);
  const [chosenPaneId, setChosenPaneId] = useState<string | null>(null);
  const [searchSurfaceId, setSearchSurfaceId] = useState<string | null>(null);
  const [searchNonce, setSearchNonce] = useState(0);

  const unread = useMemo(() => countUnread(events), [events]);
  const active = workspaces.find((w) => w.id === activeId) ?? null;
  const layoutIds = useMemo(() => layoutSurfaceIds(active?.layout), [active?.layout]);
  const focusedId = focusedPane(layoutIds, chosenPaneId);
  const theme = config?.theme;
  const accent = config?.accent;
  const palette = useMemo(
    () => (theme === undefined || accent === undefined ? undefined : buildPalette(theme, accent)),
    [theme, accent],
  );
  const fontFamily = config?.font_family;
  const fontSize = config?.font_size;
  const font = useMemo(
    () => (fontFamily === undefined || fontSize === undefined ? undefined : { family: fontFamily, size: fontSize }),
    [fontFamily, fontSize],
  );

  // Read by the handlers installed once.
  const current = useRef({ activeId, workspaces, focusedId, config });
  current.current = { activeId, workspaces, focusedId, config };

  const ops = useMemo(() => {
    const loadStatus = (): Promise<void> =>
      client.status().then((reply) => {
        setGroups(reply.groups);
        setWorkspaces(reply.workspaces);
        const maps = surfaceMaps(reply);
        setRunning(maps.running);
        setCopy((c) => ({ ...c, states: maps.states }));
        const first = reply.workspaces[0];
        if (first) setActiveId((prev) => prev ?? first.id);
      }, ignore);

    const loadEvents = (): Promise<void> =>
      client
        .event_log()
        .then((reply) => setCopy((c) => ({ ...c, events: mergeEvents(c.events, reply.events) })), ignore);

    const loadHealth = (): Promise<void> =>
      client.health().then(
        (reply) => {
          setHealth(reply);
          setConnected(true);
        },
        () => setConnected(false),
      );

    const loadConfig = (): Promise<void> =>
      client.get_config().then((config) => {
        setCopy((c) => ({ ...c, config }));
        applyTheme(config.theme, config.accent);
      }, ignore);

    const loadAll = (): void => {
      void loadStatus();
      void loadEvents();
      void loadHealth();
      void loadConfig();
    };

    const checkForUpdate = (): Promise<void> => {
      setUpdateChecking(true);
      return client
        .check_update()
        .then(setUpdate, ignore)
        .finally(() => setUpdateChecking(false));
    };

    const selectWorkspace = (id: string): void => {
      setActiveId(id);
      setChosenPaneId(null);
      client.set_workspace_meta(id, { unread: false }).catch(ignore);
    };

    const runEffect = (fx: EventEffect): void => {
      switch (fx.effect) {
        case 'reload_status':
          void loadStatus();
          return;
        case 'mark_unread':
          client.set_workspace_meta(fx.workspaceId, { unread: true }).catch(ignore);
          return;
        case 'notify': {
          const r = fx.record;
          notifyDesktop(r.surface_id, eventLabel(r), r.workspace_name, r.kind).catch(ignore);
          return;
        }
        case 'apply_theme':
          applyTheme(fx.config.theme, fx.config.accent);
      }
    };

    const onDaemonEvent = (e: DaemonEvent): void => {
      setCopy((c) => applyDaemonEvent(c, e));
      for (const fx of daemonEventEffects(e, current.current.workspaces, current.current.activeId)) runEffect(fx);
    };

    const onDisconnected = (): void => {
      setConnected(false);
      loadAll();
    };

    const onReconnected = (): void => {
      setConnected(true);
      setRemountKey((k) => k + 1);
      loadAll();
    };

    const openSearch = (): void => {
      const id = current.current.focusedId;
      if (id === null) return;
      setSearchSurfaceId(id);
      setSearchNonce((n) => n + 1);
    };

    const onKeyDown = (e: KeyboardEvent): void => {
      if (isPageNewWorkspaceKey(e)) {
        e.preventDefault();
        setNewWorkspaceOpen(true);
        return;
      }
      if (!isSearchShortcut(e, current.current.activeId, current.current.focusedId)) return;
      e.preventDefault();
      openSearch();
    };

    const confirmDelete = (target: WorkspaceView): void => {
      setDeleteTarget(null);
      client.close_workspace(target.id).then(() => {
        setActiveId((prev) => activeAfterClose(current.current.workspaces, prev, target.id));
        void loadStatus();
      }, ignore);
    };

    // What the top bar, preset bar, event centre and dialogs report back.
    const actions = {
      toggleSidebar: () => setColumns((f) => toggleColumn(window.innerWidth, f, 'sidebar')),
      toggleEvents: () => setColumns((f) => toggleColumn(window.innerWidth, f, 'events')),
      showEvents: () => setColumns((f) => showColumn(f, 'events')),
      openSettings: () => {
        if (current.current.config !== null) setSettingsOpen(true);
      },
      closeSettings: () => setSettingsOpen(false),
      reloadAfterRestart: () => {
        void loadHealth();
        void loadStatus();
      },
      checkForUpdate,
      selectWorkspace,
      newWorkspace: () => setNewWorkspaceOpen(true),
      newWorkspaceDone: (id: string) => {
        setNewWorkspaceOpen(false);
        setActiveId(id);
        void loadStatus();
      },
      newWorkspaceCancel: () => setNewWorkspaceOpen(false),
      deleteWorkspace: (w: WorkspaceView) => setDeleteTarget(w),
      deleteCancel: () => setDeleteTarget(null),
      deleteConfirm: confirmDelete,
      applyPreset: (presetId: string) => {
        const id = current.current.activeId;
        if (id !== null) client.apply_preset(id, presetId, []).catch(ignore);
      },
      presetSearch: openSearch,
      markAllRead: () => client.mark_read({ target: 'all' }).catch(ignore),
      clearEvents: () => client.clear_events().catch(ignore),
      selectRecord: (surfaceId: string, id: number) => {
        client.focus(surfaceId).catch(ignore);
        client.mark_read({ target: 'ids', value: [id] }).catch(ignore);
      },
    };

    return {
      actions,
      loadStatus,
      loadAll,
      loadHealth,
      checkForUpdate,
      selectWorkspace,
      onDaemonEvent,
      onDisconnected,
      onReconnected,
      onKeyDown,
      openSearch,
      confirmDelete,
    };
  }, []);

  useEffect(() => {
    ops.loadAll();
    const unlisten: Array<Promise<() => Promise<void>>> = [
      client.onDaemonEvent(ops.onDaemonEvent),
      client.onPageEvent('vornish:disconnected', ops.onDisconnected),
      client.onPageEvent('vornish:reconnected', ops.onReconnected),
    ];
    for (const p of unlisten) p.catch(ignore);
    window.addEventListener('keydown', ops.onKeyDown);
    void ops.checkForUpdate();
    const timer = setInterval(() => void ops.checkForUpdate(), UPDATE_INTERVAL_MS);
    return () => {
      clearInterval(timer);
      window.removeEventListener('keydown', ops.onKeyDown);
      for (const p of unlisten) p.then((off) => off(), ignore).catch(ignore);
    };
  }, [ops]);

  useEffect(() => writeFlag(EVENTS_OPEN_KEY, eventsOpen), [eventsOpen]);
  useEffect(() => writeFlag(SIDEBAR_OPEN_KEY, sidebarOpen), [sidebarOpen]);

  const a = ops.actions;
  const sidebar = (railMode: boolean) => (
    <Sidebar
      railMode={railMode}
      groups={groups}
      workspaces={workspaces}
      activeId={activeId}
      onSelect={a.selectWorkspace}
      onNew={a.newWorkspace}
      onDelete={a.deleteWorkspace}
      health={health}
      connected={connected}
    />
  );
  const eventCenter = (
    <EventCenter events={events} onMarkAllRead={a.markAllRead} onClear={a.clearEvents} onSelect={a.selectRecord} />
  );
  return (
    <div style={{ display: 'flex', flexDirection: 'column', height: '100vh', background: tokens.bgApp }}>
      <TopBar
        active={active}
        sidebarOpen={placed.sidebar !== 'off'}
        onToggleSidebar={a.toggleSidebar}
        eventsOpen={placed.events !== 'off'}
        onToggleEvents={a.toggleEvents}
        onShowEvents={a.showEvents}
        unread={unread}
        onOpenSettings={a.openSettings}
        update={update}
        updateChecking={updateChecking}
        onCheckUpdate={() => void a.checkForUpdate()}
      />
      <div style={{ position: 'relative', display: 'flex', flex: '1 1 auto', minHeight: 0 }}>
        {sidebar(placed.sidebar !== 'docked')}
        {placed.sidebar === 'floating' && (
          <div data-floating="" style={{ ...floating, left: 0 }}>
            {sidebar(false)}
          </div>
        )}
        <div style={{ display: 'flex', flexDirection: 'column', flex: '1 1 auto', minWidth: 0 }}>
          {active && (
            <PresetBar selected="" onSelect={ops.actions.applyPreset} onOpenSearch={ops.actions.presetSearch} />
          )}
          <div style={{ position: 'relative', flex: '1 1 auto', minHeight: 0 }}>
            {active ? (
              <WorkspaceCanvas
                key={remountKey}
                workspaceId={active.id}
                layout={active.layout}
                running={running}
                states={states}
                surfaces={active.surfaces}
                focusedId={focusedId}
                onFocus={setChosenPaneId}
                zoomed={active.zoomed}
                searchSurfaceId={searchSurfaceId}
                searchNonce={searchNonce}
                onCloseSearch={() => setSearchSurfaceId(null)}
                font={font}
                palette={palette}
              />
            ) : (
              <div style={{ color: tokens.textMuted, padding: '24px' }}>No workspace — create one to begin.</div>
            )}
          </div>
        </div>
        {placed.events === 'docked' && eventCenter}
        {placed.events === 'floating' && (
          <div data-floating="" style={{ ...floating, right: 0 }}>
            {eventCenter}
          </div>
        )}
      </div>
      {settingsOpen && config && (
        <SettingsDialog config={config} health={health} onClose={a.closeSettings} onReload={a.reloadAfterRestart} />
      )}
      {newWorkspaceOpen && <NewWorkspaceDialog onDone={a.newWorkspaceDone} onCancel={a.newWorkspaceCancel} />}
      {deleteTarget && (
        <DeleteWorkspaceDialog
          name={deleteTarget.name}
          activeCount={Object.values(deleteTarget.surfaces ?? {}).filter((s) => s.running === true).length}
          onConfirm={() => a.deleteConfirm(deleteTarget)}
          onCancel={a.deleteCancel}
        />
      )}
    </div>
  );
}
