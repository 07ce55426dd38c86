// Web interface benchmark in headless Chromium against a real `tessalin web`: time from navigation
// to a usable record list, to a drawn graph and to a settled layout, the longest main-thread task
// while the layout runs (from the end of the first drawing's script, and from when that drawing is
// on the screen), the script time of the first drawing and of the final placement, the time to
// open a local graph of depth 2, and the JavaScript shipped.
//
//   node bench/web_ui_bench.mjs --program build/tessalin --gen build/gen_vault --work DIR
//        [--sizes 1000,10000] [--runs 3] [--renderer default|swiftshader]
//
// Without a graphics card Chromium draws WebGL in software in its GPU process and, by default,
// composites the page in software too, reading each WebGL canvas back after a drawing while the
// page's thread waits. `--renderer swiftshader` runs the whole GPU process on SwiftShader
// (--use-angle=swiftshader), so that canvases are composited without that read-back: the figures
// of a machine whose browser composites on its (here emulated) graphics processor.
//
// The vaults are generated once per size in the work folder and reused. Prints a Markdown table.
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { gzipSync } from 'node:zlib';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '..');
const webRequire = createRequire(path.join(root, 'web', 'package.json'));
const { chromium } = webRequire('playwright-core');

const options = { sizes: '1000,10000', runs: '3', renderer: 'default' };
for (let i = 2; i < process.argv.length; i += 2) options[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
for (const name of ['program', 'gen', 'work']) {
  if (!options[name]) {
    console.error(`missing --${name}`);
    process.exit(2);
  }
}
const PASSWORD = 'benchmark password';
if (!['default', 'swiftshader'].includes(options.renderer)) {
  console.error('--renderer is default or swiftshader');
  process.exit(2);
}
const ARGS = ['--headless', '--no-sandbox', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  ...(options.renderer === 'swiftshader' ? ['--use-angle=swiftshader', '--enable-unsafe-swiftshader'] : ['--disable-gpu'])];

function vaultFor(size) {
  const vault = path.join(options.work, `web-vault-${size}`);
  if (!existsSync(path.join(vault, '.auth', 'owner.json'))) {
    rmSync(vault, { recursive: true, force: true });
    const made = spawnSync(options.gen, [vault, '--records', String(size)], { stdio: ['ignore', 'ignore', 'inherit'] });
    if (made.status !== 0) throw new Error('gen_vault failed');
    const owner = spawnSync(options.program, ['--vault', vault, 'create-account', 'owner', '--password-stdin'],
      { input: `${JSON.stringify(PASSWORD)}\n`, encoding: 'utf8' });
    if (owner.status !== 0) throw new Error(`create-account failed: ${owner.stderr}`);
  }
  return vault;
}

async function startServer(vault) {
  const child = spawn(options.program, ['--vault', vault, 'web', '--port', '0'], { stdio: ['ignore', 'pipe', 'ignore'] });
  const port = await new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const match = out.match(/TSL interface: http:\/\/127\.0\.0\.1:(\d+)/);
      if (match) resolve(Number(match[1]));
    });
    child.on('exit', (code) => reject(new Error(`tessalin web exited with ${code}`)));
  });
  return { origin: `http://127.0.0.1:${port}`, stop: () => child.kill('SIGINT') };
}

// Runs before the application: timestamps of the moments measured, and every long task.
function probe() {
  window.__bench = { longTasks: [] };
  new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) window.__bench.longTasks.push([entry.startTime, entry.duration]);
  }).observe({ type: 'longtask', buffered: true });
  const watch = () => {
    const mark = (name, condition) => {
      if (window.__bench[name] === undefined && condition()) window.__bench[name] = performance.now();
    };
    mark('list', () => document.querySelector('ol.results > li') !== null);
    const canvas = document.querySelector('.graph-canvas');
    const state = canvas?.getAttribute('data-layout');
    mark('drawn', () => state === 'running' || state === 'settled' || state === 'paused');
    mark('settled', () => state === 'settled');
  };
  new MutationObserver(watch).observe(document, { subtree: true, childList: true, attributes: true, attributeFilter: ['data-layout'] });
}

