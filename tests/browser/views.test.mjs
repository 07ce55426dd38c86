// The main views in light and dark mode and a Persian record, photographed for a person to look
// at (saved in the build folder, not checked against pictures); the accessibility check of the
// sign-in page and the graph; the connection guide with its quoted absolute paths.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { openBrowser, screenshot, seriousViolations, signInByForm, signedInClient, startServer } from './support.mjs';

const PERSIAN_BODY = [
  '## یادداشت‌های جلسه',
  '',
  'این یادداشت درباره‌ی **حافظه‌ی مشترک** عامل‌هاست. پیوند به [[برنامه‌ی انتشار]] و به [[Release plan]].',
  '',
  '- نکته‌ی اول: داده‌ها در خزانه می‌مانند.',
  '- نکته‌ی دوم: هر تغییر نسخه دارد.',
  '',
  'A mixed line: Tessalin نگه می‌دارد everything.',
].join('\n');

describe('views', () => {
  let server;
  let client;
  const ids = {};

  before(async () => {
    server = await startServer('views');
    client = await signedInClient(server.origin);
    const plan = await client.ingest({ title: 'Release plan', body: 'Ship the **first** version.\n\n- Freeze features\n- Write the notes\n\nDepends on [[Test matrix]].', kind: 'project', tags: ['release', 'q3'] });
    ids.plan = plan.id;
    const matrix = await client.ingest({ title: 'Test matrix', body: 'Browsers and systems to cover.', kind: 'document', tags: ['testing'] });
    ids.persian = (await client.ingest({ title: 'برنامه‌ی انتشار', body: PERSIAN_BODY, kind: 'decision', tags: ['انتشار', 'جلسه'], source: 'جلسه‌ی تیم' })).id;
    for (let i = 1; i <= 12; i++) {
      await client.ingest({ title: `Meeting note ${i}`, body: `Discussed item ${i}. See [[Release plan]]${i % 3 ? '' : ' and [[Test matrix]]'}.`, kind: i % 2 ? 'event' : 'finding' });
    }
    const fresh = await client.get(`/api/record/${plan.id}`);
    await client.tool('relate', { identifier: plan.id, revision: fresh.revision, target_id: matrix.id, relation_type: 'depends_on' });
    await client.tool('propose_update', { target_id: matrix.id, body: 'Browsers and systems to cover.\nAdd the Persian layout.', reason: 'Right-to-left pages need checking', source: 'agent review' });
  });
  after(async () => {
    await server?.stop();
  });

  for (const scheme of ['light', 'dark']) {
    test(`the main views render in ${scheme} mode`, async () => {
      const browser = await openBrowser(`views-${scheme}`, { colorScheme: scheme });
      try {
        const page = await browser.context.newPage();
        await page.goto(`${server.origin}/`);
        await page.locator('#login-form').waitFor();
        await screenshot(page, `${scheme}-sign-in`);
        await signInByForm(page, server.origin);
        await page.locator('ol.results').waitFor();
        await screenshot(page, `${scheme}-records`);
        await page.goto(`${server.origin}/#/record/${ids.plan}`);
        await page.locator('.markdown').waitFor();
        await page.locator('.relations a').first().waitFor();
        await screenshot(page, `${scheme}-record`);
        await page.goto(`${server.origin}/#/record/${ids.persian}`);
        // The record view changes in place, so the Persian paragraph itself is waited for, not the
        // previous record's text that is still on the page for a moment.
        const persian = page.locator('.markdown p', { hasText: 'حافظه‌ی مشترک' });
        await persian.waitFor();
        // The Persian paragraphs run right to left on their own.
        const direction = await persian.evaluate((p) => getComputedStyle(p).direction);
        assert.equal(direction, 'rtl');
        await screenshot(page, `${scheme}-persian-record`);
        await page.goto(`${server.origin}/#/record/${ids.persian}/edit`);
        await page.locator('#edit-body').waitFor();
        await screenshot(page, `${scheme}-persian-edit`);
        await page.goto(`${server.origin}/#/review`);
        await page.locator('article.proposal .diff').waitFor();
        await screenshot(page, `${scheme}-review`);
        await page.goto(`${server.origin}/#/graph`);
        await page.locator('.graph-canvas[data-layout="settled"]').waitFor({ timeout: 20000 });
        await screenshot(page, `${scheme}-graph`);
        await page.goto(`${server.origin}/#/health`);
        await page.locator('.health-status').waitFor();
        await screenshot(page, `${scheme}-health`);
        await page.goto(`${server.origin}/connect`);
        await page.locator('#snippet-json').waitFor();
        await screenshot(page, `${scheme}-connect`);
        assert.deepEqual(browser.errors, []);
      } finally {
        await browser.close();
      }
    });
  }

  test('the sign-in page and the graph have no serious or critical accessibility violations', async () => {
    const browser = await openBrowser('axe');
    try {
      const page = await browser.context.newPage();
      await page.goto(`${server.origin}/`);
      await page.locator('#login-form').waitFor();
      assert.deepEqual(await seriousViolations(page), []);
      await signInByForm(page, server.origin);
      await page.getByRole('navigation', { name: 'Main' }).waitFor();
      await page.goto(`${server.origin}/#/graph`);
      await page.locator('.graph-canvas[data-layout="settled"]').waitFor({ timeout: 20000 });
      assert.deepEqual(await seriousViolations(page), []);
      await page.goto(`${server.origin}/#/records`);
      await page.locator('ol.results').waitFor();
      assert.deepEqual(await seriousViolations(page), []);
    } finally {
      await browser.close();
    }
  });
});

describe('connection guide', () => {
  test('shows the vault path absolute and quoted, with copy buttons', async () => {
    // A space in the vault's folder name makes the shell snippets quote it.
    const server = await startServer('guide vault');
    const browser = await openBrowser('guide');
    try {
      const page = await browser.context.newPage();
      await page.goto(`${server.origin}/connect`);
      const codex = await page.textContent('#snippet-codex');
      assert.ok(codex.includes(`'${server.vault}'`), codex);
      assert.match(codex, /^codex mcp add tessalin -- /);
      const json = JSON.parse(await page.textContent('#snippet-json'));
      const entry = json.mcpServers.tessalin;
      assert.deepEqual(entry.args.slice(-3), ['--vault', server.vault, 'serve']);
      assert.ok(entry.command.startsWith('/'), entry.command);
      assert.match(entry.args[0], /^\/.*scripts\/mcp_server$/);
      const vscode = JSON.parse(await page.textContent('#snippet-vscode'));
      assert.equal(vscode.servers.tessalin.type, 'stdio');
      assert.equal(await page.textContent('#snippet-prompt'), 'Search TSL and name one existing project with its source. Do not create or change anything.');
      assert.ok(['ready', 'missing'].includes(await page.getAttribute('#status', 'data-state')));
      assert.equal(await page.locator('button.copy').count(), 6);
      await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.origin });
      await page.locator('button[data-copy="snippet-json"]').click();
      await page.locator('button[data-copy="snippet-json"]', { hasText: 'Copied' }).waitFor();
      assert.deepEqual(JSON.parse(await page.evaluate(() => navigator.clipboard.readText())), json);
    } finally {
      await browser.close();
      await server.stop();
    }
  });
});
