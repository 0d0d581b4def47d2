// The new-workspace dialog inside the real root, against the in-process host.
import { act } from 'preact/test-utils';
import { describe, expect, it } from 'vitest';
import { deferred, HostError, settle } from '../fakeHost';
import { $, byText, click, host, key, root, start, type, useRootFixture } from '../rootFixture';

useRootFixture();

describe('new-workspace dialog', () => {
  const openDialog = async () => {
    await click(byText('New workspaceCtrl+Shift+N'));
    return $('[role="dialog"]')!;
  };

  it('creates "." with 2x2 and four shells on an immediate Enter, and shows the new workspace', async () => {
    await start();
    await openDialog();
    const folder = $<HTMLInputElement>('[data-field="folder"]')!;
    expect(document.activeElement).toBe(folder);
    expect([folder.selectionStart, folder.selectionEnd]).toEqual([0, 1]);
    await key(folder, 'Enter');
    expect(host.calls('open').map((c) => c.args)).toEqual([{ path: '.' }]);
    expect(host.calls('apply_preset').map((c) => c.args)).toEqual([
      { workspaceId: 'w_new', presetId: '2x2', slots: Array(4).fill({ command: null, args: [] }) },
    ]);
    expect($('[role="dialog"]')).toBeNull();
    expect(host.calls('which_agents').map((c) => c.args)).toEqual([{ candidates: ['claude', 'codex', 'gemini'] }]);
  });

  it('keeps slot choices across preset changes and sends only the shown slots', async () => {
    await start();
    await openDialog();
    // The preset bar above the canvas has the same buttons; these are the dialog's.
    await click(byText('2×4', '[role="dialog"] button'));
    const sixth = $<HTMLSelectElement>('[data-slot="5"]')!;
    expect([...sixth.options].map((o) => o.value)).toEqual(['shell', 'claude', 'custom…']);
    await act(() => {
      sixth.value = 'claude';
      sixth.dispatchEvent(new Event('change', { bubbles: true }));
    });
    const first = $<HTMLSelectElement>('[data-slot="0"]')!;
    await act(() => {
      first.value = 'custom…';
      first.dispatchEvent(new Event('change', { bubbles: true }));
    });
    await type($<HTMLInputElement>('[data-custom="0"]')!, ' npm  run dev ');
    await click(byText('2×2', '[role="dialog"] button'));
    expect($('[data-slot="5"]')).toBeNull();
    await click(byText('2×4', '[role="dialog"] button'));
    expect($<HTMLSelectElement>('[data-slot="5"]')!.value).toBe('claude');
    await click(byText('2×2', '[role="dialog"] button'));
    // Enter on a drop-down keeps its own meaning.
    await key($('[data-slot="1"]'), 'Enter');
    expect(host.calls('open')).toHaveLength(0);
    await key(byText('Cancel')!, 'Enter');
    expect(host.calls('apply_preset')[0].args.slots).toEqual([
      { command: 'npm', args: ['run', 'dev'] },
      { command: null, args: [] },
      { command: null, args: [] },
      { command: null, args: [] },
    ]);
  });

  it('runs one creation at a time and shows a failure, keeping the fields', async () => {
    const gate = deferred();
    host.on('open', async () => {
      await gate.promise;
      throw new HostError('INTERNAL: daemon unreachable');
    });
    await start();
    await openDialog();
    const folder = $<HTMLInputElement>('[data-field="folder"]')!;
    await type(folder, '~/proj');
    await key(folder, 'Enter');
    expect(byText('Creating…')).toBeDefined();
    await key(folder, 'Enter');
    await click(byText('Creating…')!);
    expect(host.calls('open')).toHaveLength(1);
    await act(async () => {
      gate.resolve(null);
      await settle();
    });
    expect($('[data-error]')!.textContent).toBe('INTERNAL: daemon unreachable');
    expect(folder.value).toBe('~/proj');
    expect(host.calls('open')[0].args).toEqual({ path: '~/proj' });
    expect(byText('Create workspace')).toBeDefined();
  });
});

describe('window keys', () => {
  it('opens the new-workspace dialog with Ctrl+Shift+N, and not from inside another dialog', async () => {
    await start();
    const press = async (target: EventTarget) =>
      act(() => {
        target.dispatchEvent(
          new KeyboardEvent('keydown', {
            key: 'N',
            code: 'KeyN',
            ctrlKey: true,
            shiftKey: true,
            bubbles: true,
            cancelable: true,
          }),
        );
      });
    await click(root.querySelector('button[title="Settings"]'));
    await press($('[role="dialog"]')!);
    expect(root.querySelectorAll('[role="dialog"]')).toHaveLength(1);
    await key($('[role="dialog"]'), 'Escape');
    await press(window);
    await act(() => settle());
    expect($('[role="dialog"]')!.getAttribute('aria-label')).toBe('New workspace');
  });
});
