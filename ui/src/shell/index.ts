// The page's side of the desktop shell. It talks to nothing but the bridge
// object that every host (the GTK window, the browser test host) injects at
// document start:
//
//   window.__VORNISH_BRIDGE__ = { post(jsonText): Promise<string>, onDeliver(batch), gpu?: boolean }
//
// Page -> host, one JSON text per post:
//   {"k":"call","cmd":<page command>,"args":{...}}        a page command
//   {"k":"op","op":<shell operation>,"args":{...}}         a shell operation:
//     "event.listen" {"event"}, "event.unlisten" {"event"}, "window.is_focused",
//     "notification.is_permission_granted", "notification.request_permission",
//     "notification.notify" {"title","body"}
// A channel inside the args is written as {"__vornishChannel": <id>}.
//
// Host -> page, the answer to each post (the promise's string):
//   {"ok":true,"value":...} or {"ok":false,"error":"text"}
//
// Host -> page, unasked: the host calls onDeliver(batch) with an array of
//   {"t":"evt","event":<name>,"payload":...}   once per emitted event that the
//                                              page listens to (listen/unlisten
//                                              keep a set of names on the host;
//                                              the page fans out to its handlers)
//   {"t":"ch","id":<channel id>,"seq":<n>,"msg":...}   seq counts from 0 per channel;
//     a terminal's output is its bytes as base64 text, or {"behind":true}
//     when the host has started skipping it (the pane must attach again).
//   Answers and events keep their order and go before channel messages;
//   each channel's messages keep theirs.
//
// The page assigns onDeliver itself when this module loads, so the host must
// leave that property writable. Nothing is delivered before the page has
// posted (a listen, or a call carrying a channel), so nothing is missed.

export interface Bridge {
  post(jsonText: string): Promise<string>;
  onDeliver: (batch: unknown) => void;
  /** Set by a host that knows whether WebGL here is hardware accelerated. */
  readonly gpu?: boolean;
}

export type DeliverItem =
  { t: 'evt'; event: string; payload: unknown } | { t: 'ch'; id: number; seq: number; msg: unknown };

declare global {
  interface Window {
    __VORNISH_BRIDGE__?: Bridge;
  }
}

function bridge(): Bridge {
  const b = window.__VORNISH_BRIDGE__;
  if (!b) throw 'desktop bridge is not available';
  installDeliver(b);
  return b;
}

let installedOn: Bridge | undefined;

function installDeliver(b: Bridge): void {
  if (installedOn === b) return;
  b.onDeliver = deliver;
  installedOn = b;
}

function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  return String(e);
}

async function post(message: object): Promise<unknown> {
  let answerText: string;
  try {
    answerText = await bridge().post(JSON.stringify(message));
  } catch (e) {
    throw errorText(e);
  }
  let answer: unknown;
  try {
    answer = JSON.parse(answerText);
  } catch {
    throw 'malformed answer from the desktop shell';
  }
  if (typeof answer !== 'object' || answer === null) throw 'malformed answer from the desktop shell';
  const a = answer as { ok?: unknown; value?: unknown; error?: unknown };
  if (a.ok === true) return a.value ?? null;
  throw typeof a.error === 'string' ? a.error : 'error';
}

/** Calls a page command; rejects with the command's error text. */
export function invoke<T = unknown>(cmd: string, args: object = {}): Promise<T> {
  return post({ k: 'call', cmd, args }) as Promise<T>;
}

function op<T>(name: string, args: object = {}): Promise<T> {
  return post({ k: 'op', op: name, args }) as Promise<T>;
}

// ---- output channels -------------------------------------------------------

const channels = new Map<number, Channel<unknown>>();
let nextChannelId = 1;

export class Channel<T = number[]> {
  readonly id: number;
  onmessage: (message: T) => void = () => {};
  #expected = 0;
  #held = new Map<number, unknown>();

  constructor() {
    this.id = nextChannelId++;
    channels.set(this.id, this as Channel<unknown>);
  }

  /** Stops delivery; messages that still arrive for this channel are dropped. */
  close(): void {
    channels.delete(this.id);
    this.#held.clear();
  }

  toJSON(): { __vornishChannel: number } {
    return { __vornishChannel: this.id };
  }

  /** Delivers in seq order from 0, holding back anything that came early. */
  _receive(seq: number, msg: unknown): void {
    if (!Number.isSafeInteger(seq) || seq < this.#expected) return;
    this.#held.set(seq, msg);
    while (this.#held.has(this.#expected)) {
      const next = this.#held.get(this.#expected);
      this.#held.delete(this.#expected);
      this.#expected++;
      try {
        this.onmessage(toMessage(next) as T);
      } catch (e) {
        console.error(e);
      }
      // The handler may have closed the channel.
      if (!channels.has(this.id)) return;
    }
  }
}

// A message is a JSON array of byte values; hand it on as a plain Array.
function toMessage(msg: unknown): unknown {
  return Array.isArray(msg) ? Array.from(msg, Number) : msg;
}

// ---- events ----------------------------------------------------------------

export interface ShellEvent<T = unknown> {
  event: string;
  payload: T;
}

type Handler = (e: ShellEvent) => void;
const listeners = new Map<string, Set<Handler>>();

/**
 * Subscribes to a page event. The handler is in place before the host is
 * asked, so nothing emitted after the host's answer can be missed; resolves to
 * the unsubscribe operation once the host has answered.
 */
export async function listen<T = unknown>(
  event: string,
  handler: (e: ShellEvent<T>) => void,
): Promise<() => Promise<void>> {
  const h = handler as Handler;
  let set = listeners.get(event);
  if (!set) {
    set = new Set();
    listeners.set(event, set);
  }
  set.add(h);
  try {
    await op('event.listen', { event });
  } catch (e) {
    set.delete(h);
    if (set.size === 0) listeners.delete(event);
    throw e;
  }
  let done = false;
  return async () => {
    if (done) return;
    done = true;
    const s = listeners.get(event);
    if (!s) return;
    s.delete(h);
    if (s.size === 0) {
      listeners.delete(event);
      await op('event.unlisten', { event });
    }
  };
}

function deliver(batch: unknown): void {
  if (!Array.isArray(batch)) return;
  for (const item of batch as DeliverItem[]) {
    if (typeof item !== 'object' || item === null) continue;
    if (item.t === 'evt') {
      const set = listeners.get(item.event);
      if (!set) continue;
      for (const h of [...set]) {
        try {
          h({ event: item.event, payload: item.payload });
        } catch (e) {
          console.error(e);
        }
      }
    } else if (item.t === 'ch') {
      channels.get(item.id)?._receive(item.seq, item.msg);
    }
  }
}

// ---- window and notifications ---------------------------------------------

export const appWindow = {
  isFocused(): Promise<boolean> {
    return op<boolean>('window.is_focused').then((v) => v === true);
  },
};

export type Permission = 'granted' | 'denied' | 'default';

export const notification = {
  isPermissionGranted(): Promise<boolean> {
    return op<boolean>('notification.is_permission_granted').then((v) => v === true);
  },
  requestPermission(): Promise<Permission> {
    return op<string>('notification.request_permission').then((v) =>
      v === 'granted' || v === 'denied' ? v : 'default',
    );
  },
  sendNotification(n: { title: string; body: string }): Promise<void> {
    return op<unknown>('notification.notify', { title: n.title, body: n.body }).then(() => {});
  },
};
