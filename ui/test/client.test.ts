import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import * as client from '../src/client';
import { FakeHost, HostError } from './fakeHost';

let host: FakeHost;
beforeEach(() => {
  host = new FakeHost().install();
});
afterEach(() => {
  vi.useRealTimers();
});

describe('arguments sent and value resolved', () => {
  const cases: Array<[string, () => Promise<unknown>, string, object, unknown, unknown]> = [
    [
      'input of hi',
      () => client.input('s_1', new TextEncoder().encode('hi')),
      'input',
      { surfaceId: 's_1', data: [104, 105] },
      null,
      undefined,
    ],
    ['open picks the workspace id', () => client.open('/p'), 'open', { path: '/p' }, { workspace_id: 'w_1' }, 'w_1'],
    [
      'apply_preset rewrites every slot',
      () => client.apply_preset('w_1', '3', [{}, { command: 'claude' }, { command: 'vim', args: ['-u', 'NONE'] }]),
      'apply_preset',
      {
        workspaceId: 'w_1',
        presetId: '3',
        slots: [
          { command: null, args: [] },
          { command: 'claude', args: [] },
          { command: 'vim', args: ['-u', 'NONE'] },
        ],
      },
      { surface_ids: ['s_1', 's_2', 's_3'] },
      ['s_1', 's_2', 's_3'],
    ],
    [
      'apply_preset without slots',
      () => client.apply_preset('w_1', '1', []),
      'apply_preset',
      { workspaceId: 'w_1', presetId: '1', slots: [] },
      { surface_ids: [] },
      [],
    ],
    [
      'set_workspace_meta keeps false and sends all six keys',
      () => client.set_workspace_meta('w_1', { unread: false }),
      'set_workspace_meta',
      { workspaceId: 'w_1', name: null, groupId: null, unread: false, order: null, pinned: null },
      null,
      undefined,
    ],
    [
      'set_workspace_meta keeps 0 and false',
      () => client.set_workspace_meta('w_1', { order: 0, pinned: false }),
      'set_workspace_meta',
      { workspaceId: 'w_1', name: null, groupId: null, unread: null, order: 0, pinned: false },
      null,
      undefined,
    ],
    [
      'set_config maps one setting to its camelCase key',
      () => client.set_config({ font_size: 14 }),
      'set_config',
      { defaultShell: null, fontFamily: null, fontSize: 14, theme: null, accent: null },
      null,
      undefined,
    ],
    [
      'set_config keeps an empty text',
      () => client.set_config({ default_shell: '' }),
      'set_config',
      { defaultShell: '', fontFamily: null, fontSize: null, theme: null, accent: null },
      null,
      undefined,
    ],
    [
      'event_log asks for the whole log',
      () => client.event_log(),
      'event_log',
      { limit: null },
      { events: [], unread: 0 },
      { events: [], unread: 0 },
    ],
    [
      'set_zoom with null clears',
      () => client.set_zoom('w_1', null),
      'set_zoom',
      { workspaceId: 'w_1', surfaceId: null },
      null,
      undefined,
    ],
    [
      'which_agents picks the available list',
      () => client.which_agents(['claude', 'x']),
      'which_agents',
      { candidates: ['claude', 'x'] },
      { available: ['claude'] },
      ['claude'],
    ],
    [
      'mark_read passes the target',
      () => client.mark_read({ target: 'ids', value: [3] }),
      'mark_read',
      { target: { target: 'ids', value: [3] } },
      null,
      undefined,
    ],
    [
      'set_ratios',
      () => client.set_ratios('w_1', [0, 1], [0.3, 0.7]),
      'set_ratios',
      { workspaceId: 'w_1', nodePath: [0, 1], ratios: [0.3, 0.7] },
      null,
      undefined,
    ],
    [
      'move_surface',
      () => client.move_surface('s_1', 's_2', 'top'),
      'move_surface',
      { surfaceId: 's_1', targetSurfaceId: 's_2', edge: 'top' },
      null,
      undefined,
    ],
    [
      'status resolves whole',
      () => client.status(),
      'status',
      {},
      { groups: [], workspaces: [] },
      { groups: [], workspaces: [] },
    ],
    ['clear_events', () => client.clear_events(), 'clear_events', {}, null, undefined],
  ];

  it.each(cases)('%s', async (_name, call, cmd, args, reply, resolved) => {
    host.on(cmd, () => reply);
    await expect(call()).resolves.toEqual(resolved);
    expect(host.calls()).toEqual([{ cmd, args }]);
  });
});

