// A stand-in for the test host, for browser tests of the page alone: serves
// dist/ over HTTP on 127.0.0.1 and speaks the WebSocket wire of ws-bridge.js
// on /__ipc, answering page commands from a small in-memory daemon stub with
// one workspace and one running surface to start with. Commands change its
// state as the daemon would, the layout commands each workspace's layout, and
// raise the daemon's events after the answer; setState plays an agent hook's
// report. Output written by the test goes to the surface's latest channel;
// every call is recorded.
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { extname, join, normalize } from 'node:path';
import { randomBytes } from 'node:crypto';
import { WebSocketServer } from 'ws';
import { leafIds, moveSurface, PRESET_SLOTS, presetTree, removeLeaf, setRatios } from './layout-model.mjs';

const TYPES = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.woff2': 'font/woff2',
  '.woff': 'font/woff',
  '.ttf': 'font/ttf',
};

export async function startStubHost({ dist, snapshot = '' }) {
  const token = randomBytes(16).toString('hex');
  const state = {
    calls: [],
    ops: [],
    listening: new Set(),
    channels: new Map(), // surface id -> { id, seq }
    focused: false,
    // What the notification operations answer.
    notification: { granted: true, answer: 'granted' },
  };
  let socket = null;

  const http = createServer(async (req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname)).replace(/^\/+/, '');
    const file = path === '' || !path.startsWith('assets/') ? 'index.html' : path;
    try {
      const body = await readFile(join(dist, file));
      res.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });

  const wss = new WebSocketServer({ noServer: true });
  http.on('upgrade', (req, sock, head) => {
    const url = new URL(req.url, 'http://x');
    if (url.pathname !== '/__ipc' || url.searchParams.get('token') !== token) {
      sock.destroy();
      return;
    }
    wss.handleUpgrade(req, sock, head, (ws) => {
      socket = ws;
      ws.on('message', (data) => {
        const { n, text } = JSON.parse(String(data));
        if (typeof text !== 'string') return; // the page has run a delivery: nothing waits for it here
        const answer = handle(JSON.parse(text));
        ws.send(JSON.stringify({ n, answer: JSON.stringify(answer) }));
        for (const [name, data] of announced.splice(0)) evt(name, data);
      });
    });
  });

  // A small in-memory daemon: enough state for the page's commands to change
  // something and for the daemon's events to follow, as the real one does.
  const daemon = {
    groups: [],
    workspaces: [
      {
        id: 'w_1',
        path: '/tmp',
        name: 'stub',
        group_id: null,
        order: 0,
        unread: false,
        pinned: false,
        layout: { leaf: { surface_id: 's_1' } },
        zoomed: null,
        surfaces: { s_1: { spec: { cwd: '/tmp', agent_label: null }, running: true, state: 'idle' } },
      },
    ],
    events: [],
    nextId: 1,
    nextWs: 2,
    nextSurface: 2,
    config: { default_shell: '/bin/sh', font_family: '', font_size: 13, theme: 'dark', accent: 'blue' },
    health: { version: '0.1.3', build: '', pid: 1, started_at_ms: Date.now() },
    agents: [],
    fonts: ['DejaVu Sans Mono', 'Liberation Mono', 'menlo'],
  };
  const wsById = (id) => daemon.workspaces.find((w) => w.id === id);
  const wsOfSurface = (sid) => daemon.workspaces.find((w) => Object.hasOwn(w.surfaces, sid));
  const evt = (name, data) => emit('vornish:evt', data === undefined ? { evt: name } : { evt: name, data });
  // Events of a command go out after its answer, as the daemon's do.
  const announced = [];
  const announce = (name, data) => announced.push([name, data]);
  const needWorkspace = (id) => {
    const w = wsById(id);
    if (!w) throw new Error('NOT_FOUND: workspace');
    return w;
  };
  const needSurface = (id) => {
    const w = wsOfSurface(id);
    if (!w) throw new Error('NOT_FOUND: surface');
    return w;
  };

  const replies = {
    status: () => ({ groups: daemon.groups, workspaces: daemon.workspaces }),
    event_log: () => ({ events: daemon.events, unread: daemon.events.filter((e) => !e.read).length }),
    health: () => daemon.health,
    get_config: () => daemon.config,
    check_update: () => ({ current: '0.1.3', latest: '', has_update: false, url: '' }),
    list_fonts: () => daemon.fonts,
    which_agents: ({ candidates }) => ({ available: candidates.filter((c) => daemon.agents.includes(c)) }),
    attach: (args) => {
      state.channels.set(args.surfaceId, { id: args.onOutput.__vornishChannel, seq: 0 });
      return { snapshot, cols: 80, rows: 24, cursor_row: 1, cursor_col: 1 };
    },
    open: ({ path }) => {
      let w = daemon.workspaces.find((x) => x.path === path);
      if (!w) {
        w = {
          id: `w_${(daemon.nextWs++).toString(16)}`,
          path,
          name: path.split('/').filter(Boolean).pop() ?? path,
          group_id: null,
          order: daemon.workspaces.length,
          unread: false,
          pinned: false,
          layout: null,
          zoomed: null,
          surfaces: {},
        };
        daemon.workspaces.push(w);
        announce('workspace_changed', { workspace: w });
      }
      return { workspace_id: w.id };
    },
    apply_preset: ({ workspaceId, presetId, slots }) => {
      const w = needWorkspace(workspaceId);
      if (!Object.hasOwn(PRESET_SLOTS, presetId)) throw new Error('BAD_REQUEST: unknown preset');
      const ids = Array.from({ length: PRESET_SLOTS[presetId] }, () => `s_${(daemon.nextSurface++).toString(16)}`);
      w.surfaces = Object.fromEntries(
        ids.map((id, i) => {
          const slot = slots[i] ?? { command: null, args: [] };
          const spec = {
            command: slot.command ?? undefined,
            args: slot.args,
            cwd: w.path,
            agent_label: slot.command ?? null,
          };
          return [id, { spec, running: true, state: 'idle' }];
        }),
      );
      w.layout = presetTree(presetId, ids);
      w.zoomed = null;
      for (const id of ids) announce('surface_created', { surface_id: id, workspace_id: w.id });
      announce('layout_changed', { workspace_id: w.id, layout: w.layout });
      return { surface_ids: ids };
    },
    set_ratios: ({ workspaceId, nodePath, ratios }) => {
      const w = wsById(workspaceId);
      if (!w || !w.layout) throw new Error('BAD_REQUEST: invalid node_path or ratios');
      w.layout = setRatios(w.layout, nodePath, ratios);
      announce('layout_changed', { workspace_id: w.id, layout: w.layout });
      return null;
    },
    move_surface: ({ surfaceId, targetSurfaceId, edge }) => {
      const w = needSurface(surfaceId);
      w.layout = moveSurface(w.layout, surfaceId, targetSurfaceId, edge);
      announce('layout_changed', { workspace_id: w.id, layout: w.layout });
      return null;
    },
    set_zoom: ({ workspaceId, surfaceId }) => {
      const w = needWorkspace(workspaceId);
      if (surfaceId !== null && !Object.hasOwn(w.surfaces, surfaceId)) throw new Error('NOT_FOUND: surface');
      w.zoomed = surfaceId;
      announce('workspace_changed', { workspace: w });
      return null;
    },
    close_surface: ({ surfaceId }) => {
      const w = needSurface(surfaceId);
      delete w.surfaces[surfaceId];
      w.layout = removeLeaf(w.layout, surfaceId);
      if (w.zoomed === surfaceId) w.zoomed = null;
      announce('surface_closed', { surface_id: surfaceId });
      announce('layout_changed', { workspace_id: w.id, layout: w.layout });
      announce('workspace_changed', { workspace: w });
      return null;
    },
    restart_surface: ({ surfaceId }) => {
      needSurface(surfaceId).surfaces[surfaceId].running = true;
      announce('surface_restarted', { surface_id: surfaceId });
      return null;
    },
    set_workspace_meta: (a) => {
      const w = needWorkspace(a.workspaceId);
      if (a.name !== null) w.name = a.name;
      if (a.unread !== null) w.unread = a.unread;
      if (a.order !== null) w.order = a.order;
      if (a.pinned !== null) w.pinned = a.pinned;
      if (a.groupId !== null) w.group_id = a.groupId;
      announce('workspace_changed', { workspace: w });
      return null;
    },
    close_workspace: ({ workspaceId }) => {
      needWorkspace(workspaceId);
      daemon.workspaces = daemon.workspaces.filter((w) => w.id !== workspaceId);
      announce('workspace_closed', { workspace_id: workspaceId });
      return null;
    },
    set_config: (a) => {
      const map = {
        defaultShell: 'default_shell',
        fontFamily: 'font_family',
        fontSize: 'font_size',
        theme: 'theme',
        accent: 'accent',
      };
      for (const [k, field] of Object.entries(map))
        if (a[k] !== null && a[k] !== undefined) daemon.config[field] = a[k];
      daemon.config = { ...daemon.config };
      announce('config_changed', { config: daemon.config });
      return null;
    },
    shutdown_daemon: () => {
      // The next daemon: a new process with a new start time.
      daemon.health = { ...daemon.health, pid: daemon.health.pid + 1, started_at_ms: Date.now() };
      return null;
    },
    mark_read: ({ target }) => {
      const hit = daemon.events.filter(
        (e) => !e.read && (target.target === 'all' || (target.target === 'ids' && target.value.includes(e.id))),
      );
      markRead(hit);
      return null;
    },
    focus: ({ surfaceId }) => {
      markRead(daemon.events.filter((e) => !e.read && e.surface_id === surfaceId));
      return null;
    },
    clear_events: () => {
      daemon.events = [];
      announce('events_cleared');
      return null;
    },
  };

  function markRead(hit) {
    if (hit.length === 0) return;
    for (const e of hit) e.read = true;
    announce('events_read', { ids: hit.map((e) => e.id) });
  }

  // What the daemon does on set_state from an agent hook.
  function setState(surfaceId, st, ts = Date.now()) {
    const w = wsOfSurface(surfaceId);
    if (!w) throw new Error(`no surface ${surfaceId}`);
    w.surfaces[surfaceId].state = st;
    evt('state', { surface_id: surfaceId, state: st });
    if (st === 'wait' || st === 'done' || st === 'error') {
      const record = {
        id: daemon.nextId++,
        surface_id: surfaceId,
        workspace_id: w.id,
        workspace_name: w.name,
        ...(w.surfaces[surfaceId].spec.agent_label ? { agent_label: w.surfaces[surfaceId].spec.agent_label } : {}),
        kind: st,
        ts,
        read: false,
      };
      daemon.events.unshift(record);
      evt('event', { record });
    }
  }

  function handle(msg) {
    if (msg.k === 'call') {
      state.calls.push({ cmd: msg.cmd, args: msg.args });
      const reply = Object.hasOwn(replies, msg.cmd) ? replies[msg.cmd] : null;
      try {
        return { ok: true, value: reply ? (reply(msg.args) ?? null) : null };
      } catch (e) {
        return { ok: false, error: e instanceof Error ? e.message : String(e) };
      }
    }
    state.ops.push({ op: msg.op, args: msg.args });
    switch (msg.op) {
      case 'event.listen':
        state.listening.add(msg.args.event);
        return { ok: true, value: null };
      case 'event.unlisten':
        state.listening.delete(msg.args.event);
        return { ok: true, value: null };
      case 'window.is_focused':
        return { ok: true, value: state.focused };
      case 'notification.is_permission_granted':
        return { ok: true, value: state.notification.granted };
      case 'notification.request_permission':
        return { ok: true, value: state.notification.answer };
      default:
        return { ok: true, value: null };
    }
  }

  function emit(event, payload = null) {
    if (socket && state.listening.has(event)) socket.send(JSON.stringify({ deliver: [{ t: 'evt', event, payload }] }));
  }

  await new Promise((resolve) => http.listen(0, '127.0.0.1', resolve));
  const { port } = http.address();

  return {
    port,
    token,
    url: `http://127.0.0.1:${port}/`,
    state,
    /** The arguments of every call of `cmd` so far, in order. */
    calls: (cmd) => state.calls.filter((c) => c.cmd === cmd).map((c) => c.args),
    /** Sends terminal output (a text, or raw bytes) to the surface's latest channel. */
    output(surfaceId, data) {
      const ch = state.channels.get(surfaceId);
      if (!ch || !socket) throw new Error(`no channel for ${surfaceId}`);
      const msg = typeof data === 'string' ? Array.from(Buffer.from(data, 'utf8')) : Array.from(data);
      socket.send(JSON.stringify({ deliver: [{ t: 'ch', id: ch.id, seq: ch.seq++, msg }] }));
    },
    emit,
    daemon,
    setState,
    /** The stub daemon's first workspace, live: tests may change it, then announce. */
    get workspace() {
      return wsById('w_1');
    },
    /** The surface ids of a workspace's layout, in order. */
    leafIds: (workspaceId = 'w_1') => leafIds(wsById(workspaceId)?.layout ?? null),
    async close() {
      for (const c of wss.clients) c.terminate();
      await new Promise((resolve) => http.close(resolve));
    },
  };
}
