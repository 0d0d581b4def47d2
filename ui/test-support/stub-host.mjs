// A stand-in for the test host, for browser tests of the page alone: serves
// dist/ over HTTP on 127.0.0.1 and speaks the WebSocket wire of ws-bridge.js
// on /__ipc, answering page commands from a small in-memory daemon stub with
// one workspace and one running surface. Output written by the test goes to
// the surface's latest channel; typed input is recorded.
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
  };

  function handle(msg) {
    if (msg.k === 'call') {
      state.calls.push({ cmd: msg.cmd, args: msg.args });
      const reply = replies[msg.cmd];
      return { ok: true, value: reply ? reply(msg.args) : null };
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
    emit(event, payload = null) {
      if (socket && state.listening.has(event)) socket.send(JSON.stringify({ deliver: [{ t: 'evt', event, payload }] }));
    },
    async close() {
      for (const c of wss.clients) c.terminate();
      await new Promise((resolve) => http.close(resolve));
    },
  };
}
