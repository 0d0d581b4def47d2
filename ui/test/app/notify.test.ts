import { beforeEach, describe, expect, it } from 'vitest';
import { notifyDesktop, readFlag, resetNotifyState, writeFlag } from '../../src/app/notify';
import { FakeHost, HostError } from '../fakeHost';

let host: FakeHost;
let focused: boolean | 'fail';
let permission: boolean;
let requestAnswer: string;

beforeEach(() => {
  resetNotifyState();
  focused = false;
  permission = true;
  requestAnswer = 'granted';
  host = new FakeHost().install();
  host.onOp('window.is_focused', () => {
    if (focused === 'fail') throw new HostError('no window');
    return focused;
  });
  host.onOp('notification.is_permission_granted', () => permission);
  host.onOp('notification.request_permission', () => requestAnswer);
});

const shown = () => host.opsPosted('notification.notify').map((o) => o.args);

describe('notifyDesktop', () => {
  it.each([
    [['done', 'done'], 1],
    [['done', 'wait', 'done'], 3],
    [['done', 'exit', 'done'], 1],
    [['exit', 'exit'], 0],
  ])('kinds %j on one surface notify %i times', async (kinds, count) => {
    for (const k of kinds) await notifyDesktop('s_1', 'claude', 'api', k);
    expect(shown()).toHaveLength(count);
  });

  it('titles the workspace and the label and puts the kind in the body', async () => {
    await notifyDesktop('s_1', 'claude', 'api', 'wait');
    expect(shown()).toEqual([{ title: 'api · claude', body: 'wait' }]);
  });

  it('counts a kind seen while focused, so only a change notifies after the focus is lost', async () => {
    focused = true;
    await notifyDesktop('s_1', 'shell', 'api', 'wait');
    focused = false;
    await notifyDesktop('s_1', 'shell', 'api', 'wait');
    expect(shown()).toHaveLength(0);
    await notifyDesktop('s_1', 'shell', 'api', 'done');
    expect(shown()).toEqual([{ title: 'api · shell', body: 'done' }]);
  });

  it('lets only one of two records arriving together through', async () => {
    await Promise.all([notifyDesktop('s_1', 'x', 'api', 'done'), notifyDesktop('s_1', 'x', 'api', 'done')]);
    expect(shown()).toHaveLength(1);
    expect(host.opsPosted('window.is_focused')).toHaveLength(1);
  });

  it('notifies each surface for itself', async () => {
    await notifyDesktop('s_1', 'x', 'api', 'done');
    await notifyDesktop('s_2', 'x', 'api', 'done');
    expect(shown()).toHaveLength(2);
  });

  it('treats a failed focus question as focused', async () => {
    focused = 'fail';
    await notifyDesktop('s_1', 'x', 'api', 'error');
    expect(shown()).toHaveLength(0);
  });

  it('asks for permission again for every record while it is denied', async () => {
    permission = false;
    requestAnswer = 'denied';
    await notifyDesktop('s_1', 'x', 'api', 'done');
    await notifyDesktop('s_1', 'x', 'api', 'wait');
    expect(shown()).toHaveLength(0);
    expect(host.opsPosted('notification.request_permission')).toHaveLength(2);
    requestAnswer = 'granted';
    await notifyDesktop('s_1', 'x', 'api', 'error');
    expect(shown()).toHaveLength(1);
  });

  it('never rejects when showing fails', async () => {
    host.onOp('notification.notify', () => {
      throw new HostError('no notification server');
    });
    await expect(notifyDesktop('s_1', 'x', 'api', 'done')).resolves.toBeUndefined();
  });
});

describe('view flags', () => {
  beforeEach(() => localStorage.clear());

  it.each([
    [null, true, true],
    [null, false, false],
    ['1', false, true],
    ['0', true, false],
    ['true', true, false],
    ['', true, false],
  ])('stored %j with fallback %j reads %j', (stored, fallback, expected) => {
    if (stored !== null) localStorage.setItem('vornish.eventsOpen', stored);
    expect(readFlag('vornish.eventsOpen', fallback)).toBe(expected);
  });

  it('writes 1 and 0 and survives a storage that throws', () => {
    writeFlag('vornish.sidebarOpen', false);
    expect(localStorage.getItem('vornish.sidebarOpen')).toBe('0');
    writeFlag('vornish.sidebarOpen', true);
    expect(localStorage.getItem('vornish.sidebarOpen')).toBe('1');
    const real = Object.getOwnPropertyDescriptor(window, 'localStorage')!;
    Object.defineProperty(window, 'localStorage', {
      configurable: true,
      get() {
        throw new Error('denied');
      },
    });
    try {
      expect(readFlag('vornish.sidebarOpen', true)).toBe(true);
      expect(() => writeFlag('vornish.sidebarOpen', false)).not.toThrow();
    } finally {
      Object.defineProperty(window, 'localStorage', real);
    }
  });
});
