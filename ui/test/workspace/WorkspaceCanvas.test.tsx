import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { LayoutNode, SurfaceView } from '../../src/client/types';
import { setPaneHost } from '../../src/terminal/TerminalPane';
import { WorkspaceCanvas, type WorkspaceCanvasProps } from '../../src/workspace/WorkspaceCanvas';
import { FakeHost, settle } from '../fakeHost';
import { TestPaneHost } from '../paneHost';

let host: FakeHost;
let root: HTMLElement;
let focusCalls: string[];
let current: WorkspaceCanvasProps;
const savedElementFromPoint = document.elementFromPoint;

const leaf = (id: string): LayoutNode => ({ leaf: { surface_id: id } });
const split = (orient: 'h' | 'v', ratios: number[], children: Array<string | LayoutNode>): LayoutNode => ({
  split: { orient, ratios, children: children.map((c) => (typeof c === 'string' ? leaf(c) : c)) },
});
const surface = (cwd: string, agent_label: string | null = null): SurfaceView => ({
  spec: { cwd, agent_label },
  running: true,
  state: 'idle',
});

beforeEach(() => {
  host = new FakeHost().install();
  host.on('attach', () => ({ snapshot: '', cols: 80, rows: 24 }));
  setPaneHost(new TestPaneHost());
  focusCalls = [];
  document.body.style.userSelect = 'text';
  root = document.createElement('div');
  document.body.appendChild(root);
});

afterEach(async () => {
  await act(() => render(null, root));
  root.remove();
  document.elementFromPoint = savedElementFromPoint;
  document.body.style.userSelect = '';
});

async function draw(over: Partial<WorkspaceCanvasProps>): Promise<void> {
  current = {
    workspaceId: 'w_1',
    layout: split('h', [0.5, 0.5], ['a', 'b']),
    running: new Map(),
    states: new Map(),
    surfaces: { a: surface('/home/u/api'), b: surface('/home/u/web') },
    focusedId: null,
    onFocus: (id) => focusCalls.push(id),
    zoomed: null,
    searchSurfaceId: null,
    searchNonce: 0,
    onCloseSearch: () => {},
    ...over,
  };
  await act(() => render(<WorkspaceCanvas {...current} />, root));
  await act(() => settle());
}
const redraw = (over: Partial<WorkspaceCanvasProps>) => draw({ ...current, ...over });

const frame = (id: string) => root.querySelector(`[data-surface-id="${id}"]`) as HTMLElement;
const frameIds = () => [...root.querySelectorAll('[data-surface-id]')].map((e) => e.getAttribute('data-surface-id'));
const header = (id: string) => frame(id).querySelector('[title="Drag to move this panel"]') as HTMLElement | null;
const icon = (id: string, label: string) => frame(id).querySelector(`[aria-label="${label}"]`) as Element;
const overlays = () =>
  [...root.querySelectorAll('[data-drop-edge]')].map((e) => [
    e.closest('[data-surface-id]')!.getAttribute('data-surface-id'),
    e.getAttribute('data-drop-edge'),
  ]);
const sent = (cmd: string) => host.calls(cmd).map((c) => c.args);

async function press(el: Element, x = 0, y = 0): Promise<void> {
  await act(() => {
    el.dispatchEvent(
      new MouseEvent('mousedown', { bubbles: true, cancelable: true, clientX: x, clientY: y, buttons: 1 }),
    );
  });
}
async function moveTo(x: number, y: number, buttons = 1): Promise<void> {
  await act(() => {
    window.dispatchEvent(new MouseEvent('mousemove', { clientX: x, clientY: y, buttons }));
  });
}
async function release(): Promise<void> {
  await act(() => {
    window.dispatchEvent(new MouseEvent('mouseup', { buttons: 0 }));
  });
  await act(() => settle());
}

