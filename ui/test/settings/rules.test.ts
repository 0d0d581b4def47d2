// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { familyStack, fontRows, healthLine, uptimeText } from '../../src/settings/rules';

const NOW = 1_700_000_000_000;
const ago = (s: number) => NOW - s * 1000;

describe('settings', () => {
  it('lists built-ins first, drops later spellings of a name, and tags built-ins', () => {
    const rows = fontRows(['Arial', 'menlo', 'DejaVu Sans Mono', 'arial', 'Noto Mono'], '');
    expect(rows.map((r) => r.name)).toEqual([
      'JetBrains Mono',
      'Menlo',
      'Monaco',
      'SF Mono',
      'Fira Code',
      'Cascadia Code',
      'Arial',
      'DejaVu Sans Mono',
      'Noto Mono',
    ]);
    expect(rows.filter((r) => r.builtin).map((r) => r.name)).toHaveLength(6);
    expect(rows.find((r) => r.name === 'Menlo')?.builtin).toBe(true);
  });

  it.each([
    ['   ', 9],
    ['  MONO ', 4],
    ['zzz', 0],
  ])('query %j leaves %i rows', (q, n) => {
    expect(fontRows(['Arial', 'DejaVu Sans Mono', 'Noto Mono'], q)).toHaveLength(n);
  });

  it.each([
    [-5, '0s'],
    [59, '59s'],
    [60, '1m'],
    [3599, '59m'],
    [3600, '1h 0m'],
    [90_060, '25h 1m'],
  ])('uptime at %i s reads %s', (s, want) => expect(uptimeText(ago(s), NOW)).toBe(want));

  it('puts the build between version and pid only when there is one', () => {
    expect(healthLine({ version: '0.1.3', build: '', pid: 42, started_at_ms: 0 })).toBe('version 0.1.3 · pid 42');
    expect(healthLine({ version: '0.1.3', build: 'abc', pid: 42, started_at_ms: 0 })).toBe(
      'version 0.1.3 · abc · pid 42',
    );
  });

  it('escapes quotes and backslashes of a family inside its font stack', () => {
    expect(familyStack("Bob's \\Mono", 'monospace')).toBe("'Bob\\'s \\\\Mono', monospace");
  });
});
