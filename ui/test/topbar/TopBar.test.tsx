// The top bar inside the real root, against the in-process host.
import { describe, expect, it } from 'vitest';
import { $, answers, byText, click, host, rec, start, useRootFixture } from '../rootFixture';

useRootFixture();

describe('top bar', () => {
  it('shows the badge, the pane counter and the update popover; the outside layer only closes it', async () => {
    host.on('check_update', () => ({
      current: '0.1.3',
      latest: '0.2.0',
      has_update: true,
      url: 'https://example.invalid/dl',
    }));
    answers.events = Array.from({ length: 120 }, (_, i) => rec(i + 1, 's_x'));
    await start();
    expect($('[data-unread-badge]')!.textContent).toBe('99+');
    expect($('[data-topbar-panes]')!.textContent).toBe('no layout');
    const button = $('[data-update-button]')!;
    expect(button.title).toBe('Доступна версия 0.2.0');
    expect(button.style.animation).toContain('vornishPulse');
    await click(button);
    expect($('[data-update-popover]')!.textContent).toContain('Установлено0.1.3На сервере0.2.0');
    await click($('[data-update-layer]'));
    expect($('[data-update-popover]')).toBeNull();
    await click(button);
    await click(byText(' Скачать 0.2.0'));
    expect(host.calls('open_external').map((c) => c.args)).toEqual([{ url: 'https://example.invalid/dl' }]);
    expect($('[data-update-popover]')).toBeNull();
  });
});