async function signedInContext(origin) {
  const profile = mkdtempSync(path.join(options.work, 'profile-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium', headless: true, args: ARGS, viewport: { width: 1280, height: 860 },
  });
  const page = await context.newPage();
  await page.goto(`${origin}/`);
  await page.fill('#username', 'owner');
  await page.fill('#password', PASSWORD);
  await page.click('button[type=submit]');
  await page.locator('nav[aria-label="Main"]').waitFor();
  await context.addInitScript(probe);
  return { context, page, profile };
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

async function measure(size) {
  const vault = vaultFor(size);
  const server = await startServer(vault);
  const results = { list: [], drawn: [], settled: [], longest: [], longestShown: [], firstDraw: [], placement: [], local: [] };
  try {
    for (let run = 0; run < Number(options.runs); run++) {
      const { context, page, profile } = await signedInContext(server.origin);
      try {
        // Through a blank page: a change of the hash alone would keep the signed-in document.
        await page.goto('about:blank');
        await page.goto(`${server.origin}/#/records`);
        await page.waitForFunction(() => window.__bench.list !== undefined, null, { timeout: 60000 });
        results.list.push(await page.evaluate(() => window.__bench.list));

        // A server without the graph route answers 503: the graph figures are then left out.
        const graphStatus = await page.evaluate(async () => (await fetch('/api/vault?version=none')).status);
        if (graphStatus !== 200) {
          results.graphMissing = true;
          continue;
        }
        // A new document, so the graph is read and laid out from scratch.
        await page.goto('about:blank');
        await page.goto(`${server.origin}/#/graph`);
        await page.waitForFunction(() => window.__bench.settled !== undefined, null, { timeout: 120000, polling: 100 });
        const graph = await page.evaluate(() => ({
          ...window.__bench,
          spans: performance.getEntriesByType('measure').filter((m) => m.name.startsWith('tsl-graph-')).map((m) => [m.name, m.startTime, m.duration]),
          shown: performance.getEntriesByName('tsl-graph-first-frame', 'mark')[0]?.startTime,
        }));
        results.drawn.push(graph.drawn);
        results.settled.push(graph.settled);
        const span = (name) => graph.spans.find(([n]) => n === name) ?? [name, graph.settled, 0];
        const firstDraw = span('tsl-graph-first-draw');
        const placement = span('tsl-graph-placement');
        results.firstDraw.push(firstDraw[2]);
        results.placement.push(placement[2]);
        // Tasks while the layout runs: after the first drawing, before the final placement (the task
        // that applies the final placement starts a moment before its span; the column "final
        // placement" has its cost).
        const before = ([start, d]) => start < placement[1] && start + d < placement[1];
        const during = graph.longTasks.filter((task) => task[0] >= firstDraw[1] + firstDraw[2] && before(task)).map(([, d]) => d);
        results.longest.push(during.length ? Math.max(...during) : 0);
        // The same once the first drawing is on the screen: without a graphics card, putting it there
        // is itself a long task (the browser reads the WebGL canvases back), which the column above holds.
        const shown = graph.longTasks.filter((task) => task[0] >= (graph.shown ?? Infinity) && before(task)).map(([, d]) => d);
        results.longestShown.push(graph.shown === undefined ? undefined : shown.length ? Math.max(...shown) : 0);

        // The local graph of a record (the first by title), opened from the drawn graph.
        const target = await page.evaluate(async () => {
          const answer = await fetch('/api/tools/list_records', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{"limit":1,"fields":["id"]}' });
          return (await answer.json()).results[0].id;
        });
        const took = await page.evaluate(async (id) => {
          // After the frame of the final placement: with WebGL emulated on the processor, drawing it
          // can take the graphics process half a second, and the next frames wait for it.
          await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
          const start = performance.now();
          location.hash = `#/graph/${id}?depth=2`;
          await new Promise((resolve) => {
            const check = () => {
              const canvas = document.querySelector('.graph-canvas');
              const title = document.querySelector('#graph-title')?.textContent ?? '';
              if (canvas && canvas.getAttribute('data-layout') !== 'building' && title.startsWith('Around')) resolve();
              else requestAnimationFrame(check);
            };
            check();
          });
          return performance.now() - start;
        }, target);
        results.local.push(took);
      } finally {
        await context.close();
        rmSync(profile, { recursive: true, force: true });
      }
    }
  } finally {
    server.stop();
  }
  return results;
}

const staticDir = path.join(root, 'tessalin', 'static');
const shipped = ['app.js', 'graph-worker.js', 'login.js', 'connect.js'].map((name) => {
  const bytes = readFileSync(path.join(staticDir, name));
  return { name, raw: bytes.length, gzip: gzipSync(bytes, { level: 9 }).length };
});

mkdirSync(options.work, { recursive: true });
const rows = [];
for (const size of options.sizes.split(',').map(Number)) {
  const r = await measure(size);
  rows.push({ size, missing: r.graphMissing === true, ...Object.fromEntries(Object.entries(r).filter(([, v]) => Array.isArray(v) && v.length).map(([k, v]) => [k, median(v)])) });
}

const ms = (value) => (value === undefined ? 'n/a' : `${Math.round(value)} ms`);
console.log('| records | usable record list | graph drawn | layout settled | longest task while laying out | the same, once the first drawing is shown | first drawing | final placement | local graph, depth 2 |');
console.log('|---:|---:|---:|---:|---:|---:|---:|---:|---:|');
for (const row of rows) {
  console.log(`| ${row.size.toLocaleString('en')} | ${ms(row.list)} | ${ms(row.drawn)} | ${ms(row.settled)} | ${ms(row.longest)} | ${ms(row.longestShown)} | ${ms(row.firstDraw)} | ${ms(row.placement)} | ${ms(row.local)} |`);
}
console.log(`\nMedians of ${options.runs} runs, each from navigation in a fresh page (times since navigation start); renderer: ${options.renderer}.`);
if (rows.some((row) => row.missing)) console.log('The graph figures are n/a: this build of tessalin web does not serve /api/vault.');
console.log('');
console.log('| file | bytes | gzip -9 |');
console.log('|---|---:|---:|');
for (const file of shipped) console.log(`| ${file.name} | ${file.raw.toLocaleString('en')} | ${file.gzip.toLocaleString('en')} |`);
