// A stand-in for the test host, for browser tests of the page alone: serves
// dist/ over HTTP on 127.0.0.1 and speaks the WebSocket wire of ws-bridge.js
// on /__ipc, answering page commands from a small in-memory daemon stub with
// one workspace, at first with one running surface, whose layout the layout
// commands change as the daemon would (announcing the same events after the
// answer). Output written by the test goes to the surface's latest channel;
// typed input is recorded.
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
        for (const evt of announced.splice(0)) emit('vornish:evt', { evt });
      });
    });
  });

  const workspace = {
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
  };
  let nextSurface = 2;
  const announced = [];
  const surfaceOf = (id) => (Object.hasOwn(workspace.surfaces, id) ? workspace.surfaces[id] : null);
  const need = (id) => {
    if (!surfaceOf(id)) throw new Error('NOT_FOUND: surface');
  };
  const replies = {
    status: () => ({ groups: [], workspaces: [workspace] }),
    event_log: () => ({ events: [], unread: 0 }),
    health: () => ({ version: '0.1.3', build: '', pid: 1, started_at_ms: Date.now() }),
    get_config: () => ({ default_shell: '/bin/sh', font_family: '', font_size: 13, theme: 'dark', accent: 'blue' }),
    check_update: () => ({ current: '0.1.3', latest: '', has_update: false, url: '' }),
    attach: (args) => {
      state.channels.set(args.surfaceId, { id: args.onOutput.__vornishChannel, seq: 0 });
      return { snapshot, cols: 80, rows: 24, cursor_row: 1, cursor_col: 1 };
    },
    apply_preset: ({ workspaceId, presetId }) => {
      if (workspaceId !== workspace.id) throw new Error('NOT_FOUND: workspace');
      if (!Object.hasOwn(PRESET_SLOTS, presetId)) throw new Error('BAD_REQUEST: unknown preset');
      const ids = Array.from({ length: PRESET_SLOTS[presetId] }, () => `s_${nextSurface++}`);
      workspace.surfaces = Object.fromEntries(
        ids.map((id) => [id, { spec: { cwd: workspace.path, agent_label: null }, running: true, state: 'idle' }]),
      );
      workspace.layout = presetTree(presetId, ids);
      workspace.zoomed = null;
      announced.push(...ids.map(() => 'surface_created'), 'layout_changed');
      return { surface_ids: ids };
    },
    set_ratios: ({ workspaceId, nodePath, ratios }) => {
      if (workspaceId !== workspace.id || !workspace.layout) throw new Error('BAD_REQUEST: invalid node_path or ratios');
      workspace.layout = setRatios(workspace.layout, nodePath, ratios);
      announced.push('layout_changed');
      return null;
    },
    move_surface: ({ surfaceId, targetSurfaceId, edge }) => {
      need(surfaceId);
      workspace.layout = moveSurface(workspace.layout, surfaceId, targetSurfaceId, edge);
      announced.push('layout_changed');
      return null;
    },
    set_zoom: ({ surfaceId }) => {
      if (surfaceId !== null) need(surfaceId);
      workspace.zoomed = surfaceId;
      announced.push('workspace_changed');
      return null;
    },
    close_surface: ({ surfaceId }) => {
      need(surfaceId);
      delete workspace.surfaces[surfaceId];
      workspace.layout = removeLeaf(workspace.layout, surfaceId);
      if (workspace.zoomed === surfaceId) workspace.zoomed = null;
      announced.push('surface_closed', 'layout_changed', 'workspace_changed');
      return null;
    },
    restart_surface: ({ surfaceId }) => {
      need(surfaceId);
      surfaceOf(surfaceId).running = true;
      announced.push('surface_restarted');
      return null;
    },
  };

  function handle(msg) {
    if (msg.k === 'call') {
      state.calls.push({ cmd: msg.cmd, args: msg.args });
      const reply = replies[msg.cmd];
      try {
        return { ok: true, value: reply ? reply(msg.args) : null };
      } catch (e) {
        return { ok: false, error: e.message };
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
    /** The stub daemon's one workspace, live: tests may change it, then announce. */
    workspace,
    leafIds: () => leafIds(workspace.layout),
    async close() {
      for (const c of wss.clients) c.terminate();
      await new Promise((resolve) => http.close(resolve));
    },
  };
}
