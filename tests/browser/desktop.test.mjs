// The desktop client in a real browser: a live `tessalin server` with a user and a `tessalin
// client` host in front of it. The browser sign-in handoff end to end (the desktop's sign-in page,
// the site's authorize page, which names the desktop's port and connects only on a click, the
// callback, the desktop window turning into the workspace), the workspace in remote mode (the
// server named in the header, records listed, searched and opened through the host), the
// connection guide, the server going away and coming back, and axe-core on every page.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { after, before, describe, test } from 'node:test';
import { PROGRAM, PASSWORD, freshFolder, openBrowser, screenshot, seriousViolations } from './support.mjs';

function startProcess(args, pattern) {
  const child = spawn(PROGRAM, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  let log = '';
  child.stderr.on('data', (chunk) => { log += chunk; });
  const ready = new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`${args[0]} did not start: ${log}`)), 30000);
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const match = out.match(pattern);
      if (match) {
        clearTimeout(timer);
        resolve(Number(match[1]));
      }
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`${args[0]} exited with ${code}: ${log}`));
    });
  });
  return {
    ready,
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) return;
      const ended = new Promise((resolve) => child.once('close', resolve));
      child.kill('SIGTERM');
      await ended;
    },
  };
}

const data = freshFolder('central');
let server;
let serverPort;
let client;
let clientOrigin;
let serverOrigin;

async function startServer(port = 0) {
  server = startProcess(['server', '--data-root', data, '--port', String(port)], /TSL central API: http:\/\/127\.0\.0\.1:(\d+)/);
  serverPort = await server.ready;
  serverOrigin = `http://127.0.0.1:${serverPort}`;
}

async function serverJson(path, body, cookie) {
  const answer = await fetch(`${serverOrigin}${path}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Origin: serverOrigin, ...(cookie ? { Cookie: cookie } : {}) },
    body: JSON.stringify(body),
  });
  return { status: answer.status, body: await answer.json(), cookie: (answer.headers.get('set-cookie') ?? '').split(';')[0] };
}

before(async () => {
  const made = spawnSync(PROGRAM, ['server-user', 'alice', '--data-root', data, '--password-stdin'], {
    input: `${JSON.stringify(PASSWORD)}\n`, encoding: 'utf8', timeout: 60000,
  });
  assert.equal(made.status, 0, made.stderr);
  await startServer();
  // Records on the server, made through alice's own session.
  const login = await serverJson('/api/auth/login', { username: 'alice', password: PASSWORD });
  for (const [title, body] of [['Tea brewing notes', 'Green tea wants water at 80 °C.'], ['یادداشت چای', 'چای سبز با آب ۸۰ درجه.']]) {
    const made = await serverJson('/api/tools/ingest', { title, body, source: 'conversation' }, login.cookie);
    assert.equal(made.status, 200, JSON.stringify(made.body));
  }
  client = startProcess(['client', '--server', serverOrigin, '--cache', freshFolder('desktop-cache')], /TSL interface: http:\/\/127\.0\.0\.1:(\d+)/);
  clientOrigin = `http://127.0.0.1:${await client.ready}`;
});

after(async () => {
  await client?.stop();
  await server?.stop();
});

