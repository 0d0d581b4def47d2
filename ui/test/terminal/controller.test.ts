import { beforeEach, describe, expect, it, vi } from 'vitest';
import { ACK_STEP, PaneController, SCREEN_RESET, WRITE_AHEAD } from '../../src/terminal/controller';
import { TypingHold, WritePacer } from '../../src/terminal/pacing';
import { searchRegistry } from '../../src/terminal/registry';
import { buildPalette } from '../../src/theme';
import { deferred, FakeHost, HostError, settle } from '../fakeHost';
import { TestPaneHost } from '../paneHost';

let host: FakeHost;
let panes: TestPaneHost;
let reply: ReturnType<typeof deferred<unknown>>;

beforeEach(() => {
  host = new FakeHost().install();
  panes = new TestPaneHost();
  reply = deferred();
  host.on('attach', () => reply.promise);
});

function mount(surfaceId = 's_1', font?: { family: string; size: number }) {
  const ctl = new PaneController(surfaceId, document.createElement('div'), panes, font);
  ctl.applyLook(font, undefined);
  return ctl;
}

const channelOf = (i = 0) => host.calls('attach')[i].args.onOutput.__vornishChannel as number;
const chunk = (id: number, seq: number, bytes: number[]) => host.deliver([{ t: 'ch', id, seq, msg: bytes }]);
const utf8 = (s: string) => Array.from(new TextEncoder().encode(s));
const resizes = () => host.calls('resize').map((c) => c.args);

describe('attach and output', () => {
  it('writes the snapshot first, then output that came before the reply, then live output', async () => {
    mount();
    await settle();
    chunk(channelOf(), 0, utf8('early '));
    expect(panes.last.written).toEqual([]);
    reply.resolve({ snapshot: 'SNAP ', cols: 80, rows: 24 });
    await settle();
    chunk(channelOf(), 1, utf8('live'));
    expect(panes.last.text).toBe('SNAP early live');
  });

  it('joins a character split over two chunks', async () => {
    mount();
    reply.resolve({ snapshot: '', cols: 80, rows: 24 });
    await settle();
    chunk(channelOf(), 0, [0x61, 0xc3]);
    chunk(channelOf(), 1, [0xa9, 0x62]);
    expect(panes.last.text).toBe('aéb');
    expect(panes.last.text).not.toContain('\uFFFD');
  });

  it.each([
    ['an empty snapshot', () => reply.resolve({ snapshot: '', cols: 0, rows: 0, stopped: true })],
    ['a failed attach', () => reply.reject(new HostError('INTERNAL: attach failed'))],
  ])('writes nothing of its own after %s, but the held output and the fit follow', async (_n, answer) => {
    mount();
    await settle();
    chunk(channelOf(), 0, utf8('held'));
    panes.runFrames();
    answer();
    await settle();
    expect(panes.last.written).toEqual(['held']);
    expect(panes.frames.size).toBe(1);
  });

  it('drops output and the reply that arrive after removal, and detaches once', async () => {
    const ctl = mount();
    await settle();
    const id = channelOf();
    ctl.dispose();
    ctl.dispose();
    reply.resolve({ snapshot: 'late', cols: 80, rows: 24 });
    chunk(id, 0, utf8('late'));
    await settle();
    expect(panes.last.written).toEqual([]);
    expect(panes.last.disposed).toBe(true);
    expect(host.calls('detach')).toEqual([{ cmd: 'detach', args: { surfaceId: 's_1' } }]);
    expect(searchRegistry.lookup('s_1')).toBeUndefined();
  });
});

