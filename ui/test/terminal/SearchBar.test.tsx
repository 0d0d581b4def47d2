import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { counterText, SearchBar } from '../../src/terminal/SearchBar';
import { searchRegistry } from '../../src/terminal/registry';
import { applyTheme } from '../../src/theme';
import { FakeSearch } from '../paneHost';

let root: HTMLElement;
let handle: FakeSearch;
let closed: number;

beforeEach(() => {
  root = document.createElement('div');
  document.body.appendChild(root);
  handle = new FakeSearch();
  searchRegistry.register('s_1', handle);
  closed = 0;
});

afterEach(async () => {
  await act(() => render(null, root));
  root.remove();
  searchRegistry.unregister('s_1');
});

const field = () => root.querySelector('input') as HTMLInputElement;
const counter = () => root.querySelector('span')!.textContent;

async function show(surfaceId = 's_1', nonce = 1) {
  await act(() => render(<SearchBar surfaceId={surfaceId} reopenNonce={nonce} onClose={() => closed++} />, root));
}

async function type(text: string) {
  await act(() => {
    field().value = text;
    field().dispatchEvent(new Event('input', { bubbles: true }));
  });
}

async function key(k: string, shiftKey = false) {
  await act(() => {
    field().dispatchEvent(new KeyboardEvent('keydown', { key: k, shiftKey, bubbles: true, cancelable: true }));
  });
}

describe('SearchBar', () => {
  it.each([
    [1, 7, '2/7'],
    [-1, 0, '0/0'],
    [-1, 1000, '0/1000'],
  ])('counter for index %i of %i is %s', (index, total, text) => {
    expect(counterText(index, total)).toBe(text);
  });

  it('searches as the query is typed, with the applied palette colours, and shows the reported place', async () => {
    applyTheme('light', 'blue');
    await show();
    expect(document.activeElement).toBe(field());
    await type('err');
    expect(handle.calls).toEqual([
      [
        'next',
        'err',
        {
          caseSensitive: false,
          regex: false,
          wholeWord: false,
          decorations: {
            matchBackground: '#FDE68A',
            activeMatchBackground: '#C07800',
            matchOverviewRuler: '#FDE68A',
            activeMatchColorOverviewRuler: '#C07800',
          },
        },
      ],
    ]);
    await act(() => handle.listener!({ resultIndex: 1, resultCount: 7 }));
    expect(counter()).toBe('2/7');
  });

  it('goes forward on Enter, back on Shift+Enter, and closes on Escape', async () => {
    await show();
    await type('x');
    await key('Enter');
    await key('Enter', true);
    expect(handle.calls.map(([dir, q]) => `${dir}:${q}`)).toEqual(['next:x', 'next:x', 'previous:x']);
    await key('Escape');
    expect(closed).toBe(1);
  });

  it('clears the highlights and shows 0/0 when the query is emptied', async () => {
    await show();
    await type('x');
    await act(() => handle.listener!({ resultIndex: 0, resultCount: 3 }));
    await type('');
    expect(handle.cleared).toBe(1);
    expect(counter()).toBe('0/0');
    expect(handle.calls).toHaveLength(1);
  });

  it('clears the highlights and ends its subscription when it goes away', async () => {
    await show();
    await act(() => render(null, root));
    expect(handle.cleared).toBe(1);
    expect(handle.listener).toBeNull();
  });

  it('selects the query again when asked to open again', async () => {
    await show('s_1', 1);
    await type('abc');
    field().setSelectionRange(3, 3);
    await show('s_1', 2);
    expect([field().selectionStart, field().selectionEnd]).toEqual([0, 3]);
  });

  it('shows 0/0 and searches nothing for a surface without a mounted terminal', async () => {
    await show('s_none');
    await type('x');
    await key('Enter');
    expect(counter()).toBe('0/0');
    expect(handle.calls).toEqual([]);
  });
});
