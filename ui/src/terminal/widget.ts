// The terminal widget as the pane uses it. The real one is xterm with its
// GPU, search and fit add-ons; tests give the pane a stand-in.

import { Terminal, type IDecoration, type IDecorationOptions, type ITheme } from '@xterm/xterm';
import { FitAddon } from '@xterm/addon-fit';
import { SearchAddon } from '@xterm/addon-search';
import { WebglAddon } from '@xterm/addon-webgl';
import type { SearchHandle, SearchOptions } from './registry';

export interface WidgetOptions {
  fontFamily: string;
  fontSize: number;
  theme?: ITheme;
}

export interface Widget {
  readonly cols: number;
  readonly rows: number;
  readonly search: SearchHandle;
  open(container: HTMLElement): void;
  /** `done` runs once the widget has processed the text. */
  write(text: string, done?: () => void): void;
  /** Sets the grid's size (the next fit sets it from the container again). */
  resize(cols: number, rows: number): void;
  onData(listener: (data: string) => void): { dispose(): void };
  setFont(family: string, size: number): void;
  setTheme(theme: ITheme): void;
  clearTextureAtlas(): void;
  /** Fits the grid to the container; throws when it cannot. */
  fit(): void;
  dispose(): void;
}

export type WidgetFactory = (options: WidgetOptions) => Widget;

/** Ctrl+Shift+F belongs to the page (it opens the search), not to the program. */
export function isPageSearchKey(e: KeyboardEvent): boolean {
  return e.ctrlKey && e.shiftKey && !e.altKey && !e.metaKey && e.code === 'KeyF';
}

/** So does Ctrl+Shift+N, which opens the new-workspace dialog. */
export function isPageNewWorkspaceKey(e: KeyboardEvent): boolean {
  return e.ctrlKey && e.shiftKey && !e.altKey && !e.metaKey && e.code === 'KeyN';
}

// The daemon's grid already answers cursor-position, device-status and
// device-attribute queries; the widget must not answer them a second time.
export function swallowAnsweredQueries(term: Terminal): void {
  const swallow = (): boolean => true;
  term.parser.registerCsiHandler({ final: 'n' }, swallow);
  term.parser.registerCsiHandler({ prefix: '?', final: 'n' }, swallow);
  term.parser.registerCsiHandler({ final: 'c' }, swallow);
  term.parser.registerCsiHandler({ prefix: '>', final: 'c' }, swallow);
  term.parser.registerCsiHandler({ prefix: '=', final: 'c' }, swallow);
}

// A software GL (such as a virtual display's) can hand out a WebGL context
// that never loses itself yet draws nothing in the web view; the widget's own
// renderer is used there instead. The desktop web view hides the real name
// behind a fixed one, so that name away from a Mac counts as unknown too.
let gpuUsable: boolean | undefined;
export function isSoftwareRenderer(name: string, platform = navigator.platform): boolean {
  if (/llvmpipe|softpipe|swiftshader|software|swrast/i.test(name)) return true;
  return /^Apple GPU$/.test(name.trim()) && !/^Mac/i.test(platform);
}
function gpuRendererUsable(): boolean {
  if (gpuUsable !== undefined) return gpuUsable;
  // The desktop shell knows the renderer's real name and says so.
  const told = window.__VORNISH_BRIDGE__?.gpu;
  if (typeof told === 'boolean') return (gpuUsable = told);
  gpuUsable = false;
  try {
    const gl = document.createElement('canvas').getContext('webgl2');
    if (gl && !gl.isContextLost()) {
      const info = gl.getExtension('WEBGL_debug_renderer_info');
      const name = String(gl.getParameter(info ? info.UNMASKED_RENDERER_WEBGL : gl.RENDERER) ?? '');
      gpuUsable = !isSoftwareRenderer(name);
      gl.getExtension('WEBGL_lose_context')?.loseContext();
    }
  } catch {
    gpuUsable = false;
  }
  return gpuUsable;
}