describe('flow control and catching up', () => {
  const acks = () => host.calls('ack_output').map((c) => c.args.bytes as number);
  const big = (n: number) => Array.from({ length: n }, () => 0x61);

  it('reports processed output in steps and once the widget has caught up', async () => {
    mount();
    reply.resolve({ snapshot: 'S', cols: 102, rows: 30 });
    await settle();
    panes.last.holding = true;
    chunk(channelOf(), 0, big(ACK_STEP - 10));
    chunk(channelOf(), 1, big(20));
    chunk(channelOf(), 2, big(5));
    await settle();
    expect(acks()).toEqual([]); // nothing processed yet
    panes.last.process();
    await settle();
    // The step is reached after the second chunk; the rest goes once all is processed.
    expect(acks()).toEqual([ACK_STEP + 10, 5]);
  });

  it('after a behind marker, waits for the widget, then detaches, attaches again and shows the new screen', async () => {
    const replies = [deferred<unknown>(), deferred<unknown>()];
    host.on('attach', () => replies[host.calls('attach').length - 1].promise);
    mount();
    replies[0].resolve({ snapshot: 'OLD', cols: 102, rows: 30 });
    await settle();
    const first = channelOf(0);
    panes.last.holding = true;
    chunk(first, 0, utf8('\x1b[31mhalf'));
    host.deliver([{ t: 'ch', id: first, seq: 1, msg: { behind: true } }]);
    chunk(first, 2, utf8('skipped'));
    await settle();
    expect(host.calls('attach')).toHaveLength(1); // the widget is still busy
    panes.last.process();
    await settle();
    expect(
      host
        .calls()
        .filter((c) => c.cmd === 'detach' || c.cmd === 'attach')
        .map((c) => c.cmd),
    ).toEqual(['attach', 'detach', 'attach']);
    const second = channelOf(1);
    chunk(first, 3, utf8('old channel'));
    chunk(second, 0, utf8(' live'));
    replies[1].resolve({ snapshot: 'NEW', cols: 102, rows: 30 });
    await settle();
    expect(panes.last.text).toBe('OLD\x1b[31mhalf' + SCREEN_RESET + 'NEW live');
  });

  it('hands the widget a bounded amount ahead, and a pane that falls behind never writes the rest', async () => {
    mount();
    reply.resolve({ snapshot: '', cols: 102, rows: 30 });
    await settle();
    panes.last.holding = true;
    chunk(channelOf(), 0, big(WRITE_AHEAD));
    chunk(channelOf(), 1, utf8('waiting'));
    await settle();
    expect(panes.last.written).toEqual(['a'.repeat(WRITE_AHEAD)]);
    host.deliver([{ t: 'ch', id: channelOf(), seq: 2, msg: { behind: true } }]);
    panes.last.process();
    await settle();
    expect(panes.last.text).not.toContain('waiting');
    expect(host.calls('attach')).toHaveLength(2);
  });

  it('after the latest resize has settled, shows the screen at the size the daemon answered', async () => {
    const replies = [deferred<unknown>(), deferred<unknown>()];
    host.on('attach', () => replies[host.calls('attach').length - 1].promise);
    const resized = deferred<unknown>();
    let resizeCalls = 0;
    host.on('resize', () => (++resizeCalls === 1 ? null : resized.promise));
    mount();
    replies[0].resolve({ snapshot: 'A', cols: 102, rows: 30 });
    await settle();
    expect(host.calls('attach')).toHaveLength(1); // the first size went before the attach
    panes.px.width = 400;
    panes.reportSize();
    panes.runFrames();
    await settle();
    expect(host.calls('attach')).toHaveLength(1); // not before the resize is answered
    resized.resolve(null);
    await settle();
    expect(host.calls('attach')).toHaveLength(2);
    // An answer at another size (a resize still on its way): the widget
    // takes that size before the screen is written.
    replies[1].resolve({ snapshot: 'B', cols: 90, rows: 20 });
    await settle();
    expect(panes.last.resized).toEqual([[90, 20]]);
    expect(panes.last.text).toBe('A' + SCREEN_RESET + 'B');
  });
});

