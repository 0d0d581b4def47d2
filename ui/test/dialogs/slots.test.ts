// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { activeTerminalsWarning, buildSlots, customChoice, slotOptions } from '../../src/dialogs/slots';

describe('new-workspace slots', () => {
  it('offers shell, the installed agents in reply order, then custom', () => {
    expect(slotOptions([])).toEqual(['shell', 'custom…']);
    expect(slotOptions(['gemini', 'claude'])).toEqual(['shell', 'gemini', 'claude', 'custom\u2026']);
    expect(customChoice).toHaveLength(7);
  });

  it('builds one slot per position from choices and command lines', () => {
    const choices = ['claude', customChoice, customChoice, undefined, customChoice, 'shell'];
    const lines = [undefined, '  npm   run\tdev  ', '   ', undefined, "echo 'a b' $HOME"];
    expect(buildSlots(choices, lines, 6)).toEqual([
      { command: 'claude', args: [] },
      { command: 'npm', args: ['run', 'dev'] },
      { command: null, args: [] },
      { command: null, args: [] },
      { command: 'echo', args: ["'a", "b'", '$HOME'] },
      { command: null, args: [] },
    ]);
    // Positions past the count are kept by the caller but not sent.
    expect(buildSlots(['shell', 'shell', 'shell', 'shell', 'shell', 'claude'], [], 4)).toHaveLength(4);
    expect(buildSlots([], [], 2)).toEqual([
      { command: null, args: [] },
      { command: null, args: [] },
    ]);
  });

  it.each([
    [0, null],
    [1, '1 active terminal will be terminated.'],
    [2, '2 active terminals will be terminated.'],
  ])('delete warning for %i running', (n, want) => expect(activeTerminalsWarning(n)).toBe(want));
});
