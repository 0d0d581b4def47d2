// One terminal pane's life, apart from the component that hosts it: the
// widget, the attachment with its output held until the snapshot is written,
// typed input, and the size kept equal to the widget's grid.

import type { AttachReply, SurfaceId } from '../client/types';
import type { Palette } from '../theme';
import { DEFAULT_TERMINAL_FONT_STACK, terminalFontStack, terminalTheme } from '../theme';
import { searchRegistry } from './registry';
import type { Widget, WidgetFactory } from './widget';

export interface PaneFont {
  family: string;
  size: number;
}

export interface PaneClient {
  attach(surfaceId: SurfaceId, onChunk: (bytes: Uint8Array) => void, signal?: AbortSignal): Promise<AttachReply>;
  detach(surfaceId: SurfaceId): Promise<void>;
  input(surfaceId: SurfaceId, data: Uint8Array): Promise<void>;
  resize(surfaceId: SurfaceId, cols: number, rows: number): Promise<void>;
}

export interface PaneHost {
  createWidget: WidgetFactory;
  client: PaneClient;
  requestFrame(cb: () => void): number;
  cancelFrame(id: number): void;
  /** Calls back on every size report of the element; returns the stop. */
  observeSize(el: HTMLElement, cb: () => void): () => void;
  loadSymbolFont(): Promise<unknown>;
}

export const DEFAULT_FONT_SIZE = 13;
const ignore = (): void => {};

export class PaneController {
  readonly widget: Widget;
  #sent = { cols: 0, rows: 0 };
  #frame: number | null = null;
  #disposed = false;
  #attached = false;
  #held: string[] = [];
  #decoder = new TextDecoder('utf-8');
  #encoder = new TextEncoder();
  #stopObserving: () => void = ignore;
  #dataSub: { dispose(): void } | null = null;
  #abort = new AbortController();

  constructor(
    readonly surfaceId: SurfaceId,
    readonly container: HTMLElement,
    readonly host: PaneHost,
    font?: PaneFont,
    palette?: Palette,
  ) {
    this.widget = host.createWidget({
      fontFamily: font ? terminalFontStack(font.family) : DEFAULT_TERMINAL_FONT_STACK,
      fontSize: font ? font.size : DEFAULT_FONT_SIZE,
      ...(palette ? { theme: terminalTheme(palette) } : {}),
    });
    const w = this.widget;
    w.open(container);
    searchRegistry.register(surfaceId, w.search);
    this.#stopObserving = host.observeSize(container, () => this.scheduleFit());
    this.#dataSub = w.onData((data) => {
      if (this.#disposed) return;
      host.client.input(surfaceId, this.#encoder.encode(data)).catch(ignore);
    });
    host
      .loadSymbolFont()
      .then(() => {
        if (!this.#disposed) w.clearTextureAtlas();
      })
      .catch(ignore);
    // The snapshot is drawn at the daemon's grid size, with every row padded
    // to its full width; written at another width, the widget would rewrap
    // those rows and push the text out of sight. So the resize to the
    // widget's size goes out first, and the attach right after it on the
    // same connection, which keeps them in order.
    this.#fit();
    host.client
      .attach(surfaceId, (bytes) => this.#onChunk(bytes), this.#abort.signal)
      .then(
        (reply) => this.#onAttached(reply),
        () => this.#onAttached(null),
      );
  }

  #onChunk(bytes: Uint8Array): void {
    if (this.#disposed) return;
    const text = this.#decoder.decode(bytes, { stream: true });
    if (!this.#attached) this.#held.push(text);
    else if (text) this.widget.write(text);
  }

  #onAttached(reply: AttachReply | null): void {
    if (this.#disposed) return;
    this.#attached = true;
    if (reply && reply.snapshot) this.widget.write(reply.snapshot);
    for (const text of this.#held) if (text) this.widget.write(text);
    this.#held = [];
    this.scheduleFit();
  }

  /** Font or palette changed (and once right after creation). */
  applyLook(font?: PaneFont, palette?: Palette): void {
    if (this.#disposed) return;
    if (font) {
      this.widget.setFont(terminalFontStack(font.family), font.size);
      this.widget.clearTextureAtlas();
    }
    if (palette) this.widget.setTheme(terminalTheme(palette));
    this.scheduleFit();
  }

  scheduleFit(): void {
    if (this.#disposed || this.#frame !== null) return;
    this.#frame = this.host.requestFrame(() => {
      this.#frame = null;
      this.#fit();
    });
  }

  #fit(): void {
    if (this.#disposed) return;
    try {
      this.widget.fit();
    } catch {
      return;
    }
    const { cols, rows } = this.widget;
    if (cols === this.#sent.cols && rows === this.#sent.rows) return;
    // Remembered first: a failed resize is sent again only on the next change.
    this.#sent = { cols, rows };
    this.host.client.resize(this.surfaceId, cols, rows).catch(ignore);
  }

  dispose(): void {
    if (this.#disposed) return;
    this.#disposed = true;
    if (this.#frame !== null) this.host.cancelFrame(this.#frame);
    this.#frame = null;
    this.#stopObserving();
    this.#dataSub?.dispose();
    this.#dataSub = null;
    this.host.client.detach(this.surfaceId).catch(ignore);
    this.#abort.abort();
    searchRegistry.unregister(this.surfaceId);
    this.widget.dispose();
  }
}
