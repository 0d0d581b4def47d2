// The workspace sidebar inside the real root, against the in-process host.
import { act } from 'preact/test-utils';
import { describe, expect, it, vi } from 'vitest';
import { deferred, settle } from '../fakeHost';
import { $, answers, click, host, key, metaCalls, root, start, type, useRootFixture, ws } from '../rootFixture';

useRootFixture();

describe('sidebar rename', () => {
  const openEditor = async (id: string) => {
    const name = $(`[data-ws-id="${id}"] [data-ws-name]`)!;
    await act(() => {
      name.dispatchEvent(new MouseEvent('dblclick', { bubbles: true }));
    });
    return $<HTMLInputElement>('[data-ws-rename]')!;
  };

  it('sends the trimmed name once for Enter, nothing for Escape, and commits on blur', async () => {
    await start();
    let editor = await openEditor('w_a');
    expect(document.activeElement).toBe(editor);
    await type(editor, '  renamed  ');
    await key(editor, 'Enter');
    await act(() => {
      editor.dispatchEvent(new FocusEvent('blur'));
    });
    expect($('[data-ws-rename]')).toBeNull();

    editor = await openEditor('w_a');
    await type(editor, 'dropped');
    await key(editor, 'Escape');

    editor = await openEditor('w_b');
    await type(editor, 'by blur');
    await act(() => {
      editor.dispatchEvent(new FocusEvent('blur'));
    });

    expect(
      metaCalls()
        .filter((a) => a.name !== null)
        .map((a) => [a.workspaceId, a.name]),
    ).toEqual([
      ['w_a', 'renamed'],
      ['w_b', 'by blur'],
    ]);
  });

  it('keeps keys inside the editor from reaching the window shortcut', async () => {
    await start();
    const editor = await openEditor('w_a');
    const seen = vi.fn();
    window.addEventListener('keydown', seen);
    await act(() => {
      editor.dispatchEvent(new KeyboardEvent('keydown', { key: 'f', ctrlKey: true, bubbles: true }));
    });
    window.removeEventListener('keydown', seen);
    expect(seen).not.toHaveBeenCalled();
  });
});

describe('sidebar rows', () => {
  it('pins from the star without selecting, and shows the delete dialog from the trash can', async () => {
    await start();
    const row = $('[data-ws-id="w_b"]')!;
    await act(() => {
      row.dispatchEvent(new MouseEvent('mouseover', { bubbles: true }));
    });
    await act(() => {
      row.dispatchEvent(new MouseEvent('mouseenter'));
    });
    await click($('[data-ws-id="w_b"] [data-ws-star]'));
    expect(metaCalls()).toEqual([
      { workspaceId: 'w_b', name: null, groupId: null, unread: null, order: null, pinned: true },
    ]);
    await click($('[data-ws-id="w_b"] [data-ws-trash]'));
    expect(metaCalls()).toHaveLength(1);
    expect($('[role="dialog"]')!.textContent).toContain('Delete w_b? This removes the workspace and its layout.');
    expect($('[data-warning]')!.textContent).toBe('1 active terminal will be terminated.');
  });

  it('shows the footer offline before the first health reply, then live with uptime and tooltip', async () => {
    const gate = deferred();
    host.on('health', async () => {
      await gate.promise;
      return { version: '0.1.3', build: '', pid: 7, started_at_ms: Date.now() - 3_700_000 };
    });
    await start();
    const footer = () => $('[data-sidebar-footer]')!;
    expect(footer().textContent).toBe('vornishd · offline');
    expect(footer().title).toBe('daemon offline');
    await act(async () => {
      gate.resolve(null);
      await settle();
    });
    expect(footer().textContent).toBe('vornishd · live1h 1m');
    expect(footer().title).toBe('vornishd v0.1.3 · pid 7');
  });

  it('collapses a group in full mode but still lists its rows in rail mode', async () => {
    answers.status = {
      groups: [{ id: 'g_1', name: 'Backend', color: 'url(https://example.invalid/x)', order: 0 }],
      workspaces: [ws('w_a', 0, [], { group_id: 'g_1' }), ws('w_b', 0, [])],
    };
    await start();
    const header = $('[data-group-header="g_1"]')!;
    expect(header.textContent).toBe('BACKEND');
    // A colour value that is not a colour is dropped, never used as an image.
    expect((header.children[1] as HTMLElement).style.backgroundColor).toBe('');
    await click(header);
    expect($('[data-ws-id="w_a"]')).toBeNull();
    await click(root.querySelector('button[title="Toggle Sidebar"]'));
    expect([...root.querySelectorAll('[data-rail-ws]')].map((b) => b.getAttribute('data-rail-ws'))).toEqual([
      'w_a',
      'w_b',
    ]);
    await click(root.querySelector('button[title="Toggle Sidebar"]'));
    expect($('[data-ws-id="w_a"]')).toBeNull();
  });
});
