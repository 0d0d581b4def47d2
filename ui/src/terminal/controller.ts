// One terminal pane's life, apart from the component that hosts it: the
// widget, the attachment with its output held until the snapshot is written,
// typed input, and the size kept equal to the widget's grid.
//
// The back end hands a pane only a bounded amount of output that its widget
// has not yet processed; the pane reports what the widget has processed. A
// pane that fell behind (the back end skipped its output), and a pane whose
// size has changed, attach again once the widget has caught up: the daemon's
// screen replaces what the widget shows, and live output goes on from there.

import type { AttachReply, SurfaceId } from '../client/types';
import type { Palette } from '../theme';
import { DEFAULT_TERMINAL_FONT_STACK, terminalFontStack, terminalTheme } from '../theme';
import { TYPING_HOLD_TEXT, type TypingHold, type WritePacer } from './pacing';
import { searchRegistry } from './registry';
import type { Widget, WidgetFactory } from './widget';

export interface PaneFont {
  family: string;
  size: number;
}

export interface PaneClient {
  attach(
    surfaceId: SurfaceId,
    onChunk: (bytes: Uint8Array) => void,
    signal?: AbortSignal,
    onBehind?: () => void,
  ): Promise<AttachReply>;
  ack_output(surfaceId: SurfaceId, bytes: number): Promise<void>;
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
  /** Spaces out the writes of a pane that streams output; without it a pane writes at once. */
  createPacer?(): WritePacer;
  /** Keys typed into the page's panes: a paced pane holds its large writes back for them. */
  typing?: TypingHold;
}

export const DEFAULT_FONT_SIZE = 13;
/** Processed output is reported in steps of this many bytes (and whenever the widget has caught up). */
export const ACK_STEP = 128 * 1024;
/**
 * Text handed to the widget ahead of what it has processed. The rest waits
 * here, where a pane that fell behind can drop it unwritten.
 */
export const WRITE_AHEAD = 64 * 1024;
const ignore = (): void => {};

// Before a screen replaces what the widget shows: end any sequence cut
// apart, then plain attributes, the whole screen as scroll region, no origin
// or insert mode, line wrap on and the usual character set. Modes that the
// program set (keys, mouse, bracketed paste) stay as they are.
export const SCREEN_RESET = '\x18\x1b[0m\x1b[r\x1b[?6l\x1b[4l\x1b[?7h\x1b(B\x0f';

export class PaneController {
  readonly widget: Widget;
  #sent = { cols: 0, rows: 0 };
  #frame: number | null = null;
  #disposed = false;
  #attached = false;
  #held: Array<{ text: string; bytes: number }> = [];
  #decoder = new TextDecoder('utf-8');
  #encoder = new TextEncoder();
  #stopObserving: () => void = ignore;
  #dataSub: { dispose(): void } | null = null;
  #abort = new AbortController();
  /** Counts attachments; output and answers of an older one are ignored. */
  #generation = 0;
  /** Writes the widget has not yet reported processed, of any attachment, and their length. */
  #pendingWrites = 0;
  #pendingText = 0;
  /** Output not yet handed to the widget. */
  #queue: Array<{ text: string; bytes: number; generation: number }> = [];
  #queuedText = 0;
  /** Processed bytes of this attachment not yet reported. */
  #unreported = 0;
  #behind = false;
  #catchUpWanted = false;
  /** Resizes sent so far, and how many had been sent when the attachment was asked for. */
  #resizes = 0;
  #resizesAtAttach = 0;
  #pacer: WritePacer | null;
  #pumpQueued = false;
  #paceTimer: ReturnType<typeof setTimeout> | null = null;
  #drawFrame: number | null = null;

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
    this.#pacer = host.createPacer?.() ?? null;
    const w = this.widget;
    w.open(container);
    searchRegistry.register(surfaceId, w.search);
    this.#stopObserving = host.observeSize(container, () => this.scheduleFit());
    this.#dataSub = w.onData((data) => {
      if (this.#disposed) return;
      host.typing?.typed(this);
      host.client.input(surfaceId, this.#encoder.encode(data)).catch(ignore);
    });
    host
      .loadSymbolFont()
      .then(() => {
        if (!this.#disposed) w.clearTextureAtlas();
      })
      .catch(ignore);
    // The pane's size goes first: the daemon then paints the snapshot at the
    // pane's own size. Replayed at another size, its full-width lines would
    // wrap and scroll the top of the screen (a shell's prompt) out of view.
    this.#fit();
    this.#attach();
  }

