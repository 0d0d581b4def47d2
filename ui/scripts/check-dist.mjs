// Checks the built front end in dist/ that the desktop app embeds: one page,
// one script, one style sheet, every reference resolvable, and the font faces
// the page's font stacks rely on.
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

const dist = fileURLToPath(new URL('../dist/', import.meta.url));
const failures = [];
const check = (ok, what) => {
  if (!ok) failures.push(what);
};

if (!existsSync(join(dist, 'index.html'))) {
  console.error('check-dist: dist/index.html is missing; run "npm run build" first');
  process.exit(1);
}

const assets = readdirSync(join(dist, 'assets'));
const scripts = assets.filter((f) => f.endsWith('.js'));
const sheets = assets.filter((f) => f.endsWith('.css'));
check(
  scripts.length === 1 && /^index-[A-Za-z0-9_-]{8}\.js$/.test(scripts[0] ?? ''),
  `one hashed script, found ${scripts}`,
);
check(
  sheets.length === 1 && /^index-[A-Za-z0-9_-]{8}\.css$/.test(sheets[0] ?? ''),
  `one hashed style sheet, found ${sheets}`,
);
check(readdirSync(dist).sort().join() === 'assets,index.html', 'dist holds only index.html and assets/');

// The page shell.
const html = readFileSync(join(dist, 'index.html'), 'utf8');
const tags = [...html.matchAll(/<([a-zA-Z][a-zA-Z0-9]*)\b[^>]*>/g)].map((m) => m[1].toLowerCase());
check(tags.join() === 'html,head,meta,title,script,link,body,div', `index.html elements: ${tags}`);
check(/<html lang="en">/.test(html), 'html lang="en"');
check(/<meta charset="UTF-8"/.test(html), 'meta charset UTF-8');
check(/<title>vornish<\/title>/.test(html), 'title vornish');
check(
  new RegExp(`<script type="module" crossorigin src="/assets/${scripts[0]}"></script>`).test(html),
  'module script, crossorigin, root-relative',
);
check(
  new RegExp(`<link rel="stylesheet" crossorigin href="/assets/${sheets[0]}">`).test(html),
  'style sheet link, crossorigin, root-relative',
);
check(/<div id="root"><\/div>/.test(html), 'empty div#root');

// Every reference resolves to a built file.
const css = readFileSync(join(dist, 'assets', sheets[0]), 'utf8');
const refs = [
  ...[...html.matchAll(/(?:src|href)="([^"]+)"/g)].map((m) => m[1]),
  ...[...css.matchAll(/url\(([^)]+)\)/g)].map((m) => m[1].replace(/^["']|["']$/g, '')),
];
for (const ref of refs) {
  if (ref.startsWith('data:')) continue;
  check(ref.startsWith('/assets/') && existsSync(join(dist, ref)), `reference ${ref} resolves in dist`);
}

// Font faces.
// Address contents (a data address holds ";") are cut before reading properties.
const faces = [...css.matchAll(/@font-face\s*\{([^}]*)\}/g)].map((m) => m[1].replace(/url\([^)]*\)/g, 'url()'));
const prop = (face, name) => (face.match(new RegExp(`(?:^|;)\\s*${name}\\s*:\\s*([^;]*)`)) ?? [])[1]?.trim();
const family = (face) => prop(face, 'font-family')?.replace(/^["']|["']$/g, '');

const inter = faces.filter((f) => family(f) === 'Inter');
for (const weight of ['400', '500', '600', '700']) {
  const ofWeight = inter.filter((f) => prop(f, 'font-weight') === weight);
  check(ofWeight.length === 7, `Inter ${weight}: 7 subsets, found ${ofWeight.length}`);
  for (const f of ofWeight) {
    const src = prop(f, 'src') ?? '';
    check(/format\(["']?woff2["']?\).*format\(["']?woff["']?\)/.test(src), `Inter ${weight}: woff2 then woff`);
    check(prop(f, 'font-display') === 'swap', `Inter ${weight}: display swap`);
    check(!!prop(f, 'unicode-range'), `Inter ${weight}: unicode range`);
  }
}
check(inter.length === 28, `Inter: 28 faces, found ${inter.length}`);

const mono = faces.filter((f) => family(f) === 'JetBrains Mono Variable');
check(mono.length === 6, `JetBrains Mono Variable: 6 faces, found ${mono.length}`);
for (const f of mono) {
  check(/format\(["']?woff2-variations["']?\)/.test(prop(f, 'src') ?? ''), 'JetBrains Mono Variable: woff2-variations');
  check(prop(f, 'font-weight') === '100 800', 'JetBrains Mono Variable: weight 100 800');
  check(prop(f, 'font-display') === 'swap', 'JetBrains Mono Variable: display swap');
}

// Section order: font faces, then the terminal widget's rules, then the page's.
const firstXterm = css.indexOf('.xterm');
const pageRules = css.indexOf('color-scheme:dark');
check(firstXterm > css.lastIndexOf('@font-face') && pageRules > firstXterm, 'faces, widget rules, page rules in order');

if (failures.length) {
  for (const f of failures) console.error(`check-dist: FAIL ${f}`);
  process.exit(1);
}
console.log(`check-dist: ok (${assets.length + 1} files, ${faces.length} font faces)`);
