import { describe, expect, it } from 'vitest';
import { applyTheme, buildPalette, stateColor, terminalFontStack, terminalTheme, tokens } from '../src/theme';

describe('buildPalette', () => {
  it.each([
    ['light', 'orange', '#F5F7FA', '#F2934B'],
    ['Light', 'teal', '#0E1116', '#34D3C2'],
    ['dark', 'pink', '#0E1116', '#4C8DFF'],
    ['dark', '', '#0E1116', '#4C8DFF'],
    ['', 'green', '#0E1116', '#3FB950'],
    ['dark', 'constructor', '#0E1116', '#4C8DFF'],
    ['dark', '__proto__', '#0E1116', '#4C8DFF'],
  ])('theme %j accent %j', (theme, accent, bgApp, accentHex) => {
    const p = buildPalette(theme, accent);
    expect(p.get('bg-app')).toBe(bgApp);
    expect(p.get('accent')).toBe(accentHex);
  });

  it('has the 16 palette keys in order, then accent, and the accent changes nothing else', () => {
    const blue = [...buildPalette('light', 'blue')];
    const purple = [...buildPalette('light', 'purple')];
    expect(blue.map(([k]) => k)).toEqual([
      'bg-app',
      'bg-elevated',
      'bg-hover',
      'bg-panel',
      'bg-sidebar',
      'border-strong',
      'border-subtle',
      'text-primary',
      'text-secondary',
      'text-muted',
      'st-work',
      'st-wait',
      'st-done',
      'st-error',
      'st-idle',
      'search-match',
      'accent',
    ]);
    expect(blue.slice(0, 16)).toEqual(purple.slice(0, 16));
    expect(new Map(blue).get('st-work')).toBe('#2266CC');
  });
});

describe('applyTheme', () => {
  it('writes all 17 variables and nothing else, the same each time', () => {
    const root = document.documentElement;
    root.removeAttribute('style');
    applyTheme('light', 'teal');
    const first = root.getAttribute('style');
    expect(root.style.length).toBe(17);
    expect(root.style.getPropertyValue('--c-bg-hover')).toBe('#E8EDF3');
    expect(root.style.getPropertyValue('--c-accent')).toBe('#34D3C2');
    applyTheme('light', 'teal');
    expect(root.getAttribute('style')).toBe(first);
    expect(root.className).toBe('');
  });
});

describe('terminalFontStack', () => {
  it.each([
    ['Menlo', "'Menlo', 'Symbols Nerd Font Mono', monospace"],
    ['JetBrains Mono', "'JetBrains Mono', 'Symbols Nerd Font Mono', monospace"],
    ['', "'JetBrains Mono Variable', 'JetBrains Mono', 'Symbols Nerd Font Mono', monospace"],
    [undefined, "'JetBrains Mono Variable', 'JetBrains Mono', 'Symbols Nerd Font Mono', monospace"],
    ["O'Brien \\ Mono", "'O\\'Brien \\\\ Mono', 'Symbols Nerd Font Mono', monospace"],
  ])('%j', (family, stack) => {
    expect(terminalFontStack(family)).toBe(stack);
  });
});

describe('colour look-ups', () => {
  it('gives the terminal real colours of the light palette', () => {
    expect(terminalTheme(buildPalette('light', 'blue'))).toEqual({
      background: '#EBEEF3',
      foreground: '#0D1117',
      cursor: '#0D1117',
      selectionBackground: '#FDE68A',
    });
  });

  it.each([
    ['stopped', tokens.stIdle],
    ['wait', tokens.stWait],
    ['constructor', undefined],
    ['toString', undefined],
  ])('stateColor(%j)', (name, token) => {
    expect(stateColor(name)).toBe(token);
  });
});
