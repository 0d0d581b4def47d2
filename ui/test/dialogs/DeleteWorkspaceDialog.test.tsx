// The delete dialog inside the real root, against the in-process host.
import { act } from 'preact/test-utils';
import { describe, expect, it } from 'vitest';
import { $, answers, byText, click, host, key, start, useRootFixture, ws } from '../rootFixture';

useRootFixture();

describe('delete dialog', () => {
  it('focuses Delete, confirms with Enter even on Cancel, and moves the active workspace on', async () => {
    await start();
    const row = $('[data-ws-id="w_a"]')!;
    await act(() => {
      row.dispatchEvent(new MouseEvent('mouseenter'));
    });
    await click($('[data-ws-id="w_a"] [data-ws-trash]'));
    expect(document.activeElement?.textContent).toBe('Delete');
    expect($('[data-warning]')).toBeNull();
    answers.status = { groups: [], workspaces: [ws('w_b', 1, [true, false])] };
    await key(byText('Cancel')!, 'Enter');
    expect(host.calls('close_workspace').map((c) => c.args)).toEqual([{ workspaceId: 'w_a' }]);
    expect($('[role="dialog"]')).toBeNull();
    expect($('[data-topbar-name]')!.textContent).toBe('w_b');
  });

  it('cancels on Escape and on a press outside the panel', async () => {
    await start();
    for (const how of ['escape', 'backdrop']) {
      const row = $('[data-ws-id="w_a"]')!;
      await act(() => {
        row.dispatchEvent(new MouseEvent('mouseenter'));
      });
      await click($('[data-ws-id="w_a"] [data-ws-trash]'));
      const panel = $('[role="dialog"]')!;
      if (how === 'escape') await key(panel, 'Escape');
      else
        await act(() => {
          panel.parentElement!.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
        });
      expect($('[role="dialog"]')).toBeNull();
    }
    expect(host.calls('close_workspace')).toHaveLength(0);
  });
});
