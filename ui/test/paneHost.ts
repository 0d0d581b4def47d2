// A pane host for tests: the real command client over the fake bridge, a
// stand-in widget whose grid follows a pixel size, frames run by hand.

import * as client from '../src/client';
import type { PaneHost } from '../src/terminal/controller';
import type { TypingHold, WritePacer } from '../src/terminal/pacing';
import type { SearchHandle } from '../src/terminal/registry';
import type { Widget, WidgetOptions } from '../src/terminal/widget';
import { deferred } from './fakeHost';

export class FakeSearch implements SearchHandle {
  readonly calls: Array<[string, string, unknown]> = [];
  listener: ((r: { resultIndex: number; resultCount: number }) => void) | null = null;
  cleared = 0;
  findNext(q: string, o: unknown) {
    this.calls.push(['next', q, o]);
    return true;
  }
  findPrevious(q: string, o: unknown) {
    this.calls.push(['previous', q, o]);
    return true;
  }
  clearDecorations() {
    this.cleared++;
  }
  onDidChangeResults(l: (r: { resultIndex: number; resultCount: number }) => void) {
    this.listener = l;
    return { dispose: () => (this.listener = null) };
  }
}

export class FakeWidget implements Widget {
  cols = 80;
  rows = 24;
  readonly search = new FakeSearch();
  readonly written: string[] = [];
  fits = 0;
  atlasCleared = 0;
  disposed = false;
  failFit = false;
  theme: unknown;
  family: string;
  size: number;
  #data: ((d: string) => void) | null = null;

  constructor(
    readonly options: WidgetOptions,
    readonly px: { width: number; height: number },
  ) {
    this.family = options.fontFamily;
    this.size = options.fontSize;
    this.theme = options.theme;
  }
  open() {}
  /** Processed writes are reported on the next microtask, or held while `holding`. */
  holding = false;
  readonly unprocessed: Array<() => void> = [];
  write(text: string, done?: () => void) {
    if (this.disposed) throw new Error('write after dispose');
    this.written.push(text);
    if (!done) return;
    if (this.holding) this.unprocessed.push(done);
    else queueMicrotask(done);
  }
  /** The widget processes what it held. */
  process() {
    this.holding = false;
    for (const d of this.unprocessed.splice(0)) d();
  }
  resize(cols: number, rows: number) {
    this.cols = cols;
    this.rows = rows;
    this.resized.push([cols, rows]);
  }
  readonly resized: Array<[number, number]> = [];
  onData(l: (d: string) => void) {
    this.#data = l;
    return { dispose: () => (this.#data = null) };
  }
  type(text: string) {
    this.#data?.(text);
  }
  setFont(family: string, size: number) {
    this.family = family;
    this.size = size;
  }
  setTheme(theme: unknown) {
    this.theme = theme;
  }
  clearTextureAtlas() {
    this.atlasCleared++;
  }
  fit() {
    this.fits++;
    if (this.failFit) throw new Error('no size');
    // Cells are 0.6 em wide and 1.2 em high.
    this.cols = Math.max(2, Math.floor(this.px.width / (this.size * 0.6)));
    this.rows = Math.max(1, Math.floor(this.px.height / (this.size * 1.2)));
  }
  get text() {
    return this.written.join('');
  }
  dispose() {
    this.disposed = true;
  }
}

export class TestPaneHost implements PaneHost {
  readonly widgets: FakeWidget[] = [];
  readonly px = { width: 800, height: 480 };
  frames = new Map<number, () => void>();
  #nextFrame = 1;
  sizeCallbacks = new Set<() => void>();
  font = deferred<unknown>();
  client = client;
  /** Widgets made from now on cannot fit. */
  failFit = false;

  createWidget = (o: WidgetOptions) => {
    const w = new FakeWidget(o, this.px);
    w.failFit = this.failFit;
    this.widgets.push(w);
    return w;
  };
  requestFrame = (cb: () => void) => {
    const id = this.#nextFrame++;
    this.frames.set(id, cb);
    return id;
  };
  cancelFrame = (id: number) => {
    this.frames.delete(id);
  };
  observeSize = (_el: HTMLElement, cb: () => void) => {
    this.sizeCallbacks.add(cb);
    return () => this.sizeCallbacks.delete(cb);
  };
  loadSymbolFont = () => this.font.promise;
  /** None by default: a pane writes at once. */
  createPacer?: () => WritePacer;
  /** None by default: typing holds no pane back. */
  typing?: TypingHold;

  /** The container reports a size (as a size observer would). */
  reportSize(): void {
    for (const cb of [...this.sizeCallbacks]) cb();
  }
  runFrames(): void {
    const pending = [...this.frames.values()];
    this.frames.clear();
    for (const cb of pending) cb();
  }
  get last(): FakeWidget {
    return this.widgets[this.widgets.length - 1];
  }
}
