import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { PresetBar, PresetPicker } from '../../src/workspace/PresetBar';

let root: HTMLElement;
beforeEach(() => {
  root = document.createElement('div');
  document.body.appendChild(root);
});
afterEach(async () => {
  await act(() => render(null, root));
  root.remove();
});

const highlighted = () =>
  [...root.querySelectorAll('button')]
    .filter((b) => b.style.background.includes('bg-elevated'))
    .map((b) => b.textContent);

describe('preset buttons', () => {
  it('highlight only the selected preset, and a click on it still selects it', async () => {
    const chosen: string[] = [];
    await act(() => render(<PresetPicker selected="2x2" onSelect={(id) => chosen.push(id)} />, root));
    expect(highlighted()).toEqual(['2×2']);
    for (const b of root.querySelectorAll('button')) if (b.textContent === '2×2' || b.textContent === '2↕') b.click();
    expect(chosen).toEqual(['2tb', '2x2']);
  });

  it('in the bar highlight nothing, and the pill opens the search', async () => {
    let searches = 0;
    await act(() => render(<PresetBar selected="" onSelect={() => {}} onOpenSearch={() => searches++} />, root));
    expect(highlighted()).toEqual([]);
    await act(() => (root.querySelector('[title="Search scrollback"]') as HTMLElement).click());
    expect(searches).toBe(1);
    expect(root.textContent).toContain('Search scrollbackCtrl+Shift+F');
  });
});
