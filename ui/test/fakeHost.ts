// A host for the page's bridge inside the test process: it answers posts from
// per-command handlers, records every message, and delivers events and
// channel messages the way a real host does.

import type { Bridge } from '../src/shell';

export type Message = { k: 'call'; cmd: string; args: any } | { k: 'op'; op: string; args: any };

type Answer = unknown | Promise<unknown>;
type Handler = (args: any) => Answer;

export class HostError {
  constructor(readonly text: string) {}
}

export class FakeHost {
  readonly posts: Message[] = [];
  readonly listening = new Set<string>();
  readonly commands = new Map<string, Handler>();
  readonly ops = new Map<string, Handler>();
  bridge!: Bridge;

  constructor() {
    this.ops.set('event.listen', (a) => {
      this.listening.add(a.event);
      return null;
    });
    this.ops.set('event.unlisten', (a) => {
      this.listening.delete(a.event);
      return null;
    });
  }

  install(): this {
    this.bridge = {
      post: (text: string) => this.#post(text),
      onDeliver: () => {},
    };
    window.__VORNISH_BRIDGE__ = this.bridge;
    return this;
  }

  on(cmd: string, handler: Handler): this {
    this.commands.set(cmd, handler);
    return this;
  }

  onOp(op: string, handler: Handler): this {
    this.ops.set(op, handler);
    return this;
  }

  async #post(text: string): Promise<string> {
    const msg = JSON.parse(text) as Message;
    this.posts.push(msg);
    const handler = msg.k === 'call' ? this.commands.get(msg.cmd) : this.ops.get(msg.op);
    if (!handler) return JSON.stringify({ ok: true, value: null });
    try {
      const value = await handler(msg.args);
      return JSON.stringify({ ok: true, value: value ?? null });
    } catch (e) {
      const error = e instanceof HostError ? e.text : String(e);
      return JSON.stringify({ ok: false, error });
    }
  }

  calls(cmd?: string): Array<{ cmd: string; args: any }> {
    return this.posts
      .filter((m): m is Extract<Message, { k: 'call' }> => m.k === 'call' && (cmd === undefined || m.cmd === cmd))
      .map((m) => ({ cmd: m.cmd, args: m.args }));
  }

  opsPosted(op?: string): Array<{ op: string; args: any }> {
    return this.posts
      .filter((m): m is Extract<Message, { k: 'op' }> => m.k === 'op' && (op === undefined || m.op === op))
      .map((m) => ({ op: m.op, args: m.args }));
  }

  emit(event: string, payload: unknown = null): void {
    if (this.listening.has(event)) this.bridge.onDeliver([{ t: 'evt', event, payload }]);
  }

  deliver(batch: unknown[]): void {
    this.bridge.onDeliver(batch);
  }
}

export function deferred<T = unknown>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/** Lets every pending promise callback run. */
export async function settle(rounds = 10): Promise<void> {
  for (let i = 0; i < rounds; i++) await new Promise<void>((r) => setTimeout(r, 0));
}
