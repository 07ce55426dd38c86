// The interface's own cost in two panels, in headless Chromium against a real `tessalin web`:
//   - chat: from pressing Enter to the rendered answer, with a fake provider on loopback that
//     answers at once, minus the time the answer's request spent on the network and the server;
//   - credential vault: from the unlock answer's arrival (key derivation done) to the rendered list
//     of items, the list's own request included.
//
//   node bench/panels_bench.mjs --program build/tessalin --work DIR [--turns 20] [--unlocks 8] [--items 200]
//        [--only chat|vault]
//
// Prints a Markdown table of medians and 90th percentiles in milliseconds.
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startFakeProvider } from '../tests/browser/fake-provider.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '..');
const { chromium } = createRequire(path.join(root, 'web', 'package.json'))('playwright-core');

const options = { turns: '20', unlocks: '8', items: '200' };
for (let i = 2; i < process.argv.length; i += 2) options[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
for (const name of ['program', 'work']) {
  if (!options[name]) {
    console.error(`missing --${name}`);
    process.exit(2);
  }
}
const PASSWORD = 'benchmark password';
const PASSPHRASE = 'benchmark master passphrase';
const ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

async function startServer(vault, env) {
  const child = spawn(options.program, ['--vault', vault, 'web', '--port', '0'], { stdio: ['ignore', 'pipe', 'ignore'], env: { ...process.env, ...env } });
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

function stats(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  return { median: at(0.5), p90: at(0.9) };
}

const row = (name, values) => {
  const { median, p90 } = stats(values);
  return `| ${name} | ${values.length} | ${median.toFixed(1)} | ${p90.toFixed(1)} |`;
};

// Runs in the page before anything else: the moment the owner pressed Enter in the chat box, and
// the moment a new element matching a selector appeared.
function watchers() {
  window.__bench = { appeared: [] };
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Enter' && event.target?.id === 'chat-input') window.__bench.pressed = performance.now();
  }, true);
  new MutationObserver(() => {
    const selector = window.__bench.selector;
    if (!selector) return;
    const count = document.querySelectorAll(selector).length;
    if (count > (window.__bench.count ?? 0)) {
      window.__bench.count = count;
      window.__bench.appeared.push(performance.now());
    }
  }).observe(document, { childList: true, subtree: true });
}

function lastEntry(page, suffix) {
  return page.evaluate((end) => {
    const entries = performance.getEntriesByType('resource').filter((e) => e.name.endsWith(end));
    const entry = entries[entries.length - 1];
    return entry ? { start: entry.startTime, end: entry.responseEnd } : null;
  }, suffix);
}

