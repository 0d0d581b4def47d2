// Colour and font vocabulary of the page. Components refer to themed colours
// through the tokens (CSS variables); the terminal widget cannot read CSS
// variables and gets real colour values from a palette instead.

export const tokens = {
  accent: 'var(--c-accent)',
  bgApp: 'var(--c-bg-app)',
  bgElevated: 'var(--c-bg-elevated)',
  bgPanel: 'var(--c-bg-panel)',
  bgSidebar: 'var(--c-bg-sidebar)',
  borderStrong: 'var(--c-border-strong)',
  borderSubtle: 'var(--c-border-subtle)',
  textPrimary: 'var(--c-text-primary)',
  textSecondary: 'var(--c-text-secondary)',
  textMuted: 'var(--c-text-muted)',
  stWork: 'var(--c-st-work)',
  stWait: 'var(--c-st-wait)',
  stDone: 'var(--c-st-done)',
  stError: 'var(--c-st-error)',
  stIdle: 'var(--c-st-idle)',
  searchMatch: 'var(--c-search-match)',
} as const;

export type Token = (typeof tokens)[keyof typeof tokens];

export const fonts = {
  ui: 'Inter, system-ui, sans-serif',
  mono: "'JetBrains Mono Variable', 'JetBrains Mono', monospace",
} as const;

export type PaletteKey =
  | 'bg-app'
  | 'bg-elevated'
  | 'bg-hover'
  | 'bg-panel'
  | 'bg-sidebar'
  | 'border-strong'
  | 'border-subtle'
  | 'text-primary'
  | 'text-secondary'
  | 'text-muted'
  | 'st-work'
  | 'st-wait'
  | 'st-done'
  | 'st-error'
  | 'st-idle'
  | 'search-match'
  | 'accent';

/** Keys in palette order, "accent" last. */
export type Palette = ReadonlyMap<PaletteKey, string>;

const DARK: ReadonlyArray<readonly [PaletteKey, string]> = [
  ['bg-app', '#0E1116'],
  ['bg-elevated', '#1A2029'],
  ['bg-hover', '#222A35'],
  ['bg-panel', '#0A0D12'],
  ['bg-sidebar', '#13171F'],
  ['border-strong', '#323C49'],
  ['border-subtle', '#232A33'],
  ['text-primary', '#E6EDF3'],
  ['text-secondary', '#8B97A6'],
  ['text-muted', '#5A6573'],
  ['st-work', '#4C8DFF'],
  ['st-wait', '#F2B84B'],
  ['st-done', '#3FB950'],
  ['st-error', '#F4544E'],
  ['st-idle', '#5A6573'],
  ['search-match', '#5A4A1F'],
];

const LIGHT: ReadonlyArray<readonly [PaletteKey, string]> = [
  ['bg-app', '#F5F7FA'],
  ['bg-elevated', '#FFFFFF'],
  ['bg-hover', '#E8EDF3'],
  ['bg-panel', '#EBEEF3'],
  ['bg-sidebar', '#DDE3EC'],
  ['border-strong', '#B0BAC7'],
  ['border-subtle', '#CDD4DE'],
  ['text-primary', '#0D1117'],
  ['text-secondary', '#4A5568'],
  ['text-muted', '#8898AA'],
  ['st-work', '#2266CC'],
  ['st-wait', '#C07800'],
  ['st-done', '#1A7A30'],
  ['st-error', '#C4231F'],
  ['st-idle', '#8898AA'],
  ['search-match', '#FDE68A'],
];

/** Accent colours in the order the settings show their swatches. */
export const accents: ReadonlyArray<readonly [string, string]> = [
  ['blue', '#4C8DFF'],
  ['teal', '#34D3C2'],
  ['purple', '#9B7BFF'],
  ['green', '#3FB950'],
  ['orange', '#F2934B'],
];

const DEFAULT_ACCENT = '#4C8DFF';

/** Text on an accent-filled surface: dark ink reads on every accent (4.5:1 or more), white on none of the light ones. */
export const ACCENT_INK = '#0A0D12';

// Theme and accent come from the daemon's configuration: look them up by
// exact match only, never through an object's prototype chain.
export function buildPalette(theme: string, accent: string): Palette {
  const base = theme === 'light' ? LIGHT : DARK;
  const out = new Map<PaletteKey, string>(base);
  const found = accents.find(([name]) => name === accent);
  out.set('accent', found ? found[1] : DEFAULT_ACCENT);
  return out;
}

/**
 * The CSS variables of a theme's palette, the accent left to the page's. A
 * surface that keeps one theme's colours whatever the page's theme sets them
 * on itself, so the themed text on it is drawn in the colours it sits on.
 */
export function surfaceVars(theme: 'dark' | 'light'): Record<string, string> {
  const vars: Record<string, string> = {};
  for (const [key, value] of theme === 'light' ? LIGHT : DARK) vars[`--c-${key}`] = value;
  return vars;
}

let applied: Palette = buildPalette('dark', 'blue');

export function applyTheme(theme: string, accent: string): void {
  const palette = buildPalette(theme, accent);
  const style = document.documentElement.style;
  for (const [key, value] of palette) style.setProperty(`--c-${key}`, value);
  applied = palette;
}

/** The palette most recently written into the CSS variables. */
export function currentPalette(): Palette {
  return applied;
}

export const DEFAULT_TERMINAL_FONT_STACK =
  "'JetBrains Mono Variable', 'JetBrains Mono', 'Symbols Nerd Font Mono', monospace";

// A family name may hold a quote or a backslash (it comes from the system's
// font list); escape both so the stack stays one valid CSS value.
function cssString(text: string): string {
  return text.replace(/[\\']/g, (c) => `\\${c}`);
}

export function terminalFontStack(family?: string | null): string {
  if (!family) return DEFAULT_TERMINAL_FONT_STACK;
  return `'${cssString(family)}', 'Symbols Nerd Font Mono', monospace`;
}

export interface TerminalColours {
  background: string;
  foreground: string;
  cursor: string;
  selectionBackground: string;
}

export function terminalTheme(palette: Palette): TerminalColours {
  return {
    background: palette.get('bg-panel')!,
    foreground: palette.get('text-primary')!,
    cursor: palette.get('text-primary')!,
    selectionBackground: palette.get('search-match')!,
  };
}

const STATE_COLORS: ReadonlyMap<string, Token> = new Map([
  ['work', tokens.stWork],
  ['wait', tokens.stWait],
  ['done', tokens.stDone],
  ['error', tokens.stError],
  ['idle', tokens.stIdle],
  ['stopped', tokens.stIdle],
]);

/** The token for a state name, or undefined outside the six names. */
export function stateColor(state: string): Token | undefined {
  return STATE_COLORS.get(state);
}
