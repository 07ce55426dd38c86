// Shared helpers of the browser tests: a real `tessalin web` on a fresh vault with an owner, an
// HTTP client signed in as that owner (to prepare data quickly), and the system's Chromium driven
// by playwright-core, one browser for the run with a fresh context per test. Nothing here
// downloads a browser.
import { spawn, spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, realpathSync, renameSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set; run the browser tests through run.sh`);
  return value;
}

export const PROGRAM = required('TSL_BROWSER_PROGRAM');
export const WORK = realpathSync(required('TSL_BROWSER_WORK'));
export const SHOTS = required('TSL_BROWSER_SHOTS');
const WEB = required('TSL_BROWSER_WEB');

// The browser driver and the accessibility engine come from the web interface's own packages.
const webRequire = createRequire(path.join(WEB, 'package.json'));
const { chromium } = webRequire('playwright-core');
export const AXE_SOURCE = readFileSync(webRequire.resolve('axe-core/axe.min.js'), 'utf8');

export const OWNER = 'owner';
export const PASSWORD = 'correct horse battery';

export function freshFolder(label) {
  return realpathSync(mkdtempSync(path.join(WORK, `${label}-`)));
}

// A server on its own vault and port. The vault gets its owner from the command line, as a
// person sets it up; `env` adds to the server's environment (a provider address, for example).
export async function startServer(label, { owner = true, env = {} } = {}) {
  const vault = freshFolder(label);
  if (owner) {
    const made = spawnSync(PROGRAM, ['--vault', vault, 'create-account', OWNER, '--password-stdin'], {
      input: `${JSON.stringify(PASSWORD)}\n`, encoding: 'utf8', timeout: 60000,
    });
    if (made.status !== 0) throw new Error(`create-account failed: ${made.stderr}`);
  }
  const web = await startProgram('tessalin web', ['--vault', vault, 'web', '--port', '0'], { ...process.env, ...env },
    /TSL interface: (http:\/\/127\.0\.0\.1:\d+)/);
  return { vault, ...web };
}

// The owner's session for preparing data over HTTP, through the same routes as the application.
export async function signedInClient(origin) {
  const answer = await fetch(`${origin}/api/auth/login`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ username: OWNER, password: PASSWORD }),
  });
  if (answer.status !== 200) throw new Error(`sign-in failed: ${answer.status} ${await answer.text()}`);
  const cookie = answer.headers.get('set-cookie').split(';')[0];
  async function call(method, route, body) {
    const reply = await fetch(`${origin}${route}`, {
      method,
      headers: { Cookie: cookie, ...(body === undefined ? {} : { 'Content-Type': 'application/json' }) },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await reply.text();
    const value = text ? JSON.parse(text) : null;
    if (!reply.ok) throw new Error(`${method} ${route}: ${reply.status} ${text}`);
    return value;
  }
  return {
    cookie,
    get: (route) => call('GET', route),
    post: (route, body) => call('POST', route, body),
    put: (route, body) => call('PUT', route, body),
    tool: (name, args = {}) => call('POST', `/api/tools/${name}`, args),
    ingest: (fields) => call('POST', '/api/records', { source: 'browser test', ...fields }),
  };
}

// Replaces a record file the way a person's editor does, outside the program and its locks.
export function editOnDisk(vault, id, change) {
  const file = path.join(vault, 'records', `${id}.md`);
  const text = readFileSync(file, 'utf8');
  const temporary = `${file}.edit`;
  writeFileSync(temporary, change(text), { mode: 0o600 });
  renameSync(temporary, file);
}

export const BROWSER_ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

export function launchOptions() {
  return { executablePath: '/usr/bin/chromium', headless: true, args: BROWSER_ARGS };
}

// One Chromium for the whole run: run.sh starts it (browser-host.mjs) and every test file
// connects to it, so a file pays for a fresh context, not for a browser start. Without run.sh's
// browser a file starts its own. The connection is closed when the file's last context closes,
// so the test process can end; the next context opens a new one.
let connection = null;
let open = 0;

async function sharedBrowser() {
  if (!connection) {
    const endpoint = process.env.TSL_BROWSER_ENDPOINT;
    connection = endpoint ? chromium.connect(endpoint) : chromium.launch(launchOptions());
    connection.catch(() => { connection = null; });
  }
  return connection;
}

// A fresh browser context: its own storage, cookies and permissions, nothing shared with another
// test. Every request the pages make is recorded, so tests can prove that nothing left for another
// origin.
export async function openBrowser(label, { colorScheme = 'light', javaScriptEnabled = true } = {}) {
  const browser = await sharedBrowser();
  const context = await browser.newContext({
    colorScheme,
    javaScriptEnabled,
    viewport: { width: 1280, height: 860 },
    locale: 'en-GB',
    acceptDownloads: true,
  });
  open++;
  context.setDefaultTimeout(15000);
  const requests = [];
  context.on('request', (request) => requests.push(request.url()));
  const errors = [];
  context.on('weberror', (error) => errors.push(String(error.error())));
  let closed = false;
  return {
    context,
    requests,
    errors,
    label,
    async close() {
      if (closed) return;
      closed = true;
      await context.close();
      if (--open === 0 && connection) {
        const last = connection;
        connection = null;
        await (await last).close();
      }
    },
  };
}

// A finished download's bytes. The browser may run in another process than the test, so the file
// is copied out rather than read where the browser keeps it.
export async function downloadedBytes(download) {
  const file = path.join(freshFolder('download'), 'file');
  await download.saveAs(file);
  return readFileSync(file);
}

export async function signInByForm(page, origin, password = PASSWORD) {
  await page.goto(`${origin}/`);
  await page.fill('#username', OWNER);
  await page.fill('#password', password);
  await page.click('button[type=submit]');
}

export async function screenshot(page, name) {
  mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: path.join(SHOTS, `${name}.png`), fullPage: false });
}

// Runs axe-core in the page (evaluated through the driver, so the page's script policy applies
// to the page's own scripts only) and returns the serious and critical violations.
export async function seriousViolations(page) {
  await page.evaluate(AXE_SOURCE);
  const result = await page.evaluate(async () => {
    // eslint-disable-next-line no-undef
    const report = await axe.run(document, { resultTypes: ['violations'] });
    return report.violations.map((v) => ({ id: v.id, impact: v.impact, help: v.help, nodes: v.nodes.slice(0, 3).map((n) => n.target.join(' ')) }));
  });
  return result.filter((v) => v.impact === 'serious' || v.impact === 'critical');
}

// Requests that went anywhere but the server under test (data: and blob: addresses stay in the page).
export function foreignRequests(requests, origin) {
  return requests.filter((url) => !url.startsWith(`${origin}/`) && !url.startsWith('data:') && !url.startsWith('blob:'));
}

// A central server (`tessalin server`) on its own data root and a free port, with the given users
// made by `server-user` first, as an operator sets it up. `registration` starts it with
// --allow-registration.
export async function startCentral(label, { users = [OWNER], registration = false } = {}) {
  const dataRoot = path.join(freshFolder(label), 'data');
  for (const name of users) {
    const made = spawnSync(PROGRAM, ['server-user', name, '--data-root', dataRoot, '--password-stdin'], {
      input: `${JSON.stringify(PASSWORD)}\n`, encoding: 'utf8', timeout: 60000,
    });
    if (made.status !== 0) throw new Error(`server-user ${name} failed: ${made.stderr}${made.stdout}`);
  }
  const args = ['server', '--data-root', dataRoot, '--port', '0', ...(registration ? ['--allow-registration'] : [])];
  // The default public origin (the loopback address and the bound port), whatever this shell says.
  const env = { ...process.env };
  delete env.TSL_PUBLIC_ORIGIN;
  const server = await startProgram('tessalin server', args, env, /TSL central API: (http:\/\/127\.0\.0\.1:\d+)/);
  return { dataRoot, ...server };
}

// A desktop client host (`tessalin client`) in front of a central server's origin, on its own cache
// folder and a free port.
export async function startDesktopClient(serverOrigin, label = 'desktop-cache') {
  const cache = freshFolder(label);
  const host = await startProgram('tessalin client', ['client', '--server', serverOrigin, '--cache', cache, '--port', '0'],
    process.env, /TSL interface: (http:\/\/127\.0\.0\.1:\d+)/);
  return { cache, ...host };
}

// Starts the built program with the arguments and waits (at most 30 s) for the line that names its
// origin. `stop` ends it with SIGINT and fails unless it ends cleanly: a fault it met anywhere in
// the run (under the sanitizers, their report) ends it with a failing status, and that fails the
// test file here.
async function startProgram(name, args, env, started) {
  const child = spawn(PROGRAM, args, { stdio: ['ignore', 'pipe', 'pipe'], env });
  let log = '';
  child.stderr.on('data', (chunk) => {
    log += chunk;
    if (log.length > 200000) log = log.slice(-100000);
  });
  const origin = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`${name} did not start: ${log}`)), 30000);
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const match = out.match(started);
      if (match) {
        clearTimeout(timer);
        resolve(match[1]);
      }
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`${name} exited with ${code}: ${log}`));
    });
  });
  return {
    origin,
    log: () => log,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGINT');
        const ended = await new Promise((resolve) => {
          const timer = setTimeout(() => {
            child.kill('SIGKILL');
            resolve(false);
          }, 20000);
          // 'close' comes after the last of its output, where a sanitizer's report stands.
          child.once('close', () => {
            clearTimeout(timer);
            resolve(true);
          });
        });
        if (!ended) throw new Error(`${name} did not stop within 20 seconds: ${log.slice(-4000)}`);
      }
      if (child.exitCode !== 0) throw new Error(`${name} ended with ${child.exitCode ?? child.signalCode}: ${log.slice(-4000)}`);
    },
  };
}