describe('what the canvas draws', () => {
  it('shows only the empty text for a workspace without layout, zoom or not', async () => {
    await draw({ layout: null, zoomed: 'a' });
    expect(root.textContent).toBe('Empty workspace — apply a preset to add panels.');
    expect(frameIds()).toEqual([]);
  });

  it('draws the zoomed pane alone, offering Unzoom, which leaves the focus alone', async () => {
    await draw({ zoomed: 'b', focusedId: 'a' });
    expect(frameIds()).toEqual(['b']);
    expect(icon('b', 'Zoom')).toBeNull();
    await press(icon('b', 'Unzoom'));
    expect(sent('set_zoom')).toEqual([{ workspaceId: 'w_1', surfaceId: null }]);
    expect(focusCalls).toEqual([]);
  });

  it('labels each pane from its surface, falling back to "shell" and "idle"', async () => {
    await draw({
      layout: split('h', [1, 1, 1, 1], ['a', 'b', 'c', 'gone']),
      surfaces: { a: surface('/Users/dev/code/api', 'claude'), b: surface(''), c: surface('/') },
      states: new Map([['a', 'work']]),
    });
    expect(['a', 'b', 'c', 'gone'].map((id) => header(id)!.textContent)).toEqual([
      'claude~/apiwork',
      'shellidle',
      'shell/idle',
      'shellidle',
    ]);
    expect((header('gone')!.querySelector('[title]:not([aria-label])') as HTMLElement).title).toBe('idle');
    // The dot keeps its fixed colour; the badge follows the theme.
    const dot = header('a')!.querySelector('[title="work"]') as HTMLElement;
    expect(dot.style.border).toContain('rgb(76, 141, 255)');
    const badge = [...header('a')!.querySelectorAll('span')].find((s) => s.textContent === 'work')!;
    expect(badge.style.color).toBe('var(--c-st-work)');
  });

  it('marks the focused pane with the accent border and focuses a pane on any press', async () => {
    await draw({ focusedId: 'a' });
    expect(frame('a').style.border).toContain('var(--c-accent)');
    expect(frame('b').style.border).toContain('var(--c-border-subtle)');
    await press(frame('b').lastElementChild!);
    expect(focusCalls).toEqual(['b']);
  });
});

describe('header icons', () => {
  it('Close panel sends close_surface without focusing or starting a drag', async () => {
    await draw({});
    document.elementFromPoint = () => frame('b');
    await press(icon('a', 'Close panel'), 10, 10);
    await moveTo(300, 300);
    await release();
    expect(sent('close_surface')).toEqual([{ surfaceId: 'a' }]);
    expect(focusCalls).toEqual([]);
    expect(overlays()).toEqual([]);
    expect(sent('move_surface')).toEqual([]);
    expect(document.body.style.userSelect).toBe('text');
  });

  it('Zoom focuses its pane and sends set_zoom for it', async () => {
    await draw({});
    await press(icon('b', 'Zoom'));
    expect(focusCalls).toEqual(['b']);
    expect(sent('set_zoom')).toEqual([{ workspaceId: 'w_1', surfaceId: 'b' }]);
  });
});

describe('an exited pane', () => {
  const buttons = (id: string) => [...frame(id).querySelectorAll('button')].map((b) => b.textContent);

  it.each([
    [null, ['Restart', 'Close']],
    ['a', ['Restart', 'Close', 'Exit zoom']],
  ])('with zoom %s offers %j and has no header to drag', async (zoomed, want) => {
    await draw({ running: new Map([['a', false]]), zoomed });
    expect(frame('a').textContent).toContain('Process exited');
    expect(buttons('a')).toEqual(want);
    expect(header('a')).toBeNull();
  });

  it('sends restart, close and exit zoom on click; a pane missing from the running map runs', async () => {
    await draw({ running: new Map([['a', false]]), zoomed: 'a' });
    for (const b of frame('a').querySelectorAll('button')) await act(() => (b as HTMLElement).click());
    expect(
      host
        .calls()
        .filter((c) => c.cmd !== 'attach')
        .map((c) => [c.cmd, c.args]),
    ).toEqual([
      ['restart_surface', { surfaceId: 'a' }],
      ['close_surface', { surfaceId: 'a' }],
      ['set_zoom', { workspaceId: 'w_1', surfaceId: null }],
    ]);
    await draw({ running: new Map([['a', true]]) });
    expect(header('a')).not.toBeNull();
    expect(header('b')).not.toBeNull();
  });
});

