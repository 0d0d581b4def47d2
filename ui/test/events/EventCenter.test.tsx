// The event centre inside the real root, against the in-process host.
import { act } from 'preact/test-utils';
import { describe, expect, it } from 'vitest';
import { settle } from '../fakeHost';
import { $, answers, click, host, rec, root, start, useRootFixture } from '../rootFixture';

useRootFixture();

describe('event centre', () => {
  it('dims what cannot act, filters, and a row click sends focus then mark_read', async () => {
    answers.events = [
      rec(3, 's_x', { kind: 'error' }),
      rec(2, 's_x', { kind: 'exit', read: true }),
      rec(1, 's_y', { read: true }),
    ];
    await start();
    const markAll = root.querySelector('[aria-label="Mark all read"]') as HTMLElement;
    expect(markAll.style.opacity).toBe('1');
    await click($('[data-filter="errors"]'));
    expect([...root.querySelectorAll('[data-event-id]')].map((r) => r.getAttribute('data-event-id'))).toEqual(['3']);
    await click($('[data-event-id="3"]'));
    expect(
      host
        .calls()
        .filter((c) => c.cmd === 'focus' || c.cmd === 'mark_read')
        .map((c) => [c.cmd, c.args]),
    ).toEqual([
      ['focus', { surfaceId: 's_x' }],
      ['mark_read', { target: { target: 'ids', value: [3] } }],
    ]);
    expect(root.querySelector('[data-topbar-name]')!.textContent).toBe('w_a');

    await act(async () => {
      host.emit('vornish:evt', { evt: 'events_read', data: { ids: [3] } });
      await settle();
    });
    expect(markAll.style.opacity).toBe('0.4');
    await click(markAll);
    expect(host.calls('mark_read')).toHaveLength(1);
    expect($('[data-unread-badge]')).toBeNull();

    // Hiding and showing the panel brings the filter back to All.
    await click(root.querySelector('button[title="Toggle Event Center"]'));
    await click(root.querySelector('button[title="Open activity log"]'));
    expect($('[data-filter="all"]')!.getAttribute('aria-pressed')).toBe('true');
    await click(root.querySelector('[aria-label="Clear all"]'));
    expect(host.calls('clear_events')).toHaveLength(1);
    await act(async () => {
      host.emit('vornish:evt', { evt: 'events_cleared' });
      await settle();
    });
    expect($('[data-event-list]')!.textContent).toBe('No events yet.');
  });
});
