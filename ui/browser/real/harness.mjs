// The built page in Chromium against the real back end: a temporary home,
// vornish-app-testhost (the app's back end and embedded page over HTTP and
// the WebSocket bridge), and the vornishd that its back end starts there.
// close() ends the browser, the host and every daemon it started, and
// removes the home.
//
// The test host comes from ../build/default/app/vornish-app-testhost, or
// from VORNISH_TESTHOST; the daemon from VORNISHD_BIN or beside it.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createServer } from 'node:http';
import { existsSync, mkdirSync, mkdtempSync, openSync, closeSync, readFileSync, rmSync } from 'node:fs';
import { connect } from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchChromium, openPage, until } from '../helpers.mjs';

export { until };

const repo = fileURLToPath(new URL('../../../', import.meta.url));
export const out = fileURLToPath(new URL('../out/real/', import.meta.url));

export function testhostPath() {
  return resolve(process.env.VORNISH_TESTHOST ?? join(repo, 'build/default/app/vornish-app-testhost'));
}

function daemonPath(host) {
  if (process.env.VORNISHD_BIN) return resolve(process.env.VORNISHD_BIN);
  return resolve(host, '../../vornishd/vornishd');
}

const alive = (pid) => {
  try {
    process.kill(pid, 0);
    return true;
  } catch (e) {
    return e.code === 'EPERM';
  }
};

/**
 * A plain client of the daemon's socket: 4-byte big-endian length, then the
 * JSON envelope. request() resolves with the reply's data or rejects with
 * its error; every event is kept in `events`.
 */
export class DaemonClient {
  static open(sock) {
    return new Promise((resolveOpen, reject) => {
      const s = connect(sock);
      s.once('connect', () => resolveOpen(new DaemonClient(s)));
      s.once('error', reject);
    });
  }

  constructor(socket) {
    this.socket = socket;
    this.events = [];
    this.pending = new Map();
    this.nextId = 1;
    this.closed = false;
    let buf = Buffer.alloc(0);
    socket.on('data', (chunk) => {
      buf = Buffer.concat([buf, chunk]);
      while (buf.length >= 4 && buf.length >= 4 + buf.readUInt32BE(0)) {
        const n = buf.readUInt32BE(0);
        const msg = JSON.parse(buf.subarray(4, 4 + n).toString('utf8'));
        buf = buf.subarray(4 + n);
        if (msg.kind === 'res' && this.pending.has(msg.id)) {
          const p = this.pending.get(msg.id);
          this.pending.delete(msg.id);
          if (msg.ok) p.resolve(msg.data ?? null);
          else p.reject(new Error(`${msg.error?.code}: ${msg.error?.msg}`));
        } else if (msg.kind === 'evt') {
          this.events.push(msg);
        }
      }
    });
    const end = () => {
      this.closed = true;
      for (const p of this.pending.values()) p.reject(new Error('daemon connection closed'));
      this.pending.clear();
    };
    socket.on('close', end);
    socket.on('error', end);
  }

  request(cmd, args) {
    if (this.closed) return Promise.reject(new Error('daemon connection closed'));
    const id = this.nextId++;
    const body = Buffer.from(JSON.stringify({ kind: 'req', id, cmd: args === undefined ? { cmd } : { cmd, args } }));
    const head = Buffer.alloc(4);
    head.writeUInt32BE(body.length);
    return new Promise((resolveReq, reject) => {
      this.pending.set(id, { resolve: resolveReq, reject });
      this.socket.write(Buffer.concat([head, body]));
    });
  }

  close() {
    this.socket.destroy();
  }
}

/** Opens a workspace on `path` (made if missing) with one shell; resolves with both ids. */
export async function openShellWorkspace(daemon, path) {
  mkdirSync(path, { recursive: true });
  const { workspace_id: workspace } = await daemon.request('open', { path });
  const {
    surface_ids: [surface],
  } = await daemon.request('apply_preset', { workspace_id: workspace, preset_id: '1', slots: [] });
  return { workspace, surface };
}

/** Waits until the surface's screen shows the shell's prompt, so that a page's attach gets it in the snapshot. */
export function waitForPrompt(daemon, surface) {
  return until(async () => {
    const { snapshot } = await daemon.request('attach', { surface_id: surface });
    await daemon.request('detach', { surface_id: surface });
    return snapshot.includes('vornish$');
  }, 'the prompt');
}

// The update check asks this server, so no outside look-up happens.
async function startUpdateServer() {
  const server = createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify({ version: '0.0.1', url: 'http://127.0.0.1/' }));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return server;
}

/**
 * Starts the home, the host and the browser. `prepare(daemon)` runs after the
 * daemon is up and before the page loads (a DaemonClient on its socket),
 * e.g. to open workspaces.
 */