  #attach(): void {
    const generation = ++this.#generation;
    this.#attached = false;
    this.#held = [];
    this.#behind = false;
    this.#unreported = 0;
    this.#decoder = new TextDecoder('utf-8');
    this.#resizesAtAttach = this.#resizes;
    const abort = this.#abort;
    this.host.client
      .attach(
        this.surfaceId,
        (bytes) => this.#onChunk(generation, bytes),
        abort.signal,
        () => this.#onBehind(generation),
      )
      .then(
        (reply) => this.#onAttached(generation, reply),
        () => this.#onAttached(generation, null),
      );
  }

  /** Attaches again: the daemon's current screen, then live output. */
  #reattach(): void {
    this.#report();
    this.#queue = []; // all of it is in the screen that comes
    this.#queuedText = 0;
    this.#abort.abort(); // the old channel is closed; what still comes for it is dropped
    this.#abort = new AbortController();
    // Detached first: the daemon would otherwise list the pane twice.
    this.host.client.detach(this.surfaceId).catch(ignore);
    this.#attach();
  }

  #onChunk(generation: number, bytes: Uint8Array): void {
    if (this.#disposed || generation !== this.#generation || this.#behind) return;
    const text = this.#decoder.decode(bytes, { stream: true });
    if (!this.#attached) this.#held.push({ text, bytes: bytes.length });
    else this.#write(text, bytes.length);
  }

  #onBehind(generation: number): void {
    if (this.#disposed || generation !== this.#generation) return;
    this.#behind = true;
    // Skipped: the screen replaces it. A screen still waiting is kept, so
    // that a pane behind again before its turn still shows one.
    this.#queue = this.#queue.filter((q) => q.bytes === 0);
    this.#queuedText = this.#queue.reduce((n, q) => n + q.text.length, 0);
    this.#wantCatchUp();
  }

  /** Writes to the widget; `bytes` of output count once the widget has processed them. */
  #write(text: string, bytes: number): void {
    this.#queue.push({ text, bytes, generation: this.#generation });
    this.#queuedText += text.length;
    // Live output only: a screen is written whatever its size.
    if (this.#pacer && bytes > 0 && this.#queuedText > this.#pacer.backlog) this.#onBehind(this.#generation);
    else if (this.#pacer) this.#pumpSoon();
    else this.#pump();
  }

  // The chunks of one delivery come one after the other in the same task: a
  // paced pane writes them together.
  #pumpSoon(): void {
    if (this.#pumpQueued) return;
    this.#pumpQueued = true;
    queueMicrotask(() => {
      this.#pumpQueued = false;
      if (this.#disposed) return;
      this.#pump();
      this.#catchUpIfReady();
    });
  }

  // A paced pane has one write at a time in the widget, holding what the turn
  // still may write: each write is parsed in one go and drawn once, where
  // chunk after chunk would be drawn after each (a large coloured pane takes
  // the page's thread for many milliseconds per drawing).
  #pump(): void {
    if (this.#paceTimer !== null) return;
    const ahead = this.#pacer ? 1 : Infinity;
    while (
      this.#queue.length > 0 &&
      this.#pendingWrites < ahead &&
      (this.#pendingText < WRITE_AHEAD || this.#pendingWrites === 0)
    ) {
      let wait = this.#pacer?.wait() ?? 0;
      if (wait === 0 && this.#pacer && this.#queuedText >= TYPING_HOLD_TEXT)
        wait = this.host.typing?.wait(this, this.#pacer.wroteAt, this.#wake) ?? 0;
      if (wait > 0) {
        this.#paceAfter(wait);
        return;
      }
      const first = this.#queue.shift()!;
      const { generation } = first;
      let { text, bytes } = first;
      if (this.#pacer) {
        const room = this.#pacer.room;
        while (this.#queue.length > 0 && this.#queue[0].generation === generation && text.length < room) {
          const next = this.#queue.shift()!;
          text += next.text;
          bytes += next.bytes;
        }
      }
      this.#queuedText -= text.length;
      this.#pacer?.wrote(text.length);
      this.#pendingWrites++;
      this.#pendingText += text.length;
      this.widget.write(text, () => {
        this.#pendingWrites--;
        this.#pendingText -= text.length;
        if (this.#disposed) return;
        if (generation === this.#generation) {
          this.#unreported += bytes;
          const idle = this.#pendingWrites === 0 && this.#queue.length === 0;
          if (this.#unreported >= ACK_STEP || idle) this.#report();
        }
        this.#pump();
        if (this.#pendingWrites === 0) this.#awaitDrawn();
        this.#catchUpIfReady();
      });
    }
  }

  // The echo a held write waited for is drawn.
  #wake = (): void => {
    if (!this.#disposed && this.#paceTimer !== null) this.#pumpNow();
  };

  #paceAfter(wait: number): void {
    if (this.#paceTimer !== null) return;
    this.#paceTimer = setTimeout(() => {
      this.#paceTimer = null;
      if (!this.#disposed) this.#pumpNow();
    }, wait);
  }

  // Writes what may be written now, rather than at the pace timer's time.
  #pumpNow(): void {
    if (this.#paceTimer !== null) clearTimeout(this.#paceTimer);
    this.#paceTimer = null;
    this.#pump();
    this.#catchUpIfReady();
  }

  // The widget draws what it processed in the next frame; the frame after
  // that begins once the drawing is done.
  #awaitDrawn(): void {
    if (!this.#pacer || this.#drawFrame !== null) return;
    this.#drawFrame = this.host.requestFrame(() => {
      this.#drawFrame = this.host.requestFrame(() => {
        this.#drawFrame = null;
        if (this.#disposed) return;
        this.#pacer?.drawn();
        this.host.typing?.drawn(this);
        this.#pumpNow();
      });
    });
  }

  #report(): void {
    if (this.#unreported <= 0) return;
    const n = this.#unreported;
    this.#unreported = 0;
    this.host.client.ack_output(this.surfaceId, n).catch(ignore);
  }

  #wantCatchUp(): void {
    this.#catchUpWanted = true;
    this.#catchUpIfReady();
  }

  // Only once the widget has written what it has: the screen then comes as
  // fresh as it can, and the widget's work on skipped output is over.
  #catchUpIfReady(): void {
    if (!this.#catchUpWanted || this.#disposed || !this.#attached || this.#pendingWrites > 0 || this.#pumpQueued)
      return;
    // A pane that streams output catches up in its turn: each attachment
    // brings a window's worth of output to decode, mostly to be skipped.
    if (this.#paceTimer !== null) return;
    const wait = this.#pacer?.wait() ?? 0;
    if (wait > 0) return this.#paceAfter(wait);
    this.#catchUpWanted = false;
    this.#reattach();
  }

  #onAttached(generation: number, reply: AttachReply | null): void {
    if (this.#disposed || generation !== this.#generation) return;
    this.#attached = true;
    if (reply && reply.snapshot) {
      // The screen is painted at the size the daemon had; at another width
      // its full-width rows would wrap and push the top out of view.
      const { cols, rows } = reply;
      const sized = Number.isInteger(cols) && Number.isInteger(rows) && cols > 0 && rows > 0;
      if (sized && (cols !== this.widget.cols || rows !== this.widget.rows)) this.widget.resize(cols, rows);
      this.#write(generation > 1 ? SCREEN_RESET + reply.snapshot : reply.snapshot, 0);
    }
    for (const h of this.#held) if (h.text || h.bytes) this.#write(h.text, h.bytes);
    this.#held = [];
    this.scheduleFit();
    this.#catchUpIfReady();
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
    const n = ++this.#resizes;
    this.host.client.resize(this.surfaceId, cols, rows).then(() => {
      // The latest size has settled: show the daemon's screen at it,
      // unless the attachment already asked at this size.
      if (n === this.#resizes && n > this.#resizesAtAttach && !this.#disposed) this.#wantCatchUp();
    }, ignore);
  }

  dispose(): void {
    if (this.#disposed) return;
    this.#disposed = true;
    if (this.#frame !== null) this.host.cancelFrame(this.#frame);
    this.#frame = null;
    if (this.#paceTimer !== null) clearTimeout(this.#paceTimer);
    this.#paceTimer = null;
    this.host.typing?.forget(this.#wake);
    if (this.#drawFrame !== null) this.host.cancelFrame(this.#drawFrame);
    this.#drawFrame = null;
    this.#stopObserving();
    this.#dataSub?.dispose();
    this.#dataSub = null;
    this.host.client.detach(this.surfaceId).catch(ignore);
    this.#abort.abort();
    searchRegistry.unregister(this.surfaceId);
    this.widget.dispose();
  }
}
