import { describe, expect, it } from 'vitest';
import { WritePacer } from '../../src/terminal/pacing';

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
