// The central server's website in Chromium against a real `tessalin server`: the pages and their
// titles, signing in (wrong password, then right), the account page's tokens (an MCP token shown
// once and never again, read-only scope, revoking), signing out, registration when the operator
// allows it, the desktop sign-in page, keyboard use, right-to-left text, and axe-core. Screenshots
// (light, dark, right to left) go to the build folder.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { after, before, describe, test } from 'node:test';
import { OWNER, PASSWORD, foreignRequests, openBrowser, screenshot, seriousViolations, startCentral } from './support.mjs';

const TITLES = {
  '/': 'TSL — Your knowledge, connected',
  '/login': 'Log in — TSL',
  '/account': 'Your account — TSL',
  '/auth/desktop': 'Connect desktop — TSL',
};
const TOKEN = /^[A-Za-z0-9_-]{43}$/;
const digest = (token) => createHash('sha256').update(token).digest('hex');

// A context of its own with every console error kept, so that a script-policy refusal (an inline
// script or style the policy blocks) fails the test that caused it.
async function openSite(label, options) {
  const browser = await openBrowser(label, options);
  const consoleErrors = [];
  browser.context.on('console', (message) => {
    if (message.type() === 'error' && !/Failed to load resource: the server responded with a status of 401/.test(message.text())) {
      consoleErrors.push(message.text());
    }
  });
  return { ...browser, consoleErrors };
}

async function signIn(page, origin, password = PASSWORD, next = '') {
  await page.goto(`${origin}/login${next}`);
  await page.fill('#username', OWNER);
  await page.fill('#password', password);
  await page.click('#login-submit');
}

// The tokens of the signed-in browser, straight from the server with that browser's cookie.
async function serverTokens(page, origin) {
  const answer = await page.request.get(`${origin}/api/auth/tokens`);
  assert.equal(answer.status(), 200);
  return (await answer.json()).tokens;
}

