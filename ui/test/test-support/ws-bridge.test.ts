import { afterEach, expect, it } from 'vitest';
import { WebSocketServer, type WebSocket as ServerSocket } from 'ws';
// @ts-expect-error plain script of the test support, no type declarations
import { installWsBridge } from '../../test-support/ws-bridge.js';

let server: WebSocketServer | undefined;
afterEach(() => {
  server?.close();
  delete window.__VORNISH_BRIDGE__;
});

async function serve() {
  const s = new WebSocketServer({ host: '127.0.0.1', port: 0 });
  server = s;
  await new Promise<void>((r) => s.on('listening', () => r()));
  const port = (s.address() as { port: number }).port;
  const connected = new Promise<{ socket: ServerSocket; url: string; frames: any[] }>((resolve) =>
    s.on('connection', (socket, req) => {
      const frames: any[] = [];
      socket.on('message', (d) => frames.push(JSON.parse(String(d))));
      resolve({ socket, url: req.url ?? '', frames });
    }),
  );
  return { port, connected };
}

const until = async (cond: () => boolean) => {
  for (let i = 0; i < 200 && !cond(); i++) await new Promise((r) => setTimeout(r, 5));
  expect(cond()).toBe(true);
};

it('speaks the test host wire: numbered posts, matching answers, deliveries, rejection on close', async () => {
  const { port, connected } = await serve();
  installWsBridge({ port, token: 't k' });
  const bridge = window.__VORNISH_BRIDGE__!;
  // Posted before the socket is open: queued and sent in order.
  const first = bridge.post('{"k":"call","cmd":"status","args":{}}');
  const second = bridge.post('{"k":"op","op":"window.is_focused","args":{}}');
  const { socket, url, frames } = await connected;
  expect(url).toBe('/__ipc?token=t%20k');
  await until(() => frames.length === 2);
  expect(frames).toEqual([
    { n: 1, text: '{"k":"call","cmd":"status","args":{}}' },
    { n: 2, text: '{"k":"op","op":"window.is_focused","args":{}}' },
  ]);

  const delivered: unknown[] = [];
  bridge.onDeliver = (batch) => delivered.push(batch);
  socket.send(JSON.stringify({ n: 2, answer: '{"ok":true,"value":false}' }));
  socket.send(JSON.stringify({ deliver: [{ t: 'evt', event: 'vornish:evt', payload: { evt: 'exit' } }] }));
  await expect(second).resolves.toBe('{"ok":true,"value":false}');
  await until(() => delivered.length === 1);
  expect(delivered).toEqual([[{ t: 'evt', event: 'vornish:evt', payload: { evt: 'exit' } }]]);

  socket.close();
  await expect(first).rejects.toBe('bridge closed');
  await expect(bridge.post('{}')).rejects.toBe('bridge closed');
});
