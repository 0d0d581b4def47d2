// A stand-in for the test host, for browser tests of the page alone: serves
// dist/ over HTTP on 127.0.0.1 and speaks the WebSocket wire of ws-bridge.js
// on /__ipc, answering page commands from a small in-memory daemon stub with
// one workspace and one running surface to start with. Commands change its
// state and raise the daemon's events; setState plays an agent hook's report.
// Output written by the test goes to the surface's latest channel; every call
// is recorded.
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { extname, join, normalize } from 'node:path';
import { randomBytes } from 'node:crypto';
import { WebSocketServer } from 'ws';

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
        const answer = handle(JSON.parse(text));
        ws.send(JSON.stringify({ n, answer: JSON.stringify(answer) }));
      });
    });
  });

  // A small in-memory daemon: enough state for the page's commands to change
  // something and for the daemon's events to follow, as the real one does.
  const PRESET_SLOTS = { 1: 1, '2lr': 2, '2tb': 2, '2+1': 3, '1+2': 3, 3: 3, '2x2': 4, 4: 4, '2x3': 6, '2x4': 8 };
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
  // Events go out after the answer, as the daemon's do.
  const later = (fn) => setTimeout(fn, 0);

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
        later(() => evt('workspace_changed', { workspace: w }));
      }
      return { workspace_id: w.id };
    },
    apply_preset: ({ workspaceId, presetId, slots }) => {
      const w = wsById(workspaceId);
      if (!w) throw 'NOT_FOUND: workspace';
      const n = PRESET_SLOTS[presetId];
      if (!n) throw 'BAD_REQUEST: unknown preset';
      w.surfaces = {};
      const ids = [];
      for (let i = 0; i < n; i++) {
        const id = `s_${(daemon.nextSurface++).toString(16)}`;
        const slot = slots[i] ?? { command: null, args: [] };
        w.surfaces[id] = {
          spec: { command: slot.command ?? undefined, args: slot.args, cwd: w.path, agent_label: slot.command ?? null },
          running: true,
          state: 'idle',
        };
        ids.push(id);
      }
      w.layout = ids.length === 1 ? { leaf: { surface_id: ids[0] } } : {
        split: { orient: 'h', ratios: ids.map(() => 1 / ids.length), children: ids.map((id) => ({ leaf: { surface_id: id } })) },
      };
      later(() => {
        for (const id of ids) evt('surface_created', { surface_id: id, workspace_id: w.id });
        evt('layout_changed', { workspace_id: w.id, layout: w.layout });
      });
      return { surface_ids: ids };
    },
    set_workspace_meta: (a) => {
      const w = wsById(a.workspaceId);
      if (!w) throw 'NOT_FOUND: workspace';
      if (a.name !== null) w.name = a.name;
      if (a.unread !== null) w.unread = a.unread;
      if (a.order !== null) w.order = a.order;
      if (a.pinned !== null) w.pinned = a.pinned;
      if (a.groupId !== null) w.group_id = a.groupId;
      later(() => evt('workspace_changed', { workspace: w }));
      return null;
    },
    close_workspace: ({ workspaceId }) => {
      if (!wsById(workspaceId)) throw 'NOT_FOUND: workspace';
      daemon.workspaces = daemon.workspaces.filter((w) => w.id !== workspaceId);
      later(() => evt('workspace_closed', { workspace_id: workspaceId }));
      return null;
    },
    set_config: (a) => {
      const map = { defaultShell: 'default_shell', fontFamily: 'font_family', fontSize: 'font_size', theme: 'theme', accent: 'accent' };
      for (const [k, field] of Object.entries(map)) if (a[k] !== null && a[k] !== undefined) daemon.config[field] = a[k];
      daemon.config = { ...daemon.config };
      later(() => evt('config_changed', { config: daemon.config }));
      return null;
    },
    shutdown_daemon: () => {
      // The next daemon: a new process with a new start time.
      daemon.health = { ...daemon.health, pid: daemon.health.pid + 1, started_at_ms: Date.now() };
      return null;
    },
    mark_read: ({ target }) => {
      const hit = daemon.events.filter((e) => !e.read && (target.target === 'all' || (target.target === 'ids' && target.value.includes(e.id))));
      markRead(hit);
      return null;
    },
    focus: ({ surfaceId }) => {
      markRead(daemon.events.filter((e) => !e.read && e.surface_id === surfaceId));
      return null;
    },
    clear_events: () => {
      daemon.events = [];
      later(() => evt('events_cleared'));
      return null;
    },
  };

  function markRead(hit) {
    if (hit.length === 0) return;
    for (const e of hit) e.read = true;
    later(() => evt('events_read', { ids: hit.map((e) => e.id) }));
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
        return { ok: true, value: reply ? reply(msg.args) ?? null : null };
      } catch (e) {
        return { ok: false, error: String(e) };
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
        return { ok: true, value: true };
      case 'notification.request_permission':
        return { ok: true, value: 'granted' };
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
    async close() {
      for (const c of wss.clients) c.terminate();
      await new Promise((resolve) => http.close(resolve));
    },
  };
}
