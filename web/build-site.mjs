// Builds the central server's public website into the given folder (default: ../tessalin/public):
//
//   node build-site.mjs [output folder]
//
// Writes the page template, its style sheet and script (bundled by esbuild from src/site), the two
// Vazir fonts, the one-colour logo and favicon (rendered from icons/brand-mono.svg and
// icons/brand.svg by rsvg-convert) and the picture of a fictional workspace (site/workspace.svg).
// Each file is written to a temporary name in the output folder and renamed over the old one, so
// a server reading the folder meanwhile sees either the old or the new file, never half of one.
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import * as esbuild from 'esbuild';

const here = path.dirname(fileURLToPath(import.meta.url));
const out = path.resolve(process.argv[2] ?? path.join(here, '..', 'tessalin', 'public'));
const scratch = mkdtempSync(path.join(tmpdir(), 'tessalin-site-'));

function fail(message) {
  console.error(`site build: ${message}`);
  process.exit(1);
}

const files = new Map(); // name in the output folder -> Buffer

const bundle = path.join(scratch, 'site.js');
const result = await esbuild.build({
  entryPoints: [path.join(here, 'src', 'site', 'main.ts')],
  outfile: bundle,
  bundle: true,
  minify: true,
  format: 'iife',
  target: ['chrome110', 'firefox115', 'safari16'],
  legalComments: 'none',
  charset: 'utf8',
  logLevel: 'warning',
});
if (result.errors.length) fail('esbuild failed for src/site/main.ts');
files.set('site.js', readFileSync(bundle));

const template = readFileSync(path.join(here, 'site', 'site.html'), 'utf8');
// The server finds the landing title by its exact text and the page name by its placeholder.
if (!template.includes('<title>TSL — Your knowledge, connected</title>')) fail('site.html lost the landing title');
if (!template.includes('__PAGE__')) fail('site.html lost the __PAGE__ placeholder');
files.set('site.html', Buffer.from(template, 'utf8'));
files.set('site.css', readFileSync(path.join(here, 'site', 'site.css')));

const fonts = { 'Vazir.ttf': 'Vazir-Regular.ttf', 'Vazir-Bold.ttf': 'Vazir-Bold.ttf' };
for (const [name, source] of Object.entries(fonts)) {
  files.set(name, readFileSync(path.join(here, 'node_modules', 'vazir-font', 'dist', source)));
}

function render(svg, width, height) {
  const target = path.join(scratch, `${path.basename(svg, '.svg')}-${width}.png`);
  try {
    execFileSync('rsvg-convert', ['--width', String(width), '--height', String(height), '--output', target, svg]);
  } catch (error) {
    fail(`rsvg-convert failed (${error.message}); install librsvg2-bin with scripts/install-deps`);
  }
  return readFileSync(target);
}

// The logo is drawn in one colour (black); the style sheet inverts it on dark backgrounds. The
// favicon is the same mark in white on a dark tile, which reads on light and dark tab strips alike.
files.set('tsl-logo-mono.png', render(path.join(here, 'icons', 'brand-mono.svg'), 128, 128));
const tile = path.join(scratch, 'favicon.svg');
const mark = readFileSync(path.join(here, 'icons', 'brand-mono.svg'), 'utf8')
  .replace(/<\/?svg[^>]*>|<title>[^<]*<\/title>/g, '')
  .replace(/#000/g, '#ffffff');
writeFileSync(tile, `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 64 64" width="64" height="64">
  <rect width="64" height="64" rx="14" fill="#1d2330"/>
  <g transform="translate(8 8) scale(0.75)">${mark}</g>
</svg>
`);
files.set('tsl-favicon-mono.png', render(tile, 64, 64));
files.set('tsl-workspace-fictional-v2.png', render(path.join(here, 'site', 'workspace.svg'), 1600, 1000));

mkdirSync(out, { recursive: true });
for (const [name, bytes] of files) {
  const target = path.join(out, name);
  const temporary = path.join(out, `.${name}.${process.pid}.tmp`);
  writeFileSync(temporary, bytes);
  renameSync(temporary, target);
}
rmSync(scratch, { recursive: true, force: true });
console.log(`site build: ${files.size} files in ${out}`);