describe('split handles', () => {
  const handles = () => [...root.querySelectorAll('[style*="resize"]')] as HTMLElement[];
  const grows = (id: string) => frame(id).parentElement!.style.flexGrow;
  const sizeContainer = (handle: HTMLElement, px: number) => {
    const box = handle.parentElement!.parentElement!;
    Object.defineProperty(box, 'clientWidth', { value: px, configurable: true });
    Object.defineProperty(box, 'clientHeight', { value: px, configurable: true });
  };

  it('follows the pointer, sends the ratios once on release and keeps them until the daemon changes them', async () => {
    await draw({});
    const [h] = handles();
    sizeContainer(h, 1000);
    await press(h, 500, 200);
    await moveTo(650, 260);
    await moveTo(600, 10);
    expect([grows('a'), grows('b')]).toEqual(['0.6', '0.4']);
    expect(sent('set_ratios')).toEqual([]);
    await release();
    expect(sent('set_ratios')).toEqual([{ workspaceId: 'w_1', nodePath: [], ratios: [0.6, 0.4] }]);
    await redraw({ layout: split('h', [0.5, 0.5], ['a', 'b']) });
    expect(grows('a')).toBe('0.6');
    await redraw({ layout: split('h', [0.59, 0.41], ['a', 'b']) });
    expect(grows('a')).toBe('0.59');
  });

  it.each([
    ['a press without a move', 1000, async () => {}],
    ['a container not laid out', 0, () => moveTo(900, 900)],
  ])('%s sends nothing', async (_what, px, between) => {
    await draw({});
    const [h] = handles();
    sizeContainer(h, px);
    await press(h, 500, 200);
    await between();
    await release();
    expect(sent('set_ratios')).toEqual([]);
    expect(grows('a')).toBe('0.5');
  });

  it('a stacked split follows vertical movement only; a nested split sends its own path', async () => {
    await draw({ layout: split('h', [0.5, 0.5], ['a', split('v', [0.5, 0.5], ['b', 'c'])]) });
    const [outer, inner] = handles();
    expect(inner.style.cursor).toBe('row-resize');
    sizeContainer(inner, 400);
    await press(inner, 100, 200);
    await moveTo(900, 240);
    await release();
    expect(sent('set_ratios')).toEqual([{ workspaceId: 'w_1', nodePath: [1], ratios: [0.6, 0.4] }]);
    expect(grows('a')).toBe('0.5');
    expect(outer.style.cursor).toBe('col-resize');
  });

  it('a layout arriving mid-drag drops the drawn ratios; the next move starts again from the base of the press', async () => {
    await draw({});
    sizeContainer(handles()[0], 1000);
    await press(handles()[0], 500, 0);
    await moveTo(600, 0);
    await redraw({ layout: split('h', [0.3, 0.7], ['a', 'b']) });
    expect(grows('a')).toBe('0.3');
    await moveTo(700, 0);
    expect(grows('a')).toBe('0.7');
    await release();
    const [{ nodePath, ratios }] = sent('set_ratios');
    expect(nodePath).toEqual([]);
    expect(ratios[0]).toBeCloseTo(0.7, 12);
    expect(ratios[1]).toBeCloseTo(0.3, 12);
  });
});

describe('pane drag-to-move', () => {
  // Pane a on the left half of a 1000 × 400 canvas, b on the right.
  const layoutRects = () => {
    const rects: Record<string, DOMRect> = { a: new DOMRect(0, 0, 500, 400), b: new DOMRect(500, 0, 500, 400) };
    for (const id of ['a', 'b']) frame(id).getBoundingClientRect = () => rects[id];
    document.elementFromPoint = (x: number, y: number) => {
      if (y > 400 || x > 1000) return null;
      if (x >= 495 && x <= 505) return root; // a split handle: outside every frame
      return frame(x < 500 ? 'a' : 'b').lastElementChild;
    };
  };

  it('under the threshold only focuses the pane and never touches text selection', async () => {
    await draw({});
    layoutRects();
    await press(header('a')!, 100, 10);
    await moveTo(104, 10);
    await moveTo(100, 6);
    await release();
    expect(focusCalls[0]).toBe('a');
    expect(overlays()).toEqual([]);
    expect(sent('move_surface')).toEqual([]);
    expect(document.body.style.userSelect).toBe('text');
  });

  it('the overlay follows the pointer; the release sends the last target and clears it at once', async () => {
    await draw({});
    layoutRects();
    await press(header('a')!, 100, 10);
    await moveTo(103, 12);
    expect(overlays()).toEqual([]); // over the dragged pane itself
    expect(document.body.style.userSelect).toBe('none');
    await moveTo(550, 180);
    expect(overlays()).toEqual([['b', 'left']]);
    await moveTo(750, 380);
    expect(overlays()).toEqual([['b', 'bottom']]);
    await moveTo(500, 200);
    expect(overlays()).toEqual([]); // over a handle
    await moveTo(980, 200);
    expect(overlays()).toEqual([['b', 'right']]);
    await release();
    expect(overlays()).toEqual([]);
    expect(sent('move_surface')).toEqual([{ surfaceId: 'a', targetSurfaceId: 'b', edge: 'right' }]);
    expect(document.body.style.userSelect).toBe('text');
  });

  it.each([
    ['outside every pane', () => moveTo(2000, 2000).then(release)],
    ['after the window lost focus', () => act(() => void window.dispatchEvent(new Event('blur'))).then(release)],
    ['after a move with no button held', () => moveTo(760, 200, 0).then(release)],
  ])('a release %s sends nothing and restores text selection', async (_what, finish) => {
    await draw({});
    layoutRects();
    await press(header('a')!, 100, 10);
    await moveTo(750, 380);
    expect(overlays()).toEqual([['b', 'bottom']]);
    await finish();
    expect(overlays()).toEqual([]);
    expect(sent('move_surface')).toEqual([]);
    expect(document.body.style.userSelect).toBe('text');
  });

  it('an exited pane is a drop target', async () => {
    await draw({ running: new Map([['b', false]]) });
    layoutRects();
    await press(header('a')!, 100, 10);
    await moveTo(750, 20);
    await release();
    expect(sent('move_surface')).toEqual([{ surfaceId: 'a', targetSurfaceId: 'b', edge: 'top' }]);
  });
});