describe('failures', () => {
  it('pass the error text on unchanged', async () => {
    host.on('restart_surface', () => {
      throw new HostError('NOT_FOUND: surface');
    });
    await expect(client.restart_surface('s_9')).rejects.toBe('NOT_FOUND: surface');
  });

  it('shutdown_daemon never rejects', async () => {
    host.on('shutdown_daemon', () => {
      throw new HostError('daemon writer closed');
    });
    await expect(client.shutdown_daemon()).resolves.toBeUndefined();
  });

  it('restartDaemon waits 600 ms before health and resolves when nothing answers', async () => {
    vi.useFakeTimers();
    host.on('shutdown_daemon', () => {
      throw new HostError('daemon writer closed');
    });
    host.on('health', () => {
      throw new HostError('connect failed');
    });
    let done = false;
    const p = client.restartDaemon().then(() => (done = true));
    await vi.advanceTimersByTimeAsync(599);
    expect(host.calls().map((c) => c.cmd)).toEqual(['shutdown_daemon']);
    await vi.advanceTimersByTimeAsync(1);
    await p;
    expect(done).toBe(true);
    expect(host.calls().map((c) => c.cmd)).toEqual(['shutdown_daemon', 'health']);
  });
});

describe('attach and page events', () => {
  it('gives each attach its own channel and hands chunks over as bytes', async () => {
    const first: Uint8Array[] = [];
    const second: Uint8Array[] = [];
    host.on('attach', () => ({ snapshot: '', cols: 80, rows: 24 }));
    await client.attach('s_1', (b) => first.push(b));
    await client.attach('s_1', (b) => second.push(b));
    const [a, b] = host.calls('attach').map((c) => c.args.onOutput.__vornishChannel);
    expect(a).not.toBe(b);
    // The host sends to the channel registered last.
    host.deliver([{ t: 'ch', id: b, seq: 0, msg: [104, 105] }]);
    expect(first).toEqual([]);
    expect(second).toEqual([Uint8Array.from([104, 105])]);
  });

  it('reads chunks in base64 form, any byte included, and tells a behind marker apart', async () => {
    const got: Uint8Array[] = [];
    let behind = 0;
    host.on('attach', () => ({ snapshot: '', cols: 80, rows: 24 }));
    await client.attach(
      's_1',
      (b) => got.push(b),
      undefined,
      () => behind++,
    );
    const id = host.calls('attach')[0].args.onOutput.__vornishChannel;
    const all = Uint8Array.from({ length: 256 }, (_, i) => i);
    host.deliver([
      { t: 'ch', id, seq: 0, msg: Buffer.from(all).toString('base64') },
      { t: 'ch', id, seq: 1, msg: 'not base64!' },
      { t: 'ch', id, seq: 2, msg: { behind: true } },
      { t: 'ch', id, seq: 3, msg: '' },
    ]);
    expect(got).toEqual([all, new Uint8Array(0)]);
    expect(behind).toBe(1);
  });

  it('stops delivering to a channel whose signal was aborted', async () => {
    const got: Uint8Array[] = [];
    const abort = new AbortController();
    await client.attach('s_1', (b) => got.push(b), abort.signal);
    const id = host.calls('attach')[0].args.onOutput.__vornishChannel;
    abort.abort();
    host.deliver([{ t: 'ch', id, seq: 0, msg: [1] }]);
    expect(got).toEqual([]);
  });

  it('onPageEvent calls the handler with no argument; onDaemonEvent passes the payload', async () => {
    const page: unknown[][] = [];
    const daemon: unknown[] = [];
    await client.onPageEvent('vornish:reconnected', (...args: unknown[]) => page.push(args));
    await client.onDaemonEvent((e) => daemon.push(e));
    host.emit('vornish:reconnected', { some: 'payload' });
    host.emit('vornish:evt', { evt: 'events_cleared' });
    expect(page).toEqual([[]]);
    expect(daemon).toEqual([{ evt: 'events_cleared' }]);
  });
});
