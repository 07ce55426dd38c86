// Signing in: the plain form without script, the scripted form, the wrong-password and blocked
// messages, and the first run before an owner exists.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { OWNER, PASSWORD, openBrowser, signInByForm, startServer } from './support.mjs';

const FORM_FAILURE = 'Sign in failed. Check your details or wait 30 seconds after repeated attempts.';

describe('sign-in', () => {
  let server;
  before(async () => {
    server = await startServer('signin');
  });
  after(async () => {
    await server.stop();
  });

  test('the sign-in page holds the empty error paragraph and the plain form', async () => {
    const page = await (await fetch(`${server.origin}/login`)).text();
    assert.ok(page.includes('<p id="login-error" role="alert"></p>'));
    assert.match(page, /<form id="login-form" method="post" action="\/auth\/login">/);
    assert.match(page, /name="username"/);
    assert.match(page, /name="password"/);
  });

  test('the plain form signs in without script and reports a failure in its paragraph', async () => {
    const browser = await openBrowser('noscript', { javaScriptEnabled: false });
    const { context } = browser;
    try {
      const page = await context.newPage();
      await page.goto(`${server.origin}/`);
      await page.fill('#username', OWNER);
      await page.fill('#password', 'wrong password');
      await Promise.all([page.waitForNavigation(), page.click('button[type=submit]')]);
      assert.equal(await page.textContent('#login-error'), FORM_FAILURE);
      assert.equal(new URL(page.url()).pathname, '/auth/login');

      await page.fill('#username', OWNER);
      await page.fill('#password', PASSWORD);
      const [answer] = await Promise.all([page.waitForNavigation(), page.click('button[type=submit]')]);
      assert.equal(new URL(page.url()).pathname, '/');
      assert.ok(answer);
      // The application page now answers "/": it carries the application's mount point.
      assert.equal(await page.locator('#app').count(), 1);
      const cookies = await context.cookies();
      assert.ok(cookies.some((c) => c.name.startsWith('tsl_session_') && c.httpOnly));
    } finally {
      await browser.close();
    }
  });

  test('the scripted form signs in, shows the wrong-password message and opens the application', async () => {
    const browser = await openBrowser('script');
    try {
      const page = await browser.context.newPage();
      await signInByForm(page, server.origin, 'not the password');
      await page.waitForFunction(() => document.getElementById('login-error')?.textContent !== '');
      assert.equal(await page.textContent('#login-error'), 'Incorrect username or password');
      assert.equal(new URL(page.url()).pathname, '/');

      await signInByForm(page, server.origin);
      await page.getByRole('navigation', { name: 'Main' }).waitFor();
      assert.equal(await page.locator('.account .user').textContent(), OWNER);
      assert.deepEqual(browser.errors, []);
    } finally {
      await browser.close();
    }
  });
});

describe('sign-in block', () => {
  test('the sixth wrong password in a row shows the block message', async () => {
    const server = await startServer('block');
    const browser = await openBrowser('block');
    try {
      const page = await browser.context.newPage();
      await page.goto(`${server.origin}/`);
      for (let attempt = 1; attempt <= 6; attempt++) {
        await page.fill('#username', OWNER);
        await page.fill('#password', `wrong ${attempt}`);
        const answer = page.waitForResponse((r) => r.url().endsWith('/api/auth/login'));
        await page.click('button[type=submit]');
        await answer;
        await page.waitForFunction(() => document.querySelector('#login-form button')?.disabled === false);
      }
      assert.equal(await page.textContent('#login-error'), 'Too many attempts. Try again in 30 seconds.');
    } finally {
      await browser.close();
      await server.stop();
    }
  });
});

describe('first run', () => {
  test('a vault without an owner shows the command that creates one instead of the form', async () => {
    const server = await startServer('first-run', { owner: false });
    const browser = await openBrowser('first-run');
    try {
      const page = await browser.context.newPage();
      await page.goto(`${server.origin}/`);
      await page.locator('#first-run').waitFor({ state: 'visible' });
      assert.match(await page.textContent('#first-run-command'), /^tessalin create-account /);
      assert.equal(await page.locator('#login-form').isVisible(), false);
    } finally {
      await browser.close();
      await server.stop();
    }
  });
});
