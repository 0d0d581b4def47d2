// The bridge object for the browser test host: the same
// window.__VORNISH_BRIDGE__ that the desktop window injects, carried over a
// WebSocket. A test injects it before the page's own script runs:
//
//   import { installWsBridge } from './ws-bridge.js';
//   await page.addInitScript(installWsBridge, { port, token });
//
// The function is serialised by the browser driver, so it uses nothing from
// outside its own body.
//
// Wire, one JSON text per WebSocket text frame, on
// ws://127.0.0.1:<port>/__ipc?token=<token>:
//   page -> host  {"n": <seq>, "text": <jsonText>}
//                 one per post(jsonText); seq counts from 1 per connection;
//                 jsonText is the page's message as a string
//                 ({"k":"call",...} or {"k":"op",...}), not parsed again here
//   host -> page  {"n": <seq>, "answer": <jsonText>}
//                 exactly one per post, with the post's seq; answer is the
//                 string the post resolves with ({"ok":true,"value":...} or
//                 {"ok":false,"error":"text"})
//   host -> page  {"deliver": [ ...batch... ]}
//                 a batch of {"t":"evt",...} / {"t":"ch",...} items, handed to
//                 onDeliver in the order the frames arrive
//   page -> host  {"delivered": 1}
//                 once onDeliver has run a batch: the host hands the page only
//                 so much it has not yet run
// Posts made before the socket is open are queued and sent on open, in order.
// When the socket closes, every unanswered post rejects with "bridge closed"
// and later posts reject at once.

export function installWsBridge({ port, token }) {
  const url = `ws://127.0.0.1:${port}/__ipc?token=${encodeURIComponent(token)}`;
  const socket = new WebSocket(url);
  const pending = new Map();
  const queued = [];
  let seq = 0;
  let closed = false;

  const bridge = {
    post(jsonText) {
      if (closed) return Promise.reject('bridge closed');
      const n = ++seq;
      const frame = JSON.stringify({ n, text: String(jsonText) });
      return new Promise((resolve, reject) => {
        pending.set(n, { resolve, reject });
        if (socket.readyState === WebSocket.OPEN) socket.send(frame);
        else queued.push(frame);
      });
    },
    onDeliver() {},
  };

  socket.addEventListener('open', () => {
    for (const frame of queued.splice(0)) socket.send(frame);
  });
  socket.addEventListener('message', (e) => {
    let msg;
    try {
      msg = JSON.parse(e.data);
    } catch {
      return;
    }
    if (msg && Array.isArray(msg.deliver)) {
      try {
        bridge.onDeliver(msg.deliver);
      } finally {
        socket.send('{"delivered":1}');
      }
    } else if (msg && typeof msg.n === 'number' && pending.has(msg.n)) {
      const p = pending.get(msg.n);
      pending.delete(msg.n);
      p.resolve(String(msg.answer));
    }
  });
  socket.addEventListener('close', () => {
    closed = true;
    for (const p of pending.values()) p.reject('bridge closed');
    pending.clear();
  });

  window.__VORNISH_BRIDGE__ = bridge;
}
