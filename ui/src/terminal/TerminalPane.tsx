import { useEffect, useRef } from 'preact/hooks';
import * as client from '../client';
import type { Palette } from '../theme';
import { PaneController, type PaneFont, type PaneHost } from './controller';
import { TypingHold, WritePacer } from './pacing';
import { createXtermWidget } from './widget';

export const browserPaneHost: PaneHost = {
  createWidget: createXtermWidget,
  client,
  requestFrame: (cb) => requestAnimationFrame(() => cb()),
  cancelFrame: (id) => cancelAnimationFrame(id),
  observeSize(el, cb) {
    const ro = new ResizeObserver(() => cb());
    ro.observe(el);
    return () => ro.disconnect();
  },
  loadSymbolFont: () => document.fonts.load("16px 'Symbols Nerd Font Mono'"),
  createPacer: () => new WritePacer(() => performance.now()),
  typing: new TypingHold(() => performance.now()),
};

let paneHost: PaneHost = browserPaneHost;

/** Tests swap in a host with a stand-in widget. */
export function setPaneHost(host: PaneHost): void {
  paneHost = host;
}

export interface TerminalPaneProps {
  surfaceId: string;
  font?: PaneFont;
  palette?: Palette;
}

export function TerminalPane({ surfaceId, font, palette }: TerminalPaneProps) {
  const el = useRef<HTMLDivElement>(null);
  const ctl = useRef<PaneController | null>(null);
  const look = useRef({ font, palette });
  look.current = { font, palette };

  useEffect(() => {
    const c = new PaneController(surfaceId, el.current!, paneHost, look.current.font, look.current.palette);
    ctl.current = c;
    return () => {
      ctl.current = null;
      c.dispose();
    };
  }, [surfaceId]);

  useEffect(() => {
    ctl.current?.applyLook(font, palette);
  }, [font, palette]);

  // Laid out and painted on its own: a change of the widget's text then
  // costs a layout and a drawing of the pane's widget alone, not of the
  // whole canvas of panes around it (a web view drawing on the processor
  // redrew every pane for each echoed key).
  return <div ref={el} style={{ width: '100%', height: '100%', contain: 'strict' }} />;
}
