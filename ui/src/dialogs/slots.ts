// Pure rules of the new-workspace and delete-workspace dialogs.

import type { PresetSlotIn } from '../client';

export const agentCandidates: readonly string[] = ['claude', 'codex', 'gemini'];
export const SHELL_CHOICE = 'shell';
export const customChoice = 'custom\u2026';

export function slotOptions(available: readonly string[]): string[] {
  return [SHELL_CHOICE, ...available, customChoice];
}

const SHELL_SLOT = (): PresetSlotIn => ({ command: null, args: [] });

/** One slot per position below `count`; positions without an entry are shells. */
export function buildSlots(
  choices: readonly (string | undefined)[],
  customLines: readonly (string | undefined)[],
  count: number,
): PresetSlotIn[] {
  const out: PresetSlotIn[] = [];
  for (let i = 0; i < count; i++) {
    const choice = choices[i] ?? SHELL_CHOICE;
    if (choice === SHELL_CHOICE) {
      out.push(SHELL_SLOT());
    } else if (choice === customChoice) {
      // No quoting or expansion: every word is one argument.
      const words = (customLines[i] ?? '')
        .trim()
        .split(/\s+/)
        .filter((w) => w !== '');
      out.push(words.length ? { command: words[0], args: words.slice(1) } : SHELL_SLOT());
    } else {
      out.push({ command: choice, args: [] });
    }
  }
  return out;
}

export function activeTerminalsWarning(count: number): string | null {
  if (count <= 0) return null;
  return `${count} active terminal${count === 1 ? '' : 's'} will be terminated.`;
}

/** A rejection's text: page commands reject with a plain text. */
export function failureText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  return String(e);
}
