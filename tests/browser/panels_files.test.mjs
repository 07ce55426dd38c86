// Import, backups and the owner's profile: a small folder imported again with one conflict (the
// vault's edit is kept), a backup made and restored into a new folder with its verification, the
// profile edited through a conflict without losing what was typed, the chat consent, the first-run
// prompt put away, and the password changed (which signs every browser out).
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { freshFolder, OWNER, openBrowser, PASSWORD, screenshot, seriousViolations, signInByForm, signedInClient, startServer } from './support.mjs';

describe('import, backups and profile', () => {
  let server;
  let client;
  let browser;
  let page;
  let work;
  let notes;

  before(async () => {
    server = await startServer('files');
    client = await signedInClient(server.origin);
    work = freshFolder('files-work');
    notes = path.join(work, 'notes');
    mkdirSync(notes);
    writeFileSync(path.join(notes, 'alpha.md'), '# Alpha\n\nSee [beta](beta.md) for more.\n');
    writeFileSync(path.join(notes, 'beta.md'), '# Beta\n\nThe second note.\n');
    writeFileSync(path.join(notes, 'people.csv'), 'title,body,tags\nFirst row,One,"a, b"\nSecond row,Two,c\n');
    // A first import, as if made earlier; then the owner edits one imported record in the vault
    // and its source file changes too: the next import must not overwrite that edit.
    const plan = await client.tool('import_preview', { path: notes });
    await client.tool('import_apply', { plan_id: plan.plan_id });
    const beta = plan.items.find((item) => item.relative === 'beta.md');
    const record = await client.get(`/api/record/${beta.id}`);
    await client.put(`/api/record/${beta.id}`, { revision: record.revision, title: record.title, body: 'The second note, edited in the vault.' });
    writeFileSync(path.join(notes, 'beta.md'), '# Beta\n\nThe second note, changed at the source.\n');
    writeFileSync(path.join(notes, 'gamma.md'), '# Gamma\n\nA new note.\n');
    browser = await openBrowser('files');
    page = await browser.context.newPage();
    await signInByForm(page, server.origin);
    await page.getByRole('navigation', { name: 'Main' }).waitFor();
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  test('a folder is previewed and applied; the conflicting record keeps the vault\'s edit', async () => {
    await page.goto(`${server.origin}/#/import`);
    await page.getByLabel('Folder, file or manifest (absolute path)').fill(notes);
    await page.getByRole('button', { name: 'Preview' }).click();
    const plan = page.locator('table.import-plan');
    await plan.waitFor();
    const rows = await plan.locator('tbody tr').evaluateAll((trs) => trs.map((tr) => [...tr.querySelectorAll('td')].slice(0, 3).map((td) => td.textContent.trim())));
    assert.deepEqual(rows, [
      ['alpha.md', 'Alpha', 'unchanged'],
      ['beta.md', 'Beta', 'conflict: edited in the vault'],
      ['gamma.md', 'Gamma', 'new record'],
      ['people.csv row 1', 'First row', 'unchanged'],
      ['people.csv row 2', 'Second row', 'unchanged'],
    ]);
    assert.equal(await page.locator('#preview-title + p.count').textContent(), '3 unchanged · 1 conflict: edited in the vault · 1 new record');

    // A slow apply shows that it is working: the request is held back until the progress is seen.
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    await page.route('**/api/tools/import_apply', async (route) => {
      await held;
      await route.continue();
    });
    await page.getByRole('button', { name: 'Apply the import (4 items)' }).click();
    await page.locator('.progress progress').waitFor();
    assert.match(await page.locator('.progress').textContent(), /Writing 4 records… \d+ s/);
    release();
    const results = page.locator('table.import-results');
    await results.waitFor();
    await page.unroute('**/api/tools/import_apply');
    const outcome = await results.locator('tbody tr').evaluateAll((trs) => trs.map((tr) => [...tr.querySelectorAll('td')].map((td) => td.textContent.trim())));
    assert.deepEqual(outcome, [
      ['alpha.md', 'Alpha', 'unchanged'],
      ['beta.md', 'Beta', 'conflict Preview reports conflict'],
      ['gamma.md', 'Gamma', 'created'],
      ['people.csv row 1', 'First row', 'unchanged'],
      ['people.csv row 2', 'Second row', 'unchanged'],
    ]);
    const found = await client.tool('search', { query: '"Beta"', fields: ['id', 'title', 'body'] });
    const beta = found.results.find((r) => r.title === 'Beta');
    assert.equal((await client.get(`/api/record/${beta.id}`)).body, 'The second note, edited in the vault.');
    const gamma = (await client.tool('search', { query: '"Gamma"', fields: ['id', 'title'] })).results.find((r) => r.title === 'Gamma');
    assert.ok(gamma, 'gamma was created');
    await screenshot(page, 'import-result');
  });

  test('a backup is made and restored into a new folder after verification', async () => {
    const archive = path.join(work, 'vault backup.zip');
    const destination = path.join(work, 'restored vault');
    await page.goto(`${server.origin}/#/backup`);
    await page.getByLabel('New ZIP file, outside the vault (absolute path)').fill(archive);
    await page.getByRole('button', { name: 'Make backup' }).click();
    const made = page.locator('#export-title ~ .result-box');
    await made.waitFor();
    const digest = createHash('sha256').update(readFileSync(archive)).digest('hex');
    assert.ok((await made.textContent()).includes(digest));
    assert.match(await made.locator('.ok-line').textContent(), /^Backup written: \d+ files, /);

    // A second backup to the same file is refused, and the first stays as it was.
    await page.getByRole('button', { name: 'Make backup' }).click();
    await page.locator('#export-title ~ .error', { hasText: 'Backup must be a new file outside the vault' }).waitFor();
    assert.equal(createHash('sha256').update(readFileSync(archive)).digest('hex'), digest);

    await page.getByLabel('Backup ZIP file (absolute path)').fill(archive);
    await page.getByLabel('New folder to restore into (absolute path)').fill(destination);
    await page.getByRole('button', { name: 'Verify and restore' }).click();
    const restored = page.locator('#restore-title ~ .result-box');
    await restored.waitFor();
    assert.match(await restored.locator('.ok-line').textContent(), /^Verified: every file matched the manifest\. \d+ files restored\.$/);
    assert.ok((await restored.textContent()).includes(destination));
    const any = (await client.tool('list_records', { limit: 1, fields: ['id'] })).results[0].id;
    assert.equal(readFileSync(path.join(destination, 'records', `${any}.md`), 'utf8'), readFileSync(path.join(server.vault, 'records', `${any}.md`), 'utf8'));
    await screenshot(page, 'backups');

    await page.getByRole('button', { name: 'Verify and restore' }).click();
    await page.locator('#restore-title ~ .error', { hasText: 'Restore destination must not exist' }).waitFor();
  });

  test('the profile is edited through a conflict without losing what was typed', async () => {
    await page.goto(`${server.origin}/#/profile`);
    // The first-run prompt is shown until it is put away.
    const prompt = page.getByRole('complementary', { name: 'Getting started' });
    await prompt.waitFor();
    await prompt.getByRole('button', { name: 'Dismiss' }).click();
    await prompt.waitFor({ state: 'detached' });
    assert.equal((await client.get('/api/account/profile')).onboarding_needed, false);

    await page.getByLabel('Display name').fill('Olive Owner');
    await page.getByLabel('Biography').fill('Keeps the harbour records.');
    await page.getByLabel('Interests (one a line)').fill('harbours\nold maps');
    await page.getByLabel('Time zone').fill('Europe/Lisbon');
    await page.getByRole('button', { name: 'Save profile' }).click();
    await page.locator('h1#profile-title', { hasText: 'Olive Owner' }).waitFor();
    let profile = await client.get('/api/account/profile');
    assert.equal(profile.display_name, 'Olive Owner');
    assert.deepEqual(profile.details.interests, ['harbours', 'old maps']);
    assert.equal(profile.details.timezone, 'Europe/Lisbon');

    // Another window saves meanwhile; this window's change is refused, then kept on top.
    await client.post('/api/account/profile', { revision: profile.revision, source: 'another window', notes: 'Written in another window.' });
    await page.getByLabel('Location').fill('Porto');
    await page.getByRole('button', { name: 'Save profile' }).click();
    await page.getByRole('alert').filter({ hasText: 'Your profile changed. Reload before saving.' }).waitFor();
    assert.equal(await page.getByLabel('Location').inputValue(), 'Porto');
    await page.getByRole('button', { name: 'Load the current profile and keep my changes' }).click();
    await page.waitForFunction(() => document.querySelector('textarea[name="notes"]')?.value === 'Written in another window.');
    assert.equal(await page.getByLabel('Location').inputValue(), 'Porto');
    await page.getByRole('button', { name: 'Save profile' }).click();
    for (let i = 0; i < 100 && (await client.get('/api/account/profile')).details.location !== 'Porto'; i++) await page.waitForTimeout(100);
    profile = await client.get('/api/account/profile');
    assert.equal(profile.details.location, 'Porto');
    assert.equal(profile.notes, 'Written in another window.');

    await page.getByRole('switch', { name: 'Let the chat agent read my profile' }).check();
    await page.getByText('The chat agent may now read your profile.').waitFor();
    assert.equal((await client.get('/api/account/profile')).details.use_in_chat, true);
    await screenshot(page, 'profile');
  });

  test('the import, backup and profile panels have no serious or critical accessibility violations', async () => {
    for (const [view, ready] of [['import', '#import-title'], ['backup', '#restore-title'], ['profile', '#profile-title']]) {
      await page.goto(`${server.origin}/#/${view}`);
      await page.locator(ready).waitFor();
      assert.deepEqual(await seriousViolations(page), [], view);
    }
    assert.deepEqual(browser.errors, []);
  });

  for (const scheme of ['light', 'dark']) {
    test(`the panels render in ${scheme} mode`, async () => {
      const other = await openBrowser(`files-${scheme}`, { colorScheme: scheme });
      try {
        const shot = await other.context.newPage();
        await signInByForm(shot, server.origin);
        await shot.getByRole('navigation', { name: 'Main' }).waitFor();
        await shot.goto(`${server.origin}/#/import`);
        await shot.getByLabel('Folder, file or manifest (absolute path)').fill(notes);
        await shot.getByRole('button', { name: 'Preview' }).click();
        await shot.locator('table.import-plan').waitFor();
        await screenshot(shot, `${scheme}-import`);
        await shot.goto(`${server.origin}/#/backup`);
        await shot.locator('#restore-title').waitFor();
        await screenshot(shot, `${scheme}-backups`);
        await shot.goto(`${server.origin}/#/profile`);
        await shot.locator('#profile-title').waitFor();
        await screenshot(shot, `${scheme}-profile`);
        assert.deepEqual(other.errors, []);
      } finally {
        await other.close();
      }
    });
  }

  // Last: it signs every browser out.
  test('a password change signs every browser out', async () => {
    await page.goto(`${server.origin}/#/profile`);
    await page.getByLabel('Current password').fill('not the password');
    await page.getByLabel('New password (at least eight characters)').fill('a new password 2');
    await page.getByLabel('New password again').fill('a new password 2');
    await page.getByRole('button', { name: 'Change password' }).click();
    await page.getByRole('alert').filter({ hasText: 'Incorrect current password' }).waitFor();
    await page.getByLabel('Current password').fill(PASSWORD);
    await page.getByRole('button', { name: 'Change password' }).click();
    await page.getByText('Password changed. Every browser is signed out, and the credential vault is locked.').waitFor();
    const status = await fetch(`${server.origin}/api/auth/status`, { headers: { Cookie: client.cookie } }).then((r) => r.json());
    assert.equal(status.authenticated, false);
    // A background request refused now (the review count, asked again when the window gets the
    // focus) leaves the message where it is.
    const refused = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/proposals' && r.status() === 401);
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await refused;
    await page.getByRole('link', { name: 'Sign in again' }).click();
    await page.fill('#username', OWNER);
    await page.fill('#password', 'a new password 2');
    await page.click('button[type=submit]');
    await page.getByRole('navigation', { name: 'Main' }).waitFor();
    assert.ok(existsSync(path.join(server.vault, '.auth', 'owner.json')));
  });
});