describe('central website', () => {
  let server;
  before(async () => {
    server = await startCentral('site');
  });
  after(async () => {
    await server?.stop();
  });

  test('every page has its title and view; the landing page passes axe in light and dark', async () => {
    for (const [route, title] of Object.entries(TITLES)) {
      const html = await (await fetch(`${server.origin}${route}`)).text();
      assert.ok(html.includes(`<title>${title}</title>`), route);
      assert.ok(!html.includes('__PAGE__'), route);
    }
    for (const colorScheme of ['light', 'dark']) {
      const browser = await openSite(`landing-${colorScheme}`, { colorScheme });
      try {
        const page = await browser.context.newPage();
        await page.goto(`${server.origin}/`);
        assert.equal(await page.title(), TITLES['/']);
        await page.getByRole('heading', { level: 1, name: /Your knowledge/ }).waitFor();
        await page.getByRole('link', { name: 'Log in' }).first().waitFor();
        // The picture of the workspace loaded.
        assert.ok(await page.locator('.hero-figure img').evaluate((img) => img.complete && img.naturalWidth === 1600));
        await screenshot(page, `site-landing-${colorScheme}`);
        assert.deepEqual(await seriousViolations(page), []);
        assert.deepEqual(foreignRequests(browser.requests, server.origin), []);
        assert.deepEqual(browser.errors, []);
        assert.deepEqual(browser.consoleErrors, []);
      } finally {
        await browser.close();
      }
    }
  });

  test('a wrong password shows the server message; the right one opens the account page', async () => {
    const browser = await openSite('signin');
    try {
      const page = await browser.context.newPage();
      await signIn(page, server.origin, 'not the password');
      await page.waitForFunction(() => document.getElementById('login-error')?.textContent !== '');
      assert.equal(await page.textContent('#login-error'), 'Sign in failed. Check your user name and password.');
      assert.equal(new URL(page.url()).pathname, '/login');
      assert.equal(await page.locator('#password').evaluate((input) => input === document.activeElement), true);
      await screenshot(page, 'site-login-error');
      assert.deepEqual(await seriousViolations(page), []);

      // An empty field is caught before anything is sent.
      await page.fill('#password', '');
      await page.click('#login-submit');
      assert.equal(await page.textContent('#login-error'), 'Enter your password.');

      await page.fill('#password', PASSWORD);
      await page.press('#password', 'Enter');
      await page.waitForURL(`${server.origin}/account`);
      await page.locator('#account-title .user-name', { hasText: OWNER }).waitFor();
      const cookies = await browser.context.cookies();
      const session = cookies.find((cookie) => cookie.name === 'tsl_remote_session');
      assert.ok(session?.httpOnly);
      assert.equal(session.sameSite, 'Strict');
      // Signed in, the log-in page sends the browser on.
      await page.goto(`${server.origin}/login`);
      await page.waitForURL(`${server.origin}/account`);
      assert.deepEqual(browser.errors, []);
      assert.deepEqual(browser.consoleErrors, []);
    } finally {
      await browser.close();
    }
  });

  test('after five wrong passwords for a name the page shows the wait', async () => {
    const browser = await openSite('throttle');
    try {
      const page = await browser.context.newPage();
      await page.goto(`${server.origin}/login`);
      // A name of its own, so that the block (per address and name) keeps no other test out.
      for (let attempt = 1; attempt <= 6; attempt++) {
        await page.fill('#username', 'somebody-else');
        await page.fill('#password', `wrong ${attempt}`);
        const answer = page.waitForResponse((response) => response.url().endsWith('/api/auth/login'));
        await page.click('#login-submit');
        await answer;
        await page.waitForFunction(() => document.getElementById('login-submit')?.disabled === false);
      }
      assert.equal(await page.textContent('#login-error'), 'Too many attempts; wait 30 seconds');
      assert.deepEqual(browser.errors, []);
    } finally {
      await browser.close();
    }
  });

  test('the account page creates an MCP token shown once, lists it, and revokes it', async () => {
    const browser = await openSite('account');
    try {
      const page = await browser.context.newPage();
      await signIn(page, server.origin);
      await page.waitForURL(`${server.origin}/account`);
      const rows = page.locator('#tokens-body tr');
      await page.locator('#account:not([aria-busy])').waitFor();
      // Only the sign-in sessions of this user so far (this test's and the earlier tests').
      const sessions = await rows.count();
      assert.ok(sessions >= 1);
      assert.equal(await page.locator('#tokens-body tr', { hasText: 'Sign-in session' }).count(), sessions);

      // The settings name this server, and none of them holds a token.
      const mcp = `${server.origin}/mcp`;
      assert.ok((await page.textContent('#snippet-typescript')).includes(`new URL("${mcp}")`));
      await page.getByRole('tab', { name: 'VS Code' }).click();
      const vscode = JSON.parse(await page.textContent('#snippet-vscode'));
      assert.equal(vscode.servers.tessalin.type, 'http');
      assert.equal(vscode.servers.tessalin.url, mcp);
      assert.equal(vscode.inputs[0].password, true);

      await page.fill('#token-label', 'Laptop agent');
      await page.click('#token-create');
      await page.locator('#new-token').waitFor({ state: 'visible' });
      const token = await page.textContent('#new-token-value');
      assert.match(token, TOKEN);
      assert.equal(await page.textContent('#new-token-export'), `export TSL_MCP_TOKEN=${token}`);
      // The server holds it as an MCP token with every tool, under its label.
      const stored = (await serverTokens(page, server.origin)).find((row) => row.hash === digest(token));
      assert.equal(stored?.kind, 'mcp');
      assert.equal(stored.label, 'Laptop agent');
      // The new row is listed and marked; the token appears nowhere else in the page.
      await page.locator('#tokens-body tr.just-created', { hasText: 'Laptop agent' }).waitFor();
      assert.equal(await rows.count(), sessions + 1);
      const html = await page.content();
      assert.equal(html.split(token).length - 1, 2, 'the token shows in its field and in the shell line only');
      for (const client of ['typescript', 'vscode', 'claude', 'codex', 'cursor']) {
        assert.ok(!(await page.textContent(`#snippet-${client}`)).includes(token), client);
      }
      assert.deepEqual(await page.evaluate(() => [localStorage.length, sessionStorage.length]), [0, 0]);
      await screenshot(page, 'site-account-new-token');
      assert.deepEqual(await seriousViolations(page), []);

      // The copy button copies exactly the token.
      await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.origin });
      await page.click('[data-copy="new-token-value"]');
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), token);

      // A reload never shows it again.
      await page.reload();
      await page.locator('#account:not([aria-busy])').waitFor();
      assert.equal(await rows.count(), sessions + 1);
      assert.equal(await page.locator('#new-token').isVisible(), false);
      assert.equal(await page.textContent('#new-token-value'), '');
      assert.ok(!(await page.content()).includes(token));

      // A read-only token gets fewer tools and says so.
      await page.fill('#token-label', 'Reader');
      await page.check('#token-readonly');
      await page.click('#token-create');
      await page.locator('#new-token').waitFor({ state: 'visible' });
      const reader = await page.textContent('#new-token-value');
      await page.locator('#tokens-body tr', { hasText: 'Reader' }).waitFor();
      assert.match(await page.locator('#tokens-body tr', { hasText: 'Reader' }).textContent(), /Read-only · \d+ tools/);
      const readerRow = (await serverTokens(page, server.origin)).find((row) => row.hash === digest(reader));
      assert.ok(JSON.parse(readerRow.tools).length < JSON.parse(stored.tools).length);
      // "I have copied it" takes the token off the page.
      await page.click('#new-token-done');
      assert.ok(!(await page.content()).includes(reader));

      // Revoking asks first; Escape keeps the token, Revoke removes it on the server.
      const laptop = page.locator('#tokens-body tr', { hasText: 'Laptop agent' });
      await laptop.getByRole('button', { name: /Revoke/ }).click();
      const dialog = page.getByRole('dialog', { name: /Revoke/ });
      await dialog.waitFor();
      assert.deepEqual(await seriousViolations(page), []);
      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'hidden' });
      assert.ok((await serverTokens(page, server.origin)).some((row) => row.hash === digest(token)));
      await laptop.getByRole('button', { name: /Revoke/ }).click();
      await dialog.getByRole('button', { name: 'Revoke' }).click();
      await laptop.waitFor({ state: 'detached' });
      assert.equal(await page.textContent('#account-status'), 'Revoked “Laptop agent”.');
      const left = await serverTokens(page, server.origin);
      assert.ok(!left.some((row) => row.hash === digest(token)));
      assert.ok(left.some((row) => row.hash === digest(reader)));

      assert.deepEqual(browser.errors, []);
      assert.deepEqual(browser.consoleErrors, []);
    } finally {
      await browser.close();
    }
  });

  test('dark and right-to-left: a Persian token name reads right to left and the page mirrors', async () => {
    const browser = await openSite('account-dark', { colorScheme: 'dark' });
    try {
      const page = await browser.context.newPage();
      await signIn(page, server.origin);
      await page.waitForURL(`${server.origin}/account`);
      const name = 'دستیار پژوهش';
      await page.fill('#token-label', name);
      await page.click('#token-create');
      await page.locator('#new-token').waitFor({ state: 'visible' });
      await page.click('#new-token-done');
      const cell = page.locator('#tokens-body td.token-name', { hasText: name });
      await cell.waitFor();
      assert.equal(await cell.evaluate((element) => getComputedStyle(element).direction), 'rtl');
      assert.equal(await page.locator('#token-label').evaluate((element) => getComputedStyle(element).direction), 'rtl');
      await page.evaluate(() => window.scrollTo(0, 0));
      await screenshot(page, 'site-account-dark');
      assert.deepEqual(await seriousViolations(page), []);

      // The whole page turned right to left: the header's brand moves to the right edge, the
      // settings stay left to right.
      await page.evaluate(() => { document.documentElement.dir = 'rtl'; });
      const brand = await page.locator('.brand').boundingBox();
      const width = page.viewportSize().width;
      assert.ok(brand.x > width / 2, 'the brand is on the right');
      assert.equal(await page.locator('#snippet-typescript').evaluate((element) => getComputedStyle(element.parentElement).direction), 'ltr');
      await screenshot(page, 'site-account-rtl');
      assert.deepEqual(await seriousViolations(page), []);
      assert.deepEqual(browser.errors, []);
      assert.deepEqual(browser.consoleErrors, []);
    } finally {
      await browser.close();
    }
  });

  test('the keyboard reaches everything: tabs move with the arrow keys, the form submits with Enter', async () => {
    const browser = await openSite('keyboard');
    try {
      const page = await browser.context.newPage();
      await signIn(page, server.origin);
      await page.waitForURL(`${server.origin}/account`);
      await page.locator('#account:not([aria-busy])').waitFor();
      await page.focus('#tab-typescript');
      await page.keyboard.press('ArrowRight');
      assert.equal(await page.evaluate(() => document.activeElement?.id), 'tab-vscode');
      assert.equal(await page.locator('#panel-vscode').isVisible(), true);
      assert.equal(await page.locator('#panel-typescript').isVisible(), false);
      await page.keyboard.press('End');
      assert.equal(await page.evaluate(() => document.activeElement?.id), 'tab-cursor');
      await page.keyboard.press('ArrowRight');
      assert.equal(await page.evaluate(() => document.activeElement?.id), 'tab-typescript');
      // One tab stop for the tab list: Tab goes on into the panel's copy button.
      await page.keyboard.press('Tab');
      assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('data-copy')), 'snippet-typescript');

      await page.focus('#token-label');
      await page.keyboard.press('Control+A');
      await page.keyboard.type('Keyboard');
      await page.keyboard.press('Enter');
      await page.locator('#new-token').waitFor({ state: 'visible' });
      // Focus moves to the new token's panel, so a screen reader starts reading there.
      assert.equal(await page.evaluate(() => document.activeElement?.id), 'new-token');

      // The skip link is the first stop and leads to the content.
      await page.goto(`${server.origin}/`);
      await page.keyboard.press('Tab');
      assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Skip to content');
      assert.deepEqual(browser.errors, []);
    } finally {
      await browser.close();
    }
  });

  test('signing out ends the session and the account page then asks for a log-in', async () => {
    const browser = await openSite('signout');
    try {
      const page = await browser.context.newPage();
      await signIn(page, server.origin);
      await page.waitForURL(`${server.origin}/account`);
      await page.locator('#tokens-body tr').first().waitFor();
      const before = (await browser.context.cookies()).find((cookie) => cookie.name === 'tsl_remote_session').value;
      await page.click('#sign-out');
      await page.waitForURL(`${server.origin}/`);
      assert.equal((await browser.context.cookies()).some((cookie) => cookie.name === 'tsl_remote_session'), false);
      // The old session token no longer works.
      const answer = await fetch(`${server.origin}/api/auth/tokens`, { headers: { Authorization: `Bearer ${before}` } });
      assert.equal(answer.status, 401);
      await page.getByRole('link', { name: 'Log in' }).first().waitFor();
      await page.goto(`${server.origin}/account`);
      await page.waitForURL(`${server.origin}/login?next=%2Faccount`);
      // Signing in from there comes back to the account page.
      await page.fill('#username', OWNER);
      await page.fill('#password', PASSWORD);
      await page.click('#login-submit');
      await page.waitForURL(`${server.origin}/account`);
      assert.deepEqual(browser.errors, []);
    } finally {
      await browser.close();
    }
  });

  test('the desktop sign-in page asks for a log-in, then for approval, and reports the server answer', async () => {
    const browser = await openSite('authorize');
    try {
      const page = await browser.context.newPage();
      await page.goto(`${server.origin}/auth/desktop`);
      assert.equal(await page.title(), TITLES['/auth/desktop']);
      await page.locator('#authorize-error', { hasText: 'This sign-in link is incomplete. Start again from the desktop app.' }).waitFor();

      const query = new URLSearchParams({
        redirect_uri: 'http://127.0.0.1:49152/auth/callback', state: 'S'.repeat(43), code_challenge: 'C'.repeat(43),
      }).toString();
      await page.goto(`${server.origin}/auth/desktop?${query}`);
      await page.getByRole('link', { name: 'Log in to continue' }).click();
      await page.fill('#username', OWNER);
      await page.fill('#password', PASSWORD);
      await page.click('#login-submit');
      await page.waitForURL(`${server.origin}/auth/desktop?${query}`);
      await page.locator('#authorize-request .user-name', { hasText: OWNER }).waitFor();
      assert.deepEqual(await seriousViolations(page), []);
      await screenshot(page, 'site-authorize');

      // The page names the asking desktop's port and waits for the click.
      assert.equal(await page.textContent('#authorize-port'), '49152');
      await page.waitForTimeout(300);
      assert.equal(new URL(page.url()).pathname, '/auth/desktop');
      // The callback is the desktop's; here the test stands in for it.
      let arrived = null;
      await page.route('http://127.0.0.1:49152/**', (route) => {
        arrived = route.request().url();
        return route.fulfill({ status: 200, contentType: 'text/html', body: '<!doctype html><title>callback</title>' });
      });
      const sent = page.waitForRequest((request) => request.url().endsWith('/api/auth/desktop/authorize'));
      await page.click('#authorize-approve');
      assert.deepEqual(JSON.parse((await sent).postData()), {
        redirect_uri: 'http://127.0.0.1:49152/auth/callback', state: 'S'.repeat(43), code_challenge: 'C'.repeat(43),
      });
      await page.waitForURL(/^http:\/\/127\.0\.0\.1:49152\/auth\/callback\?/);
      const back = new URL(arrived);
      assert.deepEqual([...back.searchParams.keys()], ['code', 'state']);
      assert.match(back.searchParams.get('code'), /^[A-Za-z0-9_-]{43}$/);
      assert.equal(back.searchParams.get('state'), 'S'.repeat(43));

      // A request the server refuses is reported on the page, which stays.
      const malformed = new URLSearchParams({
        redirect_uri: 'http://127.0.0.1:49152/auth/callback', state: 'S'.repeat(42), code_challenge: 'C'.repeat(43),
      }).toString();
      await page.goto(`${server.origin}/auth/desktop?${malformed}`);
      await page.click('#authorize-approve');
      await page.locator('#authorize-error', { hasText: 'Invalid authorization request' }).waitFor();
      assert.equal(new URL(page.url()).pathname, '/auth/desktop');
      assert.deepEqual(browser.errors, []);
    } finally {
      await browser.close();
    }
  });
});

