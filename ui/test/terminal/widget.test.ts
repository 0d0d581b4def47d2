import { Terminal } from '@xterm/xterm';
import { describe, expect, it } from 'vitest';
import { isSoftwareRenderer, swallowAnsweredQueries } from '../../src/terminal/widget';

// What the widget itself sends towards the program for the given output.
async function answersTo(output: string, filtered: boolean): Promise<string> {
  const term = new Terminal({ allowProposedApi: true });
  if (filtered) swallowAnsweredQueries(term);
  let sent = '';
  term.onData((d) => (sent += d));
  await new Promise<void>((resolve) => term.write(output, resolve));
  term.dispose();
  return sent;
}

describe('terminal queries', () => {
  it.each([
    ['cursor position', '\x1b[6n'],
    ['device status', '\x1b[5n'],
    ['private cursor position', '\x1b[?6n'],
    ['primary device attributes', '\x1b[c'],
    ['secondary device attributes', '\x1b[>c'],
  ])('%s is left to the daemon', async (_name, query) => {
    expect(await answersTo(query, false)).not.toBe('');
    expect(await answersTo(query, true)).toBe('');
  });

  it('other output passes through the filter untouched', async () => {
    // A mode request is still answered by the widget.
    expect(await answersTo('\x1b[?2004$p', true)).toMatch(/\$y$/);
  });
});

describe('isSoftwareRenderer', () => {
  it.each([
    ['llvmpipe (LLVM 15.0.7, 256 bits)', 'Linux x86_64', true],
    ['ANGLE (Google, Vulkan 1.3.0 (SwiftShader Device))', 'Linux x86_64', true],
    ['Apple GPU', 'Linux x86_64', true],
    ['Apple GPU', 'MacIntel', false],
    ['Mesa Intel(R) UHD Graphics 620', 'Linux x86_64', false],
  ])('%s on %s: %s', (name, platform, want) => {
    expect(isSoftwareRenderer(name, platform)).toBe(want);
  });
});
