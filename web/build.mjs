// Builds the web interface's static files from the sources in this folder.
//
//   node build.mjs [output folder]      (default: ../tessalin/static)
//
// Writes every file the servers serve: the bundles with their source map and third-party notices,
// the pages, the style sheet, the icons (rendered from one SVG by rsvg-convert) and the Vazir
// fonts. Each file is written to a temporary name in the output folder and renamed over the old
// one, so a server reading the folder meanwhile sees either the old or the new file, never half.
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, renameSync, rmSync, writeFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import * as esbuild from 'esbuild';
import { patchesPlugin } from './patches.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const out = path.resolve(process.argv[2] ?? path.join(here, '..', 'tessalin', 'static'));
const scratch = mkdtempSync(path.join(tmpdir(), 'tessalin-web-'));

function fail(message) {
  console.error(`web build: ${message}`);
  process.exit(1);
}

// The bundles. Only app.js gets a source map and every bundle that carries third-party code gets
// its notices in an external file, because those are the names the servers have routes for.
const bundles = [
  { entry: 'src/app/main.tsx', name: 'app.js', map: true },
  { entry: 'src/graph-worker.ts', name: 'graph-worker.js' },
  { entry: 'src/bot-viewer.ts', name: 'bot-viewer.js' },
  { entry: 'src/login.ts', name: 'login.js' },
  { entry: 'src/connect.ts', name: 'connect.js' },
  { entry: 'src/remote-connect.ts', name: 'remote-connect.js' },
];
const WITH_NOTICES = new Set(['app.js', 'graph-worker.js', 'bot-viewer.js']);

const files = new Map(); // name in the output folder -> Buffer

const patches = patchesPlugin(here, fail);

for (const bundle of bundles) {
  const outfile = path.join(scratch, bundle.name);
  const result = await esbuild.build({
    entryPoints: [path.join(here, bundle.entry)],
    outfile,
    bundle: true,
    minify: true,
    format: 'iife',
    target: ['chrome110', 'firefox115', 'safari16'],
    sourcemap: bundle.map ? 'linked' : false,
    sourcesContent: true,
    legalComments: WITH_NOTICES.has(bundle.name) ? 'external' : 'none',
    jsx: 'automatic',
    jsxImportSource: 'preact',
    charset: 'utf8',
    logLevel: 'warning',
    define: { 'process.env.NODE_ENV': '"production"' },
    metafile: true,
    plugins: [patches],
  });
  if (result.errors.length) fail(`esbuild failed for ${bundle.entry}`);
  files.set(bundle.name, readFileSync(outfile));
  if (bundle.map) files.set(`${bundle.name}.map`, readFileSync(`${outfile}.map`));
  if (WITH_NOTICES.has(bundle.name)) {
    const legal = `${outfile}.LEGAL.txt`;
    let text = existsSync(legal) ? readFileSync(legal, 'utf8') : '';
    text += packageNotice(result.metafile);
    if (bundle.name === 'app.js') text += fontNotice();
    files.set(`${bundle.name}.LEGAL.txt`, Buffer.from(text, 'utf8'));
  }
}

// Every npm package whose code a bundle holds, with its version and licence, whether or not its
// files carry a licence comment of their own.
function packageNotice(metafile) {
  const names = new Set();
  for (const input of Object.keys(metafile.inputs)) {
    const match = input.match(/node_modules\/((?:@[^/]+\/)?[^/]+)\//);
    if (match) names.add(match[1]);
  }
  if (!names.size) return 'This file bundles no third-party code.\n';
  const lines = [...names].sort().map((name) => {
    const manifest = JSON.parse(readFileSync(path.join(here, 'node_modules', name, 'package.json'), 'utf8'));
    return `  ${name} ${manifest.version} (${manifest.license ?? 'see the package'})`;
  });
  return `\nPackages bundled in this file:\n${lines.join('\n')}\n`;
}

function fontNotice() {
  const ofl = readFileSync(path.join(here, 'node_modules', 'vazir-font', 'OFL.txt'), 'utf8');
  return `\nThe Vazir fonts served under /fonts/ (npm package vazir-font):\n\n${ofl}`;
}

for (const page of ['index.html', 'login.html', 'connect.html']) {
  files.set(page, readFileSync(path.join(here, 'pages', page)));
}
files.set('style.css', readFileSync(path.join(here, 'style', 'style.css')));

const fonts = { 'Vazir.ttf': 'Vazir-Regular.ttf', 'Vazir-Medium.ttf': 'Vazir-Medium.ttf', 'Vazir-Bold.ttf': 'Vazir-Bold.ttf' };
for (const [name, source] of Object.entries(fonts)) {
  files.set(`fonts/${name}`, readFileSync(path.join(here, 'node_modules', 'vazir-font', 'dist', source)));
}

// Icons: the colour mark and the one-colour mark, rendered at the sizes the pages name.
function render(svg, size) {
  const target = path.join(scratch, `icon-${path.basename(svg, '.svg')}-${size}.png`);
  try {
    execFileSync('rsvg-convert', ['--width', String(size), '--height', String(size), '--output', target,
      path.join(here, 'icons', svg)]);
  } catch (error) {
    fail(`rsvg-convert failed (${error.message}); install librsvg2-bin with scripts/install-deps`);
  }
  return readFileSync(target);
}

// An ICO file is a small directory of images; browsers read PNG images inside it, so the
// rendered PNGs are stored as they are.
function ico(images) {
  const header = Buffer.alloc(6 + 16 * images.length);
  header.writeUInt16LE(0, 0);
  header.writeUInt16LE(1, 2);
  header.writeUInt16LE(images.length, 4);
  let offset = header.length;
  images.forEach(({ size, png }, i) => {
    const at = 6 + 16 * i;
    header.writeUInt8(size >= 256 ? 0 : size, at);
    header.writeUInt8(size >= 256 ? 0 : size, at + 1);
    header.writeUInt8(0, at + 2);
    header.writeUInt8(0, at + 3);
    header.writeUInt16LE(1, at + 4);
    header.writeUInt16LE(32, at + 6);
    header.writeUInt32LE(png.length, at + 8);
    header.writeUInt32LE(offset, at + 12);
    offset += png.length;
  });
  return Buffer.concat([header, ...images.map((image) => image.png)]);
}

files.set('brand-icon.png', render('brand.svg', 256));
files.set('brand-mono.png', render('brand-mono.svg', 256));
files.set('favicon-32.png', render('brand.svg', 32));
files.set('apple-touch-icon.png', render('brand.svg', 180));
files.set('favicon.ico', ico([16, 32, 48].map((size) => ({ size, png: render('brand.svg', size) }))));

mkdirSync(path.join(out, 'fonts'), { recursive: true });
for (const [name, bytes] of files) {
  const target = path.join(out, name);
  const temporary = path.join(path.dirname(target), `.${path.basename(name)}.${process.pid}.tmp`);
  writeFileSync(temporary, bytes);
  renameSync(temporary, target);
}
rmSync(scratch, { recursive: true, force: true });
console.log(`web build: ${files.size} files in ${out}`);