// The search add-on selects the current match and highlights it, but the
// selection paints over highlights of the lower layer, so the current match
// would show in the selection's colour. Its highlight (the only one in the
// current-match colour) is raised above the selection. Clearing the
// highlights also drops the selection while it is still that match, so
// nothing stays painted once the search is over.
export function currentMatchOnTop(term: Terminal, addon: SearchAddon): { addon: SearchAddon; handle: SearchHandle } {
  let activeColour: string | undefined;
  let current: Array<{ d: IDecoration; x: number }> = [];
  const register = term.registerDecoration.bind(term);
  term.registerDecoration = (options: IDecorationOptions) => {
    if (activeColour === undefined || options.backgroundColor !== activeColour) return register(options);
    const d = register({ ...options, layer: 'top' });
    if (d) {
      current.push({ d, x: options.x ?? 0 });
      d.onDispose(() => (current = current.filter((c) => c.d !== d)));
    }
    return d;
  };
  const find = (forward: boolean, query: string, options: SearchOptions): boolean => {
    activeColour = options.decorations.activeMatchBackground;
    return forward ? addon.findNext(query, options) : addon.findPrevious(query, options);
  };
  const selectionIsCurrent = (): boolean => {
    const sel = term.getSelectionPosition();
    const first = current[0];
    return !!sel && !!first && sel.start.y === first.d.marker.line && sel.start.x === first.x;
  };
  return {
    addon,
    handle: {
      findNext: (query, options) => find(true, query, options),
      findPrevious: (query, options) => find(false, query, options),
      clearDecorations() {
        if (selectionIsCurrent()) term.clearSelection();
        addon.clearDecorations();
      },
      onDidChangeResults: (listener) => addon.onDidChangeResults(listener),
    },
  };
}

export const createXtermWidget: WidgetFactory = (options) => {
  const term = new Terminal({
    fontFamily: options.fontFamily,
    fontSize: options.fontSize,
    convertEol: false,
    scrollback: 10000,
    allowProposedApi: true,
    ...(options.theme ? { theme: options.theme } : {}),
  });
  swallowAnsweredQueries(term);
  term.attachCustomKeyEventHandler((e) => {
    if (isPageSearchKey(e) || isPageNewWorkspaceKey(e)) {
      // Nothing reaches the program; the window's handler acts on it.
      e.preventDefault();
      return false;
    }
    return true;
  });

  let webgl: WebglAddon | undefined;
  if (gpuRendererUsable())
    try {
      const addon = new WebglAddon();
      term.loadAddon(addon);
      webgl = addon;
      // A lost context that is not restored would leave the pane frozen; drop
      // the GPU renderer so the widget's own renderer takes over.
      addon.onContextLoss(() => {
        if (webgl !== addon) return;
        webgl = undefined;
        try {
          addon.dispose();
        } catch {
          /* already gone */
        }
      });
    } catch {
      webgl = undefined;
    }

  const search = currentMatchOnTop(term, new SearchAddon());
  const fit = new FitAddon();

  return {
    get cols() {
      return term.cols;
    },
    get rows() {
      return term.rows;
    },
    search: search.handle,
    open(container) {
      term.open(container);
      term.loadAddon(search.addon);
      term.loadAddon(fit);
    },
    write(text, done) {
      term.write(text, done);
    },
    resize(cols, rows) {
      term.resize(cols, rows);
    },
    onData(listener) {
      return term.onData(listener);
    },
    setFont(family, size) {
      term.options.fontFamily = family;
      term.options.fontSize = size;
    },
    setTheme(theme) {
      term.options.theme = theme;
    },
    clearTextureAtlas() {
      try {
        webgl?.clearTextureAtlas();
      } catch {
        /* renderer not started */
      }
    },
    fit() {
      fit.fit();
    },
    dispose() {
      term.dispose();
    },
  };
};
