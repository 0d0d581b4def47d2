import { beforeEach, describe, expect, it } from 'vitest';
import { Channel, invoke, listen } from '../src/shell';
import { FakeHost, HostError } from './fakeHost';

let host: FakeHost;
beforeEach(() => {
  host = new FakeHost().install();
});

describe('invoke', () => {
  it.each([
    ['a value', () => ({ a: 1 }), { a: 1 }],
    ['no value', () => undefined, null],
  ])('resolves with %s', async (_name, handler, expected) => {
    host.on('status', handler);
    await expect(invoke('status')).resolves.toEqual(expected);
    expect(host.posts).toEqual([{ k: 'call', cmd: 'status', args: {} }]);
  });

  it('rejects with the bare error text', async () => {
    host.on('close_surface', () => {
      throw new HostError('NOT_FOUND: surface');
    });
    await expect(invoke('close_surface', { surfaceId: 's_1' })).rejects.toBe('NOT_FOUND: surface');
  });

  it.each([
    ['a transport failure', () => Promise.reject(new Error('socket gone')), 'socket gone'],
    ['an answer that is no JSON', () => Promise.resolve('{'), 'malformed answer from the desktop shell'],
    ['an error without text', () => Promise.resolve('{"ok":false}'), 'error'],
  ])('turns %s into a plain string', async (_name, post, text) => {
    host.bridge.post = post;
    await expect(invoke('health')).rejects.toBe(text);
  });

  it('writes a channel in the arguments as its id', async () => {
    const ch = new Channel();
    await invoke('attach', { surfaceId: 's_1', onOutput: ch });
    expect(host.calls('attach')[0].args).toEqual({ surfaceId: 's_1', onOutput: { __vornishChannel: ch.id } });
  });
});

describe('Channel', () => {
  it('delivers in seq order from 0, holding early messages, as plain arrays', async () => {
    const ch = new Channel<number[]>();
    const got: unknown[] = [];
    ch.onmessage = (m) => got.push(m);
    await invoke('attach', { onOutput: ch });
    host.deliver([
      { t: 'ch', id: ch.id, seq: 2, msg: [3] },
      { t: 'ch', id: ch.id, seq: 1, msg: [2] },
    ]);
    expect(got).toEqual([]);
    host.deliver([{ t: 'ch', id: ch.id, seq: 0, msg: [1] }]);
    expect(got).toEqual([[1], [2], [3]]);
    expect(Array.isArray(got[0])).toBe(true);
    // A repeated or old sequence number is not delivered again.
    host.deliver([
      { t: 'ch', id: ch.id, seq: 1, msg: [9] },
      { t: 'ch', id: ch.id, seq: 3, msg: [4] },
    ]);
    expect(got).toEqual([[1], [2], [3], [4]]);
  });

  it('routes by id and drops messages of a closed channel', async () => {
    const a = new Channel<number[]>();
    const b = new Channel<number[]>();
    const gotA: unknown[] = [];
    const gotB: unknown[] = [];
    a.onmessage = (m) => gotA.push(m);
    b.onmessage = (m) => gotB.push(m);
    await invoke('attach', { onOutput: a });
    expect(a.id).not.toBe(b.id);
    host.deliver([{ t: 'ch', id: b.id, seq: 0, msg: [7] }]);
    a.close();
    host.deliver([{ t: 'ch', id: a.id, seq: 0, msg: [1] }]);
    expect(gotA).toEqual([]);
    expect(gotB).toEqual([[7]]);
  });
});

describe('listen', () => {
  it('has the handler in place before the host answers', async () => {
    const got: unknown[] = [];
    host.onOp('event.listen', (a) => {
      host.listening.add(a.event);
      // The host emits while the listen is still unanswered.
      host.emit('vornish:evt', { evt: 'exit' });
      return null;
    });
    await listen('vornish:evt', (e) => got.push(e));
    expect(got).toEqual([{ event: 'vornish:evt', payload: { evt: 'exit' } }]);
  });

  it('fans out to every handler and unlistens on the host only with the last one', async () => {
    const a: unknown[] = [];
    const b: unknown[] = [];
    const offA = await listen('test:fanout', (e) => a.push(e.payload));
    const offB = await listen('test:fanout', (e) => b.push(e.payload));
    host.emit('test:fanout', 1);
    await offA();
    expect(host.opsPosted('event.unlisten')).toEqual([]);
    host.emit('test:fanout', 2);
    await offB();
    expect(host.opsPosted('event.unlisten')).toEqual([{ op: 'event.unlisten', args: { event: 'test:fanout' } }]);
    expect(a).toEqual([1]);
    expect(b).toEqual([1, 2]);
  });

  it('removes the handler when the host refuses the subscription', async () => {
    host.onOp('event.listen', () => {
      throw new HostError('not allowed');
    });
    const got: unknown[] = [];
    await expect(listen('x', (e) => got.push(e))).rejects.toBe('not allowed');
    host.deliver([{ t: 'evt', event: 'x', payload: 1 }]);
    expect(got).toEqual([]);
  });
});