describe('central website with open registration', () => {
  let server;
  before(async () => {
    server = await startCentral('site-register', { users: [], registration: true });
  });
  after(async () => {
    await server?.stop();
  });

  test('a new user creates an account from the log-in page', async () => {
    const browser = await openSite('register');
    try {
      const page = await browser.context.newPage();
      await page.goto(`${server.origin}/`);
      await page.getByRole('link', { name: 'Create an account' }).click();
      await page.waitForURL(`${server.origin}/login#register`);
      assert.equal(await page.textContent('#login-title'), 'Create your account');
      await page.fill('#username', 'new user');
      await page.fill('#password', 'long enough password');
      await page.click('#login-submit');
      assert.equal(await page.textContent('#login-error'), 'Use at most 64 letters, digits, dots, dashes and underscores for the user name.');
      await page.fill('#username', 'newcomer');
      await page.fill('#password', 'short');
      await page.click('#login-submit');
      assert.equal(await page.textContent('#login-error'), 'Use at least eight characters for the password.');
      assert.deepEqual(await seriousViolations(page), []);
      await page.fill('#password', 'long enough password');
      await page.click('#login-submit');
      await page.waitForURL(`${server.origin}/account`);
      await page.locator('#account-title .user-name', { hasText: 'newcomer' }).waitFor();

      // The same name a second time is refused with the server's words.
      const other = await browser.context.browser().newContext();
      try {
        const second = await other.newPage();
        await second.goto(`${server.origin}/login#register`);
        await second.fill('#username', 'newcomer');
        await second.fill('#password', 'another long password');
        await second.click('#login-submit');
        await second.locator('#login-error', { hasText: 'Unable to sign in or create account. The name may already be taken.' }).waitFor();
      } finally {
        await other.close();
      }
      assert.deepEqual(browser.errors, []);
      assert.deepEqual(browser.consoleErrors, []);
    } finally {
      await browser.close();
    }
  });
});
