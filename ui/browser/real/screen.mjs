// A pane's screen beside the daemon's screen of its surface, cell by cell.
// The daemon's snapshot (from an attach on its socket) is painted into a
// second terminal widget of the same kind, hidden behind the page, and both
// are read from what their renderers put in the page: per cell its character
// and its look (the renderer's classes and its inline colours; the cursor's
// own marks left out). A wide character counts as one cell.
import { fileURLToPath } from 'node:url';
import { DaemonClient } from './harness.mjs';

const widgetLib = fileURLToPath(new URL('../../node_modules/@xterm/xterm/lib/xterm.js', import.meta.url));

/** The daemon's current screen of `surfaceId`: { snapshot, cols, rows }, from a connection of its own. */
export async function daemonScreen(sock, surfaceId) {
  const c = await DaemonClient.open(sock);
  try {
    const reply = await c.request('attach', { surface_id: surfaceId });
    await c.request('detach', { surface_id: surfaceId }).catch(() => {});
    return reply;
  } finally {
    c.close();
  }
}

// In the page: the rows of a renderer's row container as [[char, look], ...].
function readRowsInPage(rowsEl) {
  const lookOf = (el) => {
    if (!el || el.nodeType !== 1) return '';
    const classes = [...el.classList]
      .filter((c) => !c.startsWith('xterm-cursor'))
      .sort()
      .join(' ');
    const colours = ['color', 'background-color', 'text-decoration-color']
      .map((p) => el.style.getPropertyValue(p))
      .join(';');
    // The default look reads as '', the same as a cell the renderer left out.
    return classes || colours !== ';;' ? `${classes}|${colours}` : '';
  };
  return [...rowsEl.children].map((row) => {
    const cells = [];
    for (const node of row.childNodes) {
      const look =
        node.nodeType === 1 && !node.classList.contains('xterm-cursor')
          ? lookOf(node)
          : node.nodeType === 1
            ? 'cursor'
            : '';
      for (const ch of Array.from(node.textContent ?? '')) cells.push([ch, look]);
    }
    return cells;
  });
}

/** The cells the pane of `surfaceId` shows now. */
export async function paneCells(page, surfaceId) {
  return page.evaluate(
    ([id, read]) => {
      const rows = document.querySelector(`[data-surface-id="${id}"] .xterm-rows`);
      if (!rows) return null;
      // eslint-disable-next-line no-new-func
      return new Function(`return (${read})`)()(rows);
    },
    [surfaceId, readRowsInPage.toString()],
  );
}

/**
 * The cells of `screen` (a daemon attach reply) painted by a widget of the
 * page's kind, at the reply's size and in the font of the pane `surfaceId`.
 */
export async function snapshotCells(page, screen, surfaceId) {
  if (!(await page.evaluate(() => typeof window.Terminal === 'function'))) await page.addScriptTag({ path: widgetLib });
  return page.evaluate(
    async ([s, id, read]) => {
      const paneRows = document.querySelector(`[data-surface-id="${id}"] .xterm-rows`);
      const font = paneRows ? getComputedStyle(paneRows) : null;
      const box = document.createElement('div');
      // Inside the viewport (a widget that is out of view does not render),
      // behind everything and invisible.
      box.style.cssText =
        'position:fixed;left:0;top:0;width:4000px;height:3000px;opacity:0;z-index:-1;pointer-events:none';
      document.body.appendChild(box);
      const term = new window.Terminal({
        cols: Math.max(1, s.cols),
        rows: Math.max(1, s.rows),
        scrollback: 0,
        allowProposedApi: true,
        ...(font ? { fontFamily: font.fontFamily, fontSize: parseFloat(font.fontSize) } : {}),
      });
      try {
        term.open(box);
        await new Promise((done) => term.write(s.snapshot, done));
        await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
        // eslint-disable-next-line no-new-func
        return new Function(`return (${read})`)()(box.querySelector('.xterm-rows'));
      } finally {
        term.dispose();
        box.remove();
      }
    },
    [screen, surfaceId, readRowsInPage.toString()],
  );
}

const blank = (cell) => {
  const [ch, look] = cell ?? [' ', ''];
  return [ch === '\u00a0' || ch === '' ? ' ' : ch, look === 'cursor' ? null : look];
};

/**
 * How many cells differ between two read screens (rows or columns that only
 * one has count as differing unless blank), with the first few differing
 * rows as text for a failure message.
 */
export function diffCells(a, b) {
  let differ = 0;
  const rows = [];
  const height = Math.max(a.length, b.length);
  for (let y = 0; y < height; ++y) {
    const ra = a[y] ?? [];
    const rb = b[y] ?? [];
    let rowDiffers = 0;
    for (let x = 0; x < Math.max(ra.length, rb.length); ++x) {
      const [ca, la] = blank(ra[x]);
      const [cb, lb] = blank(rb[x]);
      // The cursor's cell: its look is the cursor's, so only its character counts.
      if (ca !== cb || (la !== null && lb !== null && la !== lb)) ++rowDiffers;
    }
    differ += rowDiffers;
    if (rowDiffers && rows.length < 4) {
      const text = (r) =>
        r
          .map(([ch]) => ch)
          .join('')
          .replace(/\u00a0/g, ' ')
          .trimEnd();
      rows.push(
        `row ${y}: ${rowDiffers} cells\n  pane:   ${JSON.stringify(text(ra))}\n  daemon: ${JSON.stringify(text(rb))}`,
      );
    }
  }
  return { differ, height: [a.length, b.length], rows };
}

/** The pane of `surfaceId` against the daemon's screen of it, now. */
export async function compareWithDaemon(page, sock, surfaceId) {
  const screen = await daemonScreen(sock, surfaceId);
  const want = await snapshotCells(page, screen, surfaceId);
  const got = await paneCells(page, surfaceId);
  if (!got) return { differ: Infinity, rows: ['the pane has no rows'], size: [screen.cols, screen.rows] };
  return { ...diffCells(got, want), size: [screen.cols, screen.rows] };
}
