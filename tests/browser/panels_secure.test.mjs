// The credential vault in the browser: created, unlocked, a credential added, revealed and hidden,
// locked by the button; agent access granted with its countdown, a command proposed by an agent
// (`tessalin serve` driven by the official MCP client) approved in the panel and run by the agent,
// then revoked. The secret appears in no answer but the explicit reads, never in the page's
// storage, and not in the page after hiding; the session token lives in memory only.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { chmodSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { PROGRAM, downloadedBytes, freshFolder, openBrowser, screenshot, seriousViolations, signInByForm, signedInClient, startServer } from './support.mjs';

const E2E = process.env.TSL_BROWSER_E2E;
const PASSPHRASE = 'four unrelated words here';
const NEW_PASSPHRASE = 'five other unrelated words now';
const SECRET = `browser-${createHash('sha256').update(String(process.hrtime.bigint())).digest('hex').slice(0, 24)}`;

// The page's storage, cookies included, as one text.
async function storageText(page) {
  const inPage = await page.evaluate(() => JSON.stringify({
    local: { ...localStorage }, session: { ...sessionStorage }, cookie: document.cookie,
  }));
  const cookies = await page.context().cookies();
  return `${inPage} ${JSON.stringify(cookies)}`;
}

describe('credential vault', () => {
  let server;
  let browser;
  let page;
  let agent;
  let work;
  let itemId = '';
  let token = '';
  const answers = [];

  before(async () => {
    server = await startServer('secure');
    work = freshFolder('secure-work');
    browser = await openBrowser('secure');
    // Every answer of the server's API, to look for the secret afterwards.
    browser.context.on('response', async (response) => {
      const url = new URL(response.url());
      if (!url.pathname.startsWith('/api/')) return;
      try {
        const text = await response.text();
        answers.push({ path: url.pathname, text });
        if (url.pathname === '/api/secure/unlock' || url.pathname === '/api/secure/change-password') {
          const session = JSON.parse(text).session;
          if (session) token = session;
        }
      } catch {
        // A body that is gone (a navigation) holds nothing to check.
      }
    });
    page = await browser.context.newPage();
    await signInByForm(page, server.origin);
    await page.getByRole('navigation', { name: 'Main' }).waitFor();
  });
  after(async () => {
    await agent?.close();
    await browser?.close();
    await server?.stop();
  });

  test('create, unlock, add a credential, reveal and hide it, lock by the button', async () => {
    await page.goto(`${server.origin}/#/secure`);
    await page.getByRole('heading', { name: 'Create the credential vault' }).waitFor();
    await page.getByLabel('Master passphrase', { exact: true }).fill('short');
    assert.equal(await page.locator('#create-strength').textContent(), 'Too short: at least 12 characters');
    await page.getByLabel('Master passphrase', { exact: true }).fill(PASSPHRASE);
    assert.match(await page.locator('#create-strength').textContent(), /^(Fair|Good|Strong)/);
    await page.getByLabel('Master passphrase again').fill(PASSPHRASE);
    await page.getByRole('button', { name: 'Create vault' }).click();
    await page.locator('.vault-state .chip', { hasText: 'Unlocked' }).waitFor();
    await page.getByText('The vault is empty. Add a credential or a file.').waitFor();

    // A short list needs no filter.
    assert.equal(await page.getByLabel('Find items by title or user name').count(), 0);
    await page.getByRole('button', { name: 'Add credential' }).click();
    const dialog = page.getByRole('dialog', { name: 'Add a credential' });
    await dialog.getByLabel('Title').fill('Deploy token');
    await dialog.getByLabel('User name').fill('deployer');
    await dialog.getByLabel('Secret (password, key, token)').fill(SECRET);
    assert.equal(await dialog.getByLabel('Secret (password, key, token)').getAttribute('type'), 'password');
    await dialog.getByLabel('Private note').fill('Rotates every quarter.');
    await dialog.getByRole('button', { name: 'Add', exact: true }).click();
    const row = page.locator('li.secure-item', { hasText: 'Deploy token' });
    await row.waitFor();
    assert.ok(!(await page.content()).includes(SECRET), 'the list holds no secret');

    await row.getByRole('button', { name: 'Reveal the secret of Deploy token' }).click();
    assert.equal(await row.locator('code.secret').textContent(), SECRET);
    await row.getByRole('button', { name: 'Hide' }).click();
    await row.locator('code.secret').waitFor({ state: 'detached' });
    assert.ok(!(await page.content()).includes(SECRET), 'hidden again');
    assert.ok(!(await page.evaluate(() => document.body.innerText)).includes(SECRET));

    await page.getByRole('button', { name: 'Lock now' }).click();
    await page.getByRole('heading', { name: 'Unlock the credential vault' }).waitFor();
    assert.equal(await page.locator('.notice', { hasText: 'You locked the vault.' }).count(), 1);
    // The old token is refused by the server now.
    const refused = await page.evaluate(async (old) => {
      const answer = await fetch('/api/secure/list', { method: 'POST', headers: { 'Content-Type': 'application/json', 'X-TSL-Secure-Session': old }, body: '{}' });
      return [answer.status, (await answer.json()).error];
    }, token);
    assert.deepEqual(refused, [403, 'Unlock the secure vault in this browser first.']);

    await page.getByLabel('Master passphrase').fill('not the passphrase at all');
    await page.getByRole('button', { name: 'Unlock' }).click();
    await page.getByRole('alert').filter({ hasText: 'Incorrect master password or damaged vault.' }).waitFor();
    await page.getByLabel('Master passphrase').fill(PASSPHRASE);
    await page.getByRole('button', { name: 'Unlock' }).click();
    await row.waitFor();
    itemId = (await page.evaluate(async (t) => {
      const answer = await fetch('/api/secure/list', { method: 'POST', headers: { 'Content-Type': 'application/json', 'X-TSL-Secure-Session': t }, body: '{}' });
      return answer.json();
    }, token)).items[0].id;

    // Edit: every field comes back, the secret unchanged unless typed; the history keeps the old one.
    await row.getByRole('button', { name: 'Edit Deploy token' }).click();
    const edit = page.getByRole('dialog', { name: 'Edit Deploy token' });
    await edit.getByLabel('Title').fill('Deploy token (production)');
    await edit.getByRole('button', { name: 'Save' }).click();
    const renamed = page.locator('li.secure-item', { hasText: 'Deploy token (production)' });
    await renamed.waitFor();
    await renamed.getByRole('button', { name: 'History of Deploy token (production)' }).click();
    const history = page.getByRole('dialog', { name: 'Earlier versions of Deploy token (production)' });
    await history.locator('li', { hasText: 'Deploy token' }).waitFor();
    await history.getByRole('button', { name: 'Close' }).click();
    await renamed.getByRole('button', { name: 'Reveal the secret of Deploy token (production)' }).click();
    assert.equal(await renamed.locator('code.secret').textContent(), SECRET);
    await renamed.getByRole('button', { name: 'Hide' }).click();
    await screenshot(page, 'light-secure-items');
  });

  test('an agent proposes a command, the owner approves it, the agent runs it, revoking ends it', async () => {
    assert.ok(E2E, 'TSL_BROWSER_E2E is not set; run the browser tests through run.sh');
    const e2eRequire = createRequire(path.join(E2E, 'package.json'));
    const { Client } = e2eRequire('@modelcontextprotocol/sdk/client/index.js');
    const { StdioClientTransport } = e2eRequire('@modelcontextprotocol/sdk/client/stdio.js');
    const transport = new StdioClientTransport({ command: PROGRAM, args: ['--vault', server.vault, 'serve'], stderr: 'pipe' });
    agent = new Client({ name: 'tessalin-browser-agent', version: '1.0.0' });
    await agent.connect(transport);
    const tool = async (name, args = {}) => {
      const result = await agent.callTool({ name, arguments: args });
      answers.push({ path: `mcp:${name}`, text: JSON.stringify(result) });
      return { failed: result.isError === true, value: result.isError ? result.structuredContent?.error : JSON.parse(result.content[0].text) };
    };
    assert.equal((await tool('secure_agent_status')).value.enabled, false);

    // The command the agent will propose: it exits 0 only when it received the secret.
    const script = path.join(work, 'check-token.sh');
    const digest = createHash('sha256').update(SECRET).digest('hex');
    writeFileSync(script, `#!/bin/sh\n[ "$(printf %s "$DEPLOY_TOKEN" | sha256sum | cut -d' ' -f1)" = "${digest}" ] && exit 0\nexit 3\n`);
    chmodSync(script, 0o700);

    await page.goto(`${server.origin}/#/secure/agent`);
    const grant = page.locator('form.grant');
    await grant.getByLabel('Deploy token (production)').check();
    await grant.getByLabel('Manage: rename').check();
    await grant.getByLabel('Minutes (1 to 60)').fill('5');
    await grant.getByRole('button', { name: 'Grant access' }).click();
    const active = page.locator('section.grant-active');
    await active.waitFor();
    const first = Number(await active.locator('.countdown').getAttribute('data-seconds'));
    assert.ok(first > 280 && first <= 300, String(first));
    await page.waitForFunction((start) => Number(document.querySelector('.grant-active .countdown')?.getAttribute('data-seconds')) < start, first);
    await screenshot(page, 'light-agent-access');

    const status = (await tool('secure_agent_status')).value;
    assert.equal(status.enabled, true);
    assert.deepEqual(status.item_ids, [itemId]);
    const proposed = await tool('secure_propose_action', {
      title: 'Check the deploy token', executable: script, argv: ['--quiet'], cwd: work, env: { DEPLOY_TOKEN: itemId },
    });
    assert.equal(proposed.failed, false, JSON.stringify(proposed.value));
    assert.equal(proposed.value.status, 'pending_human_approval');

    // The panel shows exactly what would run, then the owner approves it and grants it.
    const card = page.locator('article.action-profile', { hasText: 'Check the deploy token' });
    await card.waitFor({ timeout: 10000 });
    assert.equal(await card.locator('pre.command').textContent(), `${script} --quiet`);
    assert.ok((await card.textContent()).includes(`DEPLOY_TOKEN ← Deploy token (production)`));
    assert.equal(await card.locator('.pins li').count(), 1);
    await card.getByRole('button', { name: 'Approve Check the deploy token' }).click();
    await card.locator('.chip', { hasText: 'approved' }).waitFor();
    await card.scrollIntoViewIfNeeded();
    await screenshot(page, 'light-agent-action');
    assert.equal((await tool('secure_run', { action_id: proposed.value.id })).failed, true, 'not in the grant yet');

    await active.getByRole('button', { name: 'Change access' }).click();
    await grant.getByLabel('Check the deploy token').check();
    await grant.getByRole('button', { name: 'Replace the grant' }).click();
    await active.locator('.chip', { hasText: 'Check the deploy token' }).waitFor();
    const run = await tool('secure_run', { action_id: proposed.value.id });
    assert.equal(run.failed, false, JSON.stringify(run.value));
    assert.equal(run.value.status, 'completed');
    assert.equal(run.value.exit_code, 0);
    const audit = page.locator('table.data-table tbody tr', { hasText: 'Check the deploy token' });
    await audit.waitFor({ timeout: 10000 });
    assert.match(await audit.textContent(), /completed\s*0/);

    await active.getByRole('button', { name: 'Revoke access' }).click();
    await grant.waitFor();
    assert.equal((await tool('secure_agent_status')).value.enabled, false);
    assert.equal((await tool('secure_items')).failed, true);
    await agent.close();
    agent = null;
  });

  test('a file item is uploaded and downloaded, a secret copied, an item archived and brought back, the passphrase changed', async () => {
    await page.goto(`${server.origin}/#/secure`);
    await page.locator('li.secure-item').first().waitFor();
    const file = path.join(work, 'server.key');
    const bytes = Buffer.from([0, 1, 2, 250, 251, 252, 10, 13, 65, 66]);
    writeFileSync(file, bytes);
    await page.getByRole('button', { name: 'Add file' }).click();
    const dialog = page.getByRole('dialog', { name: 'Add a file' });
    await dialog.getByLabel('Title').fill('Server key file');
    await dialog.getByLabel(/^File \(at most/).setInputFiles(file);
    await dialog.getByText('Stored: server.key').waitFor();
    await dialog.getByRole('button', { name: 'Add', exact: true }).click();
    const row = page.locator('li.secure-item', { hasText: 'Server key file' });
    await row.locator('.chip', { hasText: 'file' }).waitFor();
    const [download] = await Promise.all([page.waitForEvent('download'), row.getByRole('button', { name: 'Download Server key file' }).click()]);
    assert.equal(download.suggestedFilename(), 'server.key');
    assert.deepEqual(await downloadedBytes(download), bytes);

    await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.origin });
    await page.getByRole('button', { name: 'Copy the secret of Deploy token (production)' }).click();
    await page.getByText('The secret of Deploy token (production) is on the clipboard.').waitFor();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), SECRET);
    await page.evaluate(() => navigator.clipboard.writeText(''));
    assert.ok(!(await page.content()).includes(SECRET), 'copying shows nothing');

    await row.getByRole('button', { name: 'Archive Server key file' }).click();
    await page.getByRole('dialog', { name: 'Archive Server key file?' }).getByRole('button', { name: 'Archive' }).click();
    await row.waitFor({ state: 'detached' });
    await page.getByLabel('Show archived items (1)').check();
    const archived = page.locator('li.secure-item.archived', { hasText: 'Server key file' });
    await archived.getByRole('button', { name: 'Un-archive Server key file' }).click();
    await page.locator('li.secure-item:not(.archived)', { hasText: 'Server key file' }).waitFor();

    await page.getByText('Change the master passphrase').click();
    await page.getByLabel('Current master passphrase').fill('not it at all, sorry');
    await page.getByLabel('New master passphrase', { exact: true }).fill(NEW_PASSPHRASE);
    await page.getByLabel('New master passphrase again').fill(NEW_PASSPHRASE);
    await page.getByRole('button', { name: 'Change passphrase' }).click();
    await page.locator('.change-passphrase').getByRole('alert').filter({ hasText: 'Incorrect current master password' }).waitFor();
    // A wrong current passphrase leaves the session as it was.
    await page.locator('.vault-state .chip', { hasText: 'Unlocked' }).waitFor();
    await page.getByLabel('Current master passphrase').fill(PASSPHRASE);
    await page.getByRole('button', { name: 'Change passphrase' }).click();
    await page.getByText('Master passphrase changed. Agent access, if any, has ended.').waitFor();
    await page.getByRole('button', { name: 'Lock now' }).click();
    await page.getByRole('heading', { name: 'Unlock the credential vault' }).waitFor();
    await page.getByLabel('Master passphrase').fill(PASSPHRASE);
    await page.getByRole('button', { name: 'Unlock' }).click();
    await page.getByRole('alert').filter({ hasText: 'Incorrect master password or damaged vault.' }).waitFor();
    await page.getByLabel('Master passphrase').fill(NEW_PASSPHRASE);
    await page.getByRole('button', { name: 'Unlock' }).click();
    await page.locator('li.secure-item', { hasText: 'Server key file' }).waitFor();
  });

  test('the secret is in no answer but the reads, and nothing secret is in the page\'s storage', async () => {
    const leaks = answers.filter((a) => a.text.includes(SECRET) && a.path !== '/api/secure/read').map((a) => a.path);
    assert.deepEqual(leaks, []);
    assert.ok(answers.some((a) => a.path === '/api/secure/read' && a.text.includes(SECRET)), 'the reveal read it');
    const stored = await storageText(page);
    assert.ok(!stored.includes(SECRET));
    assert.ok(token.length === 43 && !stored.includes(token), 'the session token is not stored');
    assert.ok(!(await page.content()).includes(SECRET));
  });

  test('the vault and agent panels have no serious or critical accessibility violations', async () => {
    await page.goto(`${server.origin}/#/secure`);
    await page.locator('li.secure-item').first().waitFor();
    assert.deepEqual(await seriousViolations(page), []);
    await page.goto(`${server.origin}/#/secure/agent`);
    await page.locator('form.grant').waitFor();
    assert.deepEqual(await seriousViolations(page), []);
    assert.deepEqual(browser.errors, []);
  });

  test('a reload ends the page\'s session; the panels render in dark mode', async () => {
    await page.reload();
    await page.getByRole('heading', { name: 'Unlock the credential vault' }).waitFor();
    await screenshot(page, 'light-secure-locked');
    const dark = await openBrowser('secure-dark', { colorScheme: 'dark' });
    try {
      const shot = await dark.context.newPage();
      await signInByForm(shot, server.origin);
      await shot.getByRole('navigation', { name: 'Main' }).waitFor();
      await shot.goto(`${server.origin}/#/secure`);
      await shot.getByLabel('Master passphrase').fill(NEW_PASSPHRASE);
      await shot.getByRole('button', { name: 'Unlock' }).click();
      await shot.locator('li.secure-item').first().waitFor();
      await screenshot(shot, 'dark-secure-items');
      await shot.goto(`${server.origin}/#/secure/agent`);
      await shot.locator('article.action-profile').scrollIntoViewIfNeeded();
      await screenshot(shot, 'dark-agent-access');
      await shot.getByRole('button', { name: 'Lock now' }).click();
      await shot.getByRole('heading', { name: 'Unlock the credential vault' }).waitFor();
      await screenshot(shot, 'dark-secure-locked');
      assert.deepEqual(dark.errors, []);
    } finally {
      await dark.close();
    }
  });
});