describe('desktop client', () => {
  test('the browser handoff signs the desktop in, and the workspace runs through the host', async () => {
    const browser = await openBrowser('desktop-handoff');
    try {
      const page = await browser.context.newPage();
      await page.goto(`${clientOrigin}/`);
      assert.equal(await page.title(), 'Log in — TSL');
      assert.deepEqual(await seriousViolations(page), []);
      await screenshot(page, 'desktop-signin');

      const opened = browser.context.waitForEvent('page');
      await page.click('#browser-signin');
      const site = await opened;
      await site.waitForLoadState();
      assert.match(await page.textContent('#signin-error'), /Finish signing in in your browser\. Open the website again/);
      assert.ok(site.url().startsWith(`${serverOrigin}/auth/desktop?redirect_uri=`), site.url());
      // Not signed in on the website yet: log in there, then come back to the authorize page.
      await site.click('#authorize-login');
      await site.fill('#username', 'alice');
      await site.fill('#password', PASSWORD);
      await site.click('#login-submit');
      await site.waitForURL(/\/auth\/desktop\?/);
      await site.waitForSelector('#authorize-request:not([hidden])');
      const port = new URL(clientOrigin).port;
      assert.equal(await site.textContent('#authorize-port'), port);
      assert.match((await site.textContent('#authorize-ask')).replace(/\s+/g, ' '),
        new RegExp(`A desktop app on this computer, port ${port}, asks to connect to your account alice`));
      assert.equal(await site.title(), 'Connect desktop — TSL');
      assert.deepEqual(await seriousViolations(site), []);
      await screenshot(site, 'desktop-site-authorize');
      // Nothing happens without the click: the desktop is still waiting.
      await page.waitForTimeout(1600);
      assert.equal(page.url(), `${clientOrigin}/`);
      assert.equal(await page.title(), 'Log in — TSL');

      await site.click('#authorize-approve');
      await site.waitForURL(new RegExp(`^${clientOrigin}/auth/callback\\?code=[A-Za-z0-9_-]{43}&state=[A-Za-z0-9_-]{43}$`));
      assert.equal(await site.title(), 'Connected — TSL');
      assert.match(await site.textContent('h1'), /Your desktop is connected\./);

      // The desktop window polls and becomes the workspace in remote mode.
      await page.waitForSelector('body[data-storage-mode="remote"]', { timeout: 10000 });
      await page.waitForSelector('.remote-server');
      assert.equal((await page.textContent('.remote-server')).trim(), `Connected to 127.0.0.1:${serverPort}`);
      const cookies = await browser.context.cookies(clientOrigin);
      const host = cookies.find((c) => /^tsl_remote_[0-9a-f]{12}$/.test(c.name));
      assert.ok(host, 'no host cookie');
      assert.equal(host.httpOnly, true);
      // The cookie's value is no token of the server.
      const direct = await fetch(`${serverOrigin}/api/auth/status`, { headers: { Authorization: `Bearer ${host.value}` } });
      assert.equal((await direct.json()).authenticated, false);

      // A reloaded success tab changes nothing.
      const reloaded = await site.reload();
      assert.equal(reloaded.status(), 400);
      assert.match(await site.textContent('body'), /Login expired or already completed\. Start again in the app\./);

      // The records of the server, listed, searched and opened through the host.
      await page.waitForSelector('text=Tea brewing notes');
      assert.deepEqual(await seriousViolations(page), []);
      await screenshot(page, 'desktop-remote-light');
      await page.fill('#global-search', 'چای');
      await page.press('#global-search', 'Enter');
      await page.waitForSelector('text=یادداشت چای');
      await page.click('text=یادداشت چای');
      await page.waitForSelector('text=چای سبز با آب ۸۰ درجه.');
      await screenshot(page, 'desktop-remote-rtl');

      // The connection guide.
      await page.goto(`${clientOrigin}/connect`);
      assert.equal(await page.title(), 'Connections · TSL');
      await page.waitForSelector('#remote-mcp-config');
      assert.match(await page.textContent('#remote-mcp-json'), /"remote-serve"/);
      await page.check('#remote-mcp-readonly');
      await page.click('#remote-mcp-create');
      await page.waitForSelector('text=MCP connection (read-only) created');
      await page.waitForSelector('#remote-tokens li:has-text("Desktop MCP")');
      const content = await page.content();
      assert.ok(!content.includes(host.value));
      assert.deepEqual(await seriousViolations(page), []);
      await screenshot(page, 'desktop-connections');

      // The server goes away: the start page says so, the API answers 503 JSON; back: recovers.
      await server.stop();
      const down = await page.goto(`${clientOrigin}/`);
      assert.equal(down.status(), 503);
      assert.equal(await page.title(), 'Server unavailable · TSL');
      assert.deepEqual(await seriousViolations(page), []);
      const api = await page.evaluate(async () => {
        const answer = await fetch('/api/records');
        return { status: answer.status, body: await answer.json() };
      });
      assert.deepEqual(api, { status: 503, body: { error: 'Cannot reach the configured server' } });
      await startServer(serverPort);
      await page.click('text=Try again');
      await page.waitForSelector('body[data-storage-mode="remote"]');
      await page.waitForSelector('text=Tea brewing notes');
      assert.deepEqual(browser.errors, []);
    } finally {
      await browser.close();
    }
  });

  test('the workspace in the dark scheme', async () => {
    const browser = await openBrowser('desktop-dark', { colorScheme: 'dark' });
    try {
      const page = await browser.context.newPage();
      // The password form of the host, as the interface's own login page posts it.
      const answer = await page.request.post(`${clientOrigin}/auth/login`, {
        headers: { Origin: clientOrigin, 'Content-Type': 'application/x-www-form-urlencoded' },
        data: `username=alice&password=${encodeURIComponent(PASSWORD)}`,
        maxRedirects: 0,
      });
      assert.equal(answer.status(), 303);
      await page.goto(`${clientOrigin}/`);
      await page.waitForSelector('text=Tea brewing notes');
      assert.deepEqual(await seriousViolations(page), []);
      await screenshot(page, 'desktop-remote-dark');
    } finally {
      await browser.close();
    }
  });
});
