// Pure rules of the settings dialog: the font list, the daemon facts and the
// uptime text.

import type { HealthReply } from '../client/types';

export const builtinFonts: readonly string[] = [
  'JetBrains Mono',
  'Menlo',
  'Monaco',
  'SF Mono',
  'Fira Code',
  'Cascadia Code',
];

export interface FontRow {
  name: string;
  builtin: boolean;
}

const BUILTIN_LOWER = new Set(builtinFonts.map((f) => f.toLowerCase()));

/** Built-ins first, then the system families; first spelling wins per lower-cased name. */
export function fontRows(system: readonly string[], query: string): FontRow[] {
  const seen = new Set<string>();
  const rows: FontRow[] = [];
  for (const name of [...builtinFonts, ...system]) {
    if (typeof name !== 'string') continue;
    const lower = name.toLowerCase();
    if (seen.has(lower)) continue;
    seen.add(lower);
    rows.push({ name, builtin: BUILTIN_LOWER.has(lower) });
  }
  const q = query.trim().toLowerCase();
  return q === '' ? rows : rows.filter((r) => r.name.toLowerCase().includes(q));
}

/** Hours are not folded into days here. */
export function uptimeText(startMs: number, now: number = Date.now()): string {
  const s = Math.max(0, Math.floor((now - startMs) / 1000));
  if (s < 60) return `${s}s`;
  if (s < 3600) return `${Math.floor(s / 60)}m`;
  return `${Math.floor(s / 3600)}h ${Math.floor((s % 3600) / 60)}m`;
}

export function healthLine(h: HealthReply): string {
  const build = h.build ? ` · ${h.build}` : '';
  return `version ${h.version}${build} · pid ${h.pid}`;
}

/** A font family as the first entry of a CSS font stack, quotes escaped. */
export function familyStack(family: string, fallback: string): string {
  return `'${family.replace(/[\\']/g, (c) => `\\${c}`)}', ${fallback}`;
}

export const capitalise = (s: string): string => s.charAt(0).toUpperCase() + s.slice(1);