describe('credential vault idle lock', () => {
  let server;
  let browser;

  before(async () => {
    // The server's idle period is shortened to four seconds for this test.
    server = await startServer('secure-idle', { env: { TSL_SECURE_IDLE_SECONDS: '4' } });
    browser = await openBrowser('secure-idle');
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  test('the vault locks itself after the idle period and the page says so', async () => {
    const page = await browser.context.newPage();
    await signInByForm(page, server.origin);
    await page.getByRole('navigation', { name: 'Main' }).waitFor();
    await page.goto(`${server.origin}/#/secure`);
    await page.getByLabel('Master passphrase', { exact: true }).fill(PASSPHRASE);
    await page.getByLabel('Master passphrase again').fill(PASSPHRASE);
    await page.getByRole('button', { name: 'Create vault' }).click();
    const countdown = page.locator('.vault-state .countdown');
    await countdown.waitFor();
    assert.ok(Number(await countdown.getAttribute('data-seconds')) <= 4);
    await page.getByRole('heading', { name: 'Unlock the credential vault' }).waitFor({ timeout: 15000 });
    await page.locator('.notice', { hasText: 'The vault locked itself after 4 seconds without use.' }).waitFor();
    const status = await page.evaluate(async () => (await fetch('/api/secure/status', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' })).json());
    assert.equal(status.locked, true);
  });
});

describe('credential vault with many items', () => {
  const ACCOUNTS = 120;
  let server;
  let browser;

  before(async () => {
    server = await startServer('secure-many');
    // The vault and its items are made through the routes the panel uses, as another browser would.
    const client = await signedInClient(server.origin);
    const secure = async (action, body, session = '') => {
      const answer = await fetch(`${server.origin}/api/secure/${action}`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', Cookie: client.cookie, Origin: server.origin, ...(session ? { 'X-TSL-Secure-Session': session } : {}) },
        body: JSON.stringify(body),
      });
      const value = await answer.json();
      if (!answer.ok) throw new Error(`${action}: ${answer.status} ${JSON.stringify(value)}`);
      return value;
    };
    const { session } = await secure('unlock', { password: PASSPHRASE, create: true });
    for (let i = 1; i <= ACCOUNTS; i++) {
      const number = String(i).padStart(3, '0');
      await secure('put', { title: `Service account ${number}`, username: `svc-${number}`, secret: `not-secret-${number}` }, session);
    }
    // The last item, far past the first page.
    await secure('put', { title: 'Mail relay', username: 'postmaster', secret: 'not-secret-mail' }, session);
    await secure('lock', {});
    browser = await openBrowser('secure-many');
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  test('the filter finds an item past the first page, and showing more reveals the rest', async () => {
    const page = await browser.context.newPage();
    await signInByForm(page, server.origin);
    await page.getByRole('navigation', { name: 'Main' }).waitFor();
    await page.goto(`${server.origin}/#/secure`);
    await page.getByLabel('Master passphrase').fill(PASSPHRASE);
    await page.getByRole('button', { name: 'Unlock' }).click();
    const rows = page.locator('li.secure-item');
    const more = page.getByRole('button', { name: /^Show more/ });
    await more.waitFor();
    assert.equal(await rows.count(), 50);
    assert.equal(await more.textContent(), 'Show more (71 left)');
    assert.equal(await rows.filter({ hasText: 'Mail relay' }).count(), 0);

    const filter = page.getByLabel('Find items by title or user name');
    await filter.fill('POSTMASTER');
    await rows.filter({ hasText: 'Mail relay' }).waitFor();
    assert.equal(await rows.count(), 1);
    assert.equal(await more.count(), 0);
    await filter.fill('Service account 11');
    await rows.filter({ hasText: 'Service account 119' }).waitFor();
    assert.equal(await rows.count(), 10);
    await filter.fill('nothing is called this');
    await page.getByText('No item matches.').waitFor();
    assert.equal(await rows.count(), 0);
    await screenshot(page, 'light-secure-filter-empty');

    await filter.fill('');
    await more.waitFor();
    assert.equal(await rows.count(), 50);
    await more.click();
    await page.getByRole('button', { name: 'Show more (21 left)' }).waitFor();
    assert.equal(await rows.count(), 100);
    await more.click();
    await rows.filter({ hasText: 'Mail relay' }).waitFor();
    assert.equal(await rows.count(), ACCOUNTS + 1);
    assert.equal(await more.count(), 0);
    await page.locator('.item-filters').scrollIntoViewIfNeeded();
    await screenshot(page, 'light-secure-many-items');
    assert.deepEqual(await seriousViolations(page), []);
    assert.deepEqual(browser.errors, []);
  });
});