export async function startReal({ viewport = { width: 1100, height: 720 }, prepare } = {}) {
  const host = testhostPath();
  if (!existsSync(host)) {
    throw new Error(
      `vornish-app-testhost not found at ${host}: build it first ` +
        '(cmake --preset default && cmake --build --preset default, or make build), or set VORNISH_TESTHOST',
    );
  }
  const daemonBin = daemonPath(host);
  if (!existsSync(daemonBin))
    throw new Error(`vornishd not found at ${daemonBin}: build it first, or set VORNISHD_BIN`);
  mkdirSync(out, { recursive: true });

  const home = mkdtempSync(join(tmpdir(), 'vornish-real-'));
  const sock = join(home, 'sock');
  const project = join(home, 'proj');
  mkdirSync(project);
  const update = await startUpdateServer();
  const env = {
    PATH: process.env.PATH ?? '/usr/bin:/bin',
    LANG: 'C.UTF-8',
    HOME: home,
    XDG_CONFIG_HOME: join(home, '.config'),
    XDG_DATA_HOME: join(home, '.local/share'),
    XDG_CACHE_HOME: join(home, '.cache'),
    VORNISH_SOCK: sock,
    VORNISH_LOCK: join(home, 'daemon.lock'),
    VORNISHD_BIN: daemonBin,
    VORNISH_UPDATE_URL: `http://127.0.0.1:${update.address().port}/latest.json`,
    SHELL: '/bin/sh',
    VORNISH_SHELL: '/bin/sh',
    PS1: 'vornish$ ',
    TERM: 'xterm-256color',
  };

  // Standard output and error go to files: a daemon started by the host
  // inherits them, and a pipe it held would keep this process waiting.
  const outFile = join(home, 'host.out');
  const errFile = join(home, 'host.err');
  const fds = [openSync(outFile, 'w'), openSync(errFile, 'w')];
  const child = spawn(host, [], { env, stdio: ['ignore', fds[0], fds[1]], cwd: home });
  fds.forEach((fd) => closeSync(fd));
  let exited = false;
  child.on('exit', () => {
    exited = true;
  });

  const pids = new Set(); // every daemon seen, for the clean-up
  // Should this process end without close() (a crash), nothing stays behind.
  const lastResort = () => {
    for (const pid of [child.pid, ...pids]) {
      try {
        process.kill(pid, 'SIGKILL');
      } catch {
        // already gone
      }
    }
  };
  process.on('exit', lastResort);
  let browser;
  let daemon;
  const r = {
    home,
    project,
    sock,
    pids,
    child,
    page: null,
    browser: null,
    hello: null,
    /** Where a page reaches this host: its address and the bridge's port and token. */
    bridge: null,
    /** A request to the current daemon over this harness's own connection, opened again after a restart. */
    async request(cmd, args) {
      if (!daemon || daemon.closed) daemon = await DaemonClient.open(sock);
      return daemon.request(cmd, args);
    },
    /** The running daemon's pid, read with health over the socket. */
    async daemonPid() {
      const c = await DaemonClient.open(sock);
      try {
        const { pid } = await c.request('health');
        pids.add(pid);
        return pid;
      } finally {
        c.close();
      }
    },
    /** Kills the daemon hard, as a crash would, and waits until it is gone. */
    async killDaemon() {
      const pid = await r.daemonPid();
      process.kill(pid, 'SIGKILL');
      await until(() => !alive(pid), `daemon ${pid} to end`);
      return pid;
    },
    shot: (name) => r.page.screenshot({ path: `${out}${name}.png` }),
    log: () => `--- host stderr\n${readFileSync(errFile, 'utf8')}`,
    async close() {
      await browser?.close().catch(() => {});
      daemon?.close();
      if (!exited) {
        child.kill('SIGKILL');
        await until(() => exited, 'the test host to end');
      }
      // The host is gone, so nothing starts a daemon again: end the current one.
      try {
        await r.daemonPid();
      } catch {
        // none listens
      }
      for (const pid of pids) {
        if (!alive(pid)) continue;
        try {
          const c = await DaemonClient.open(sock);
          await c.request('shutdown').catch(() => {});
          c.close();
        } catch {
          // not listening any more
        }
        try {
          await until(() => !alive(pid), `daemon ${pid} to shut down`, 5_000);
        } catch {
          process.kill(pid, 'SIGKILL');
          await until(() => !alive(pid), `daemon ${pid} to end`);
        }
      }
      await new Promise((done) => update.close(done));
      process.off('exit', lastResort);
      rmSync(home, { recursive: true, force: true });
    },
  };

  try {
    r.hello = await until(() => {
      if (exited) assert.fail(`the test host ended before it listened\n${r.log()}`);
      const line = readFileSync(outFile, 'utf8').split('\n')[0];
      return line.endsWith('}') ? JSON.parse(line) : null;
    }, 'the test host to listen');
    r.bridge = { url: r.hello.url, port: Number(new URL(r.hello.url).port), token: r.hello.token };

    // The back end starts the daemon on its set-up; wait for its socket.
    daemon = await until(() => DaemonClient.open(sock).catch(() => null), 'the daemon socket');
    pids.add((await daemon.request('health')).pid);
    if (prepare) await prepare(daemon, r);

    // No GPU here: the pane falls back to the widget's own renderer.
    browser = await launchChromium();
    r.browser = browser;
    r.page = await openPage(browser, r.bridge, { viewport });
  } catch (e) {
    await r.close();
    throw e;
  }
  return r;
}