describe('paced writes', () => {
  it('holds a streaming pane to its budget until its turn is drawn and rested, and skips a backlog beyond two turns for the screen in its next turn', async () => {
    vi.useFakeTimers();
    try {
      const clock = { t: 0 };
      panes.createPacer = () => new WritePacer(() => clock.t, 10, 250);
      mount();
      reply.resolve({ snapshot: 'S', cols: 102, rows: 30 });
      await vi.advanceTimersByTimeAsync(0);
      chunk(channelOf(), 0, utf8('0123456789'));
      chunk(channelOf(), 1, utf8('abcde'));
      chunk(channelOf(), 2, utf8('fghij'));
      await vi.advanceTimersByTimeAsync(0);
      expect(panes.last.text).toBe('S0123456789'); // the budget is used up; the rest waits its turn
      clock.t = 100;
      panes.runFrames();
      panes.runFrames(); // drawn: the rest counts from here
      await vi.advanceTimersByTimeAsync(249);
      expect(panes.last.text).toBe('S0123456789');
      clock.t = 350;
      await vi.advanceTimersByTimeAsync(1);
      expect(panes.last.text).toBe('S0123456789abcdefghij');
      expect(host.calls('attach')).toHaveLength(1);
      // More held than two turns can write: skipped, and the daemon's
      // screen comes in the pane's next turn.
      for (let i = 0; i < 5; ++i) chunk(channelOf(), 3 + i, utf8('xxxxx'));
      await vi.advanceTimersByTimeAsync(0);
      panes.runFrames();
      panes.runFrames();
      expect(host.calls('attach')).toHaveLength(1);
      clock.t = 600;
      await vi.advanceTimersByTimeAsync(250);
      expect(host.calls('attach')).toHaveLength(2);
      expect(panes.last.text).not.toContain('x');
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('paced writes, together', () => {
  it('writes the chunks of one delivery as one write, and what comes meanwhile in the next, within the turn', async () => {
    const clock = { t: 0 };
    panes.createPacer = () => new WritePacer(() => clock.t, 100, 250);
    mount();
    reply.resolve({ snapshot: 'S', cols: 102, rows: 30 });
    await settle();
    panes.last.holding = true;
    const id = channelOf();
    host.deliver([0, 1, 2].map((seq) => ({ t: 'ch', id, seq, msg: utf8(`c${seq}`) })));
    await settle();
    chunk(id, 3, utf8('d3'));
    chunk(id, 4, utf8('d4'));
    await settle();
    // One write at a time: the later chunks wait for the widget.
    expect(panes.last.written).toEqual(['S', 'c0c1c2']);
    panes.last.process();
    await settle();
    expect(panes.last.written).toEqual(['S', 'c0c1c2', 'd3d4']);
    // What the pane reports processed still counts every chunk's bytes.
    expect(host.calls('ack_output').reduce((n, c) => n + (c.args.bytes as number), 0)).toBe(10);
  });
});

describe('typing in one pane, streaming in another', () => {
  it("holds the streaming pane's large writes until the typed key's echo is drawn, or the typing pauses", async () => {
    vi.useFakeTimers();
    try {
      const clock = { t: 0 };
      panes.createPacer = () => new WritePacer(() => clock.t, 1 << 20, 250);
      panes.typing = new TypingHold(() => clock.t, 150, 250, 1000);
      mount('s_1');
      mount('s_2');
      reply.resolve({ snapshot: '', cols: 80, rows: 24 });
      await vi.advanceTimersByTimeAsync(0);
      const [streaming, typed] = panes.widgets;
      chunk(channelOf(0), 0, utf8('$ '));
      await vi.advanceTimersByTimeAsync(0);
      panes.runFrames();
      panes.runFrames();
      clock.t = 400;
      typed.type('x');
      const flood = 'y'.repeat(2000);
      chunk(channelOf(0), 1, utf8(flood));
      chunk(channelOf(0), 2, utf8('z')); // a small write behind a held one waits its turn
      await vi.advanceTimersByTimeAsync(0);
      expect(streaming.text).toBe('$ ');
      chunk(channelOf(1), 0, utf8('x'));
      await vi.advanceTimersByTimeAsync(0);
      expect(typed.text).toBe('x');
      panes.runFrames();
      panes.runFrames(); // the echo is drawn
      await vi.advanceTimersByTimeAsync(0);
      expect(streaming.text).toBe('$ ' + flood + 'z');
      // A key whose echo never comes holds the pane only until the typing pauses.
      panes.runFrames();
      panes.runFrames();
      clock.t = 1000;
      typed.type('q');
      chunk(channelOf(0), 3, utf8(flood));
      await vi.advanceTimersByTimeAsync(0);
      expect(streaming.text).toBe('$ ' + flood + 'z');
      clock.t = 1150;
      await vi.advanceTimersByTimeAsync(150);
      expect(streaming.text).toBe('$ ' + flood + 'z' + flood);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('input', () => {
  it('sends typed text as UTF-8 bytes, one command per data event, in order', async () => {
    mount();
    panes.last.type('é');
    panes.last.type('hi');
    await settle();
    expect(host.calls('input').map((c) => c.args)).toEqual([
      { surfaceId: 's_1', data: [195, 169] },
      { surfaceId: 's_1', data: [104, 105] },
    ]);
  });
});

describe('fit and resize', () => {
  it('sends the first fitted size once, even when unchanged, and nothing while the grid keeps its size', async () => {
    mount();
    panes.reportSize();
    panes.runFrames();
    panes.reportSize();
    panes.runFrames();
    await settle();
    expect(resizes()).toEqual([{ surfaceId: 's_1', cols: 102, rows: 30 }]);
  });

  it('coalesces ten size reports of one frame into one fit', async () => {
    mount();
    panes.runFrames();
    const fits = panes.last.fits;
    panes.px.width = 400;
    for (let i = 0; i < 10; i++) panes.reportSize();
    expect(panes.frames.size).toBe(1);
    panes.runFrames();
    await settle();
    expect(panes.last.fits).toBe(fits + 1);
    expect(resizes()).toHaveLength(2);
  });

  it('sends nothing for a change smaller than a cell', async () => {
    mount();
    panes.runFrames();
    panes.px.width += 3;
    panes.reportSize();
    panes.runFrames();
    await settle();
    expect(resizes()).toHaveLength(1);
  });

  it('sends resize after a font change that changes the grid, and none for a theme change', async () => {
    const ctl = mount('s_1', { family: 'Menlo', size: 13 });
    panes.runFrames();
    ctl.applyLook({ family: 'Menlo', size: 13 }, buildPalette('light', 'blue'));
    panes.runFrames();
    await settle();
    expect(resizes()).toHaveLength(1);
    ctl.applyLook({ family: 'Menlo', size: 16 }, buildPalette('light', 'blue'));
    panes.runFrames();
    await settle();
    expect(resizes()).toEqual([
      { surfaceId: 's_1', cols: 102, rows: 30 },
      { surfaceId: 's_1', cols: 83, rows: 25 },
    ]);
    expect(panes.last.family).toBe("'Menlo', 'Symbols Nerd Font Mono', monospace");
    expect(panes.last.theme).toMatchObject({ background: '#EBEEF3' });
  });

  it('remembers a size whose resize failed and does not send it again', async () => {
    host.on('resize', () => {
      throw new HostError('request timed out');
    });
    mount();
    panes.runFrames();
    panes.reportSize();
    panes.runFrames();
    await settle();
    expect(resizes()).toHaveLength(1);
  });

  it('ends a fit that fails without resize, and attaches all the same', async () => {
    panes.failFit = true;
    mount();
    panes.runFrames();
    await settle();
    expect(resizes()).toEqual([]);
    expect(host.calls('attach')).toHaveLength(1);
  });

  it('sends the fitted size before attaching, so the snapshot comes at that size', async () => {
    mount();
    await settle();
    expect(
      host
        .calls()
        .filter((c) => c.cmd === 'resize' || c.cmd === 'attach')
        .map((c) => c.cmd),
    ).toEqual(['resize', 'attach']);
    expect(resizes()).toEqual([{ surfaceId: 's_1', cols: 102, rows: 30 }]);
  });
});

describe('font and look', () => {
  it('starts with the default stack at 13 px and no theme until the configuration is known', () => {
    mount();
    const w = panes.last;
    expect(w.options).toEqual({
      fontFamily: "'JetBrains Mono Variable', 'JetBrains Mono', 'Symbols Nerd Font Mono', monospace",
      fontSize: 13,
    });
  });

  it('clears the glyph atlas once the symbol font has loaded, unless the pane is gone', async () => {
    mount();
    panes.font.resolve([]);
    await settle();
    expect(panes.last.atlasCleared).toBe(1);

    const other = new TestPaneHost();
    panes = other;
    const ctl = mount('s_2');
    ctl.dispose();
    other.font.resolve([]);
    await settle();
    expect(other.last.atlasCleared).toBe(0);
  });

  it('registers its search handle while mounted', () => {
    const ctl = mount('s_7');
    expect(searchRegistry.lookup('s_7')).toBe(panes.last.search);
    ctl.dispose();
    expect(searchRegistry.lookup('s_7')).toBeUndefined();
  });
});
