// The settings dialog inside the real root, against the in-process host.
import { act } from 'preact/test-utils';
import { describe, expect, it, vi } from 'vitest';
import { settle } from '../fakeHost';
import { $, byText, click, host, key, root, start, type, useRootFixture } from '../rootFixture';

useRootFixture();

describe('settings dialog', () => {
  const openSettings = async () => {
    await click(root.querySelector('button[title="Settings"]'));
    return $('[role="dialog"]')!;
  };
  const configCalls = () => host.calls('set_config').map((c) => c.args);

  it('sends each control as its own key with the other four null, and nothing is compared', async () => {
    await start();
    const panel = await openSettings();
    expect(document.activeElement).toBe(panel);
    await click($('[data-theme-button="dark"]'));
    await click(root.querySelector('button[aria-label="teal"]'));
    const shell = $<HTMLInputElement>('[data-shell-field]')!;
    await type(shell, '');
    await act(() => {
      shell.dispatchEvent(new FocusEvent('blur'));
    });
    const slider = $<HTMLInputElement>('[data-size-slider]')!;
    await type(slider, '17');
    expect($('[data-size-text]')!.textContent).toBe('Size 17');
    expect(configCalls()).toHaveLength(3);
    await act(() => {
      slider.dispatchEvent(new Event('pointerup', { bubbles: true }));
    });
    const nulls = { defaultShell: null, fontFamily: null, fontSize: null, theme: null, accent: null };
    expect(configCalls()).toEqual([
      { ...nulls, theme: 'dark' },
      { ...nulls, accent: 'teal' },
      { ...nulls, defaultShell: '' },
      { ...nulls, fontSize: 17 },
    ]);
    // A change made from the keyboard goes out when the key is released.
    await type(slider, '18');
    await act(() => {
      slider.dispatchEvent(new KeyboardEvent('keyup', { key: 'ArrowRight', bubbles: true }));
    });
    expect(configCalls().at(-1)).toEqual({ ...nulls, fontSize: 18 });
    // The shown theme follows the daemon's record only.
    expect($('[data-theme-button="dark"]')!.getAttribute('aria-pressed')).toBe('true');
  });

  it('lists fonts, closes the list on a press elsewhere in the panel, and Escape closes the dialog', async () => {
    await start();
    const panel = await openSettings();
    const search = $<HTMLInputElement>('[data-font-search]')!;
    expect(search.value).toBe('Menlo');
    await act(() => {
      search.dispatchEvent(new FocusEvent('focus'));
    });
    expect([...root.querySelectorAll('[data-font-row]')].map((r) => r.getAttribute('data-font-row'))).toEqual([
      'JetBrains Mono',
      'Menlo',
      'Monaco',
      'SF Mono',
      'Fira Code',
      'Cascadia Code',
      'Arial',
      'DejaVu Sans Mono',
    ]);
    expect($('[data-font-row="Menlo"]')!.getAttribute('aria-current')).toBe('true');
    await type(search, 'nothing-like-it');
    expect($('[data-font-list]')!.textContent).toBe('Ничего не найдено');
    await act(() => {
      $('[data-daemon-section]')!.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
    });
    expect($('[data-font-list]')).toBeNull();
    expect($('[role="dialog"]')).not.toBeNull();

    await act(() => {
      search.dispatchEvent(new FocusEvent('focus'));
    });
    await click($('[data-font-row="Arial"]'));
    expect(host.calls('set_config').map((c) => c.args.fontFamily)).toEqual(['Arial']);
    expect($('[data-font-list]')).toBeNull();

    await act(() => {
      search.dispatchEvent(new FocusEvent('focus'));
    });
    await key(search, 'Escape');
    expect($('[role="dialog"]')).toBeNull();
    expect(panel.isConnected).toBe(false);
  });

  it('restarts: shutdown, a 600 ms pause, health, then health and status again', async () => {
    await start();
    await openSettings();
    expect($('[data-daemon-facts]')!.textContent).toBe('version 0.1.3 · pid 7uptime 1m');
    await click(byText('Restart'));
    expect($('[data-restart-confirm]')!.textContent).toContain(
      'Restart the daemon? Running sessions end and respawn; panels re-attach automatically.',
    );
    vi.useFakeTimers();
    const mark = host.calls().length;
    await act(() => {
      (root.querySelector('[data-restart-go]') as HTMLElement).click();
    });
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(
      host
        .calls()
        .slice(mark)
        .map((c) => c.cmd),
    ).toEqual(['shutdown_daemon']);
    expect($('[data-restart-confirm]')).toBeNull();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(600);
    });
    vi.useRealTimers();
    await act(() => settle());
    expect(
      host
        .calls()
        .slice(mark)
        .map((c) => c.cmd),
    ).toEqual(['shutdown_daemon', 'health', 'health', 'status']);
  });
});
