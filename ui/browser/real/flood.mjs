// A file of heavy terminal output for a pane to `cat`: lines in true colour
// (foreground and background), bold and italic runs, box drawing and CJK,
// ending with a line that holds `marker`, in the default look or in `look`
// (an escape sequence, e.g. a background colour nothing else uses).
import { writeFileSync } from 'node:fs';

export function writeFlood(path, bytes, marker, look = '') {
  const lines = [];
  for (let i = 0; i < 4096; ++i) {
    const r = (i * 37) % 256;
    const g = (i * 91) % 256;
    const b = (i * 53) % 256;
    lines.push(
      `\x1b[38;2;${r};${g};${b}m\x1b[48;2;${b};${r};${g}m┌─┤${String(i).padStart(4, '0')}├─┐\x1b[0m ` +
        `\x1b[1m漢字かな混じり\x1b[22m \x1b[3;38;5;${i % 256}mitalic ${'─'.repeat(i % 17)}\x1b[0m ` +
        `│ plain ascii text for the rest of the line ${i % 7 === 0 ? '\x1b[7m inverse \x1b[27m' : ''}│\n`,
    );
  }
  const block = Buffer.from(lines.join(''));
  const count = Math.max(1, Math.round(bytes / block.length));
  const tail = Buffer.from(`\x1b[0m${look}${marker}\x1b[0m\n`);
  const all = Buffer.alloc(block.length * count + tail.length);
  for (let k = 0; k < count; ++k) block.copy(all, k * block.length);
  tail.copy(all, block.length * count);
  writeFileSync(path, all);
  return all.length;
}
