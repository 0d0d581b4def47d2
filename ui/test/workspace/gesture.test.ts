import { describe, expect, it } from 'vitest';
import { followMouse, type GestureEnd, PRIMARY_BUTTON } from '../../src/workspace/gesture';

function track(held?: number) {
  const moves: number[] = [];
  const ends: GestureEnd[] = [];
  const stop = followMouse(window, { move: (e) => moves.push(e.clientX), end: (how) => ends.push(how) }, held);
  return { moves, ends, stop };
}
const move = (x: number, buttons = 1) => window.dispatchEvent(new MouseEvent('mousemove', { clientX: x, buttons }));

describe('a gesture that follows the mouse', () => {
  it.each([
    ['a release', () => window.dispatchEvent(new MouseEvent('mouseup')), 'release'],
    ['the window losing focus', () => window.dispatchEvent(new Event('blur')), 'lost'],
    ['a move with no button held', () => move(30, 0), 'lost'],
  ])('ends once on %s and then hears nothing more', (_what, finish, how) => {
    const g = track();
    move(10);
    finish();
    move(20);
    window.dispatchEvent(new MouseEvent('mouseup'));
    window.dispatchEvent(new Event('blur'));
    expect(g.moves).toEqual([10]);
    expect(g.ends).toEqual([how]);
  });

  it('stops without an end when told to', () => {
    const g = track();
    g.stop();
    move(10);
    window.dispatchEvent(new MouseEvent('mouseup'));
    expect(g.moves).toEqual([]);
    expect(g.ends).toEqual([]);
  });

  it.each([
    ['any button', undefined, [10, 20], []],
    ['the primary button', PRIMARY_BUTTON, [10], ['lost']],
  ])('held by %s: a move with only the secondary button held', (_what, held, moves, ends) => {
    const g = track(held);
    move(10, 1 | 2);
    move(20, 2);
    g.stop();
    expect(g.moves).toEqual(moves);
    expect(g.ends).toEqual(ends);
  });
});
