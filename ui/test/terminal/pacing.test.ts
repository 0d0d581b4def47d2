import { describe, expect, it } from 'vitest';
import { TypingHold, WritePacer } from '../../src/terminal/pacing';

describe('write pacing', () => {
  const clock = () => {
    const c = { t: 1000, now: () => c.t };
    return c;
  };

  it('lets a pane that writes now and then write at once', () => {
    const c = clock();
    const p = new WritePacer(c.now, 100, 250);
    for (let i = 0; i < 50; ++i) {
      expect(p.wait()).toBe(0);
      p.wrote(4);
      c.t += 10;
      p.drawn();
      c.t += 10;
    }
  });

  it("rests a turn that spent its budget after its own drawing, not an earlier write's", () => {
    const c = clock();
    const p = new WritePacer(c.now, 100, 250);
    expect(p.wait()).toBe(0);
    p.wrote(4); // a prompt, drawn at once
    c.t += 10;
    p.drawn();
    c.t += 30;
    expect(p.wait()).toBe(0); // the same turn: a flood begins
    p.wrote(120);
    c.t += 230;
    // The prompt's drawing is older than the flood's write: not drawn yet.
    expect(p.wait()).toBe(250);
    c.t += 100;
    p.drawn(); // the turn took 370
    expect(p.wait()).toBe(370);
  });

  // A turn's rest counts from its drawing, lasts as long as the turn took
  // but at least the shortest rest and at most twice it.
  it.each([
    ['a quick turn', 20, 250],
    ['a slow turn', 400, 400],
    ['a very slow turn', 900, 500],
  ])('makes a pane that spent its budget rest after %s', (_name, took, rest) => {
    const c = clock();
    const p = new WritePacer(c.now, 100, 250);
    expect(p.wait()).toBe(0);
    p.wrote(60);
    expect(p.wait()).toBe(0); // under the budget: the write that crosses it still goes
    p.wrote(60);
    expect(p.wait()).toBe(250); // not drawn yet: ask again later (or when drawn)
    c.t += took;
    p.drawn();
    expect(p.wait()).toBe(rest);
    c.t += rest - 1;
    expect(p.wait()).toBe(1);
    c.t += 1;
    expect(p.wait()).toBe(0); // a fresh turn with a fresh budget
    p.wrote(99);
    expect(p.wait()).toBe(0);
    p.wrote(1);
    expect(p.wait()).toBeGreaterThan(0);
  });
});

describe('typing hold', () => {
  const clock = () => {
    const c = { t: 1000, now: () => c.t };
    return c;
  };
  const typist = { pane: 'typed into' };
  const other = { pane: 'streaming' };

  it("holds the other panes until the key's echo is drawn and they last wrote a share ago", () => {
    const c = clock();
    const h = new TypingHold(c.now, 150, 250, 1000);
    expect(h.wait(other, c.t)).toBe(0); // nothing typed yet
    h.typed(typist);
    expect(h.wait(typist, c.t)).toBe(0); // the pane typed into writes its echo at once
    expect(h.wait(other, c.t - 200)).toBe(150); // until the typing pauses, at most
    c.t += 20;
    h.drawn(other); // another pane's drawing is no echo
    expect(h.wait(other, c.t - 220)).toBe(130);
    h.drawn(typist);
    expect(h.wait(other, c.t - 260)).toBe(0); // it last wrote 260 ago: over the share
    expect(h.wait(other, 1000)).toBe(130); // it wrote as the key came: held until the typing pauses
    h.typed(typist); // the next key holds it again
    expect(h.wait(other, 800)).toBe(150);
  });

  it('lets a held pane write once the typing pauses, and after the longest hold while it goes on', () => {
    const c = clock();
    const h = new TypingHold(c.now, 150, 250, 1000);
    const wroteAt = c.t;
    for (let i = 0; i < 9; ++i) {
      h.typed(typist); // keys that echo nothing, 100 apart
      expect(h.wait(other, wroteAt)).toBe(150);
      c.t += 100;
    }
    h.typed(typist);
    expect(h.wait(other, wroteAt)).toBe(100); // 1000 since its last write, whatever the typing
    c.t += 100;
    expect(h.wait(other, wroteAt)).toBe(0);
    h.typed(typist);
    c.t += 150;
    expect(h.wait(other, c.t)).toBe(0); // paused
  });

  it('wakes each held pane once when the echo is drawn, and not one that went away', () => {
    const c = clock();
    const h = new TypingHold(c.now, 150, 250, 1000);
    const woken: string[] = [];
    const wakeA = () => woken.push('a');
    const wakeB = () => woken.push('b');
    h.typed(typist);
    h.wait(other, c.t - 500, wakeA);
    h.wait(other, c.t - 500, wakeA);
    h.wait({}, c.t - 500, wakeB);
    h.forget(wakeB);
    h.drawn(typist);
    h.drawn(typist);
    expect(woken).toEqual(['a']);
  });
});