async function main() {
  const work = mkdtempSync(path.join(options.work, 'panels-bench-'));
  const vault = path.join(work, 'vault');
  const owner = spawnSync(options.program, ['--vault', vault, 'create-account', 'owner', '--password-stdin'], { input: `${JSON.stringify(PASSWORD)}\n`, encoding: 'utf8' });
  if (owner.status !== 0) throw new Error(`create-account failed: ${owner.stderr}`);
  const provider = await startFakeProvider((body) => ({ role: 'assistant', content: `Answer to: ${body.messages.filter((m) => m.role === 'user').pop()?.content ?? ''}\n\n- one\n- two` }));
  const server = await startServer(vault, { TSL_PROVIDER_URL: provider.url, DEEPSEEK_API_KEY: 'bench-key' });
  const context = await chromium.launchPersistentContext(mkdtempSync(path.join(work, 'profile-')), {
    executablePath: '/usr/bin/chromium', headless: true, args: ARGS, viewport: { width: 1280, height: 860 },
  });
  await context.addInitScript(watchers);
  const page = await context.newPage();
  try {
    await page.goto(`${server.origin}/`);
    await page.fill('#username', 'owner');
    await page.fill('#password', PASSWORD);
    await page.click('button[type=submit]');
    await page.getByRole('navigation', { name: 'Main' }).waitFor();

    const chatTotal = [];
    const chatOwn = [];
    const unlockToList = [];
    const listRequest = [];
    const listDrawn = [];
    if (options.only !== 'vault') {
      await page.goto(`${server.origin}/#/chat`);
      await page.locator('#chat-input').waitFor();
      await page.evaluate(() => {
        window.__bench.selector = '.chat-message.assistant:not(.thinking)';
        window.__bench.count = document.querySelectorAll(window.__bench.selector).length;
      });
      for (let i = 0; i < Number(options.turns); i++) {
        const before = await page.evaluate(() => window.__bench.appeared.length);
        await page.fill('#chat-input', `question ${i}`);
        await page.keyboard.press('Enter');
        await page.waitForFunction((n) => window.__bench.appeared.length > n, before);
        const { pressed, rendered } = await page.evaluate(() => ({ pressed: window.__bench.pressed, rendered: window.__bench.appeared.at(-1) }));
        const request = await lastEntry(page, '/api/chat/complete');
        chatTotal.push(rendered - pressed);
        chatOwn.push(rendered - pressed - (request.end - request.start));
        // Let the history save finish before the next turn.
        await page.waitForTimeout(150);
      }
    }
    if (options.only !== 'chat') {
      await page.goto(`${server.origin}/#/secure`);
      await page.getByLabel('Master passphrase', { exact: true }).fill(PASSPHRASE);
      await page.getByLabel('Master passphrase again').fill(PASSPHRASE);
      await page.getByRole('button', { name: 'Create vault' }).click();
      await page.locator('.vault-state').waitFor();
      // Items are added through the routes the panel uses, from the page (the token never leaves it).
      await page.evaluate(async ({ count, passphrase }) => {
        const post = (action, body, token) => fetch(`/api/secure/${action}`, { method: 'POST', headers: { 'Content-Type': 'application/json', ...(token ? { 'X-TSL-Secure-Session': token } : {}) }, body: JSON.stringify(body) }).then((r) => r.json());
        const { session } = await post('unlock', { password: passphrase });
        for (let i = 0; i < count; i++) await post('put', { title: `Service ${i}`, username: `user${i}`, secret: `secret-${i}` }, session);
        await post('lock', {});
      }, { count: Number(options.items), passphrase: PASSPHRASE });
      for (let i = 0; i < Number(options.unlocks); i++) {
        await page.reload();
        await page.getByRole('heading', { name: 'Unlock the credential vault' }).waitFor();
        await page.evaluate(() => {
          window.__bench.selector = 'li.secure-item';
          window.__bench.count = 0;
          window.__bench.appeared = [];
        });
        await page.getByLabel('Master passphrase').fill(PASSPHRASE);
        await page.getByRole('button', { name: 'Unlock' }).click();
        await page.waitForFunction(() => window.__bench.appeared.length > 0);
        const rendered = await page.evaluate(() => window.__bench.appeared[0]);
        const unlock = await lastEntry(page, '/api/secure/unlock');
        unlockToList.push(rendered - unlock.end);
        const list = await lastEntry(page, '/api/secure/list');
        listRequest.push(list.end - list.start);
        listDrawn.push(rendered - list.end);
        await page.getByRole('button', { name: 'Lock now' }).click();
        await page.getByRole('heading', { name: 'Unlock the credential vault' }).waitFor();
      }
    }

    console.log('| measure (ms) | runs | median | p90 |');
    console.log('|---|---|---|---|');
    if (chatTotal.length) {
      console.log(row('chat: Enter → rendered answer, whole', chatTotal));
      console.log(row('chat: the interface\'s own part (request excluded)', chatOwn));
    }
    if (unlockToList.length) {
      console.log(row(`vault: unlock answer → list of ${options.items} items rendered`, unlockToList));
      console.log(row('vault: of which the list request', listRequest));
      console.log(row('vault: of which drawing the list after it arrived', listDrawn));
    }
  } finally {
    await context.close();
    server.stop();
    await provider.close();
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
