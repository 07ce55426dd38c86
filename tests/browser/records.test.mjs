// Records: search and paging through 250 records, filters, opening, editing and saving, a
// conflicting edit made on disk meanwhile, and wiki links.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { editOnDisk, openBrowser, signInByForm, signedInClient, startServer } from './support.mjs';

const COUNT = 250;

describe('records', () => {
  let server;
  let client;
  let browser;
  let page;
  const ids = [];

  before(async () => {
    server = await startServer('records');
    client = await signedInClient(server.origin);
    for (let i = 1; i <= COUNT; i++) {
      const n = String(i).padStart(3, '0');
      const record = await client.ingest({
        title: `Harbour note ${n}`,
        body: `Observation ${n} about the harbour.\n\nSee [[Harbour note ${String((i % COUNT) + 1).padStart(3, '0')}]].`,
        kind: i % 10 === 0 ? 'decision' : 'research',
        tags: i % 2 === 0 ? ['even'] : ['odd'],
      });
      ids.push(record.id);
    }
    browser = await openBrowser('records');
    page = await browser.context.newPage();
    await signInByForm(page, server.origin);
    await page.getByRole('navigation', { name: 'Main' }).waitFor();
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  test('a search pages through all 250 matches fifty at a time', async () => {
    await page.keyboard.press('/');
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'global-search');
    await page.keyboard.type('harbour');
    await page.keyboard.press('Enter');
    const results = page.locator('ol.results > li');
    await page.locator('p.count', { hasText: '250 records' }).waitFor();
    assert.equal(await results.count(), 50);
    for (let shown = 100; shown <= COUNT; shown += 50) {
      await page.getByRole('button', { name: /Show more/ }).click();
      await page.waitForFunction((n) => document.querySelectorAll('ol.results > li').length === n, shown);
    }
    assert.equal(await page.getByRole('button', { name: /Show more/ }).count(), 0);
    const titles = await page.locator('a.result-title').allTextContents();
    assert.equal(new Set(titles).size, COUNT);
  });

  test('filters by kind and tag narrow the list', async () => {
    await page.goto(`${server.origin}/#/records?kind=decision&tags=even`);
    await page.locator('p.count', { hasText: '25 records' }).waitFor();
    assert.equal(await page.locator('ol.results > li').count(), 25);
    await page.goto(`${server.origin}/#/records?kind=decision&tags=odd`);
    await page.getByText('No record matches.').waitFor();
  });

  test('a record opens, is edited and saved', async () => {
    await page.goto(`${server.origin}/#/records?q=${encodeURIComponent('"Harbour note 007"')}`);
    await page.locator('a.result-title', { hasText: 'Harbour note 007' }).click();
    await page.locator('h1#record-title', { hasText: 'Harbour note 007' }).waitFor();
    assert.equal(await page.locator('.markdown p').first().textContent(), 'Observation 007 about the harbour.');
    await page.getByRole('link', { name: 'Edit' }).click();
    await page.fill('#edit-title', 'Harbour note 007, revised');
    await page.fill('#edit-body', 'Revised observation about the harbour.');
    await page.keyboard.press('Control+s');
    await page.locator('h1#record-title', { hasText: 'Harbour note 007, revised' }).waitFor();
    const stored = await client.get(`/api/record/${ids[6]}`);
    assert.equal(stored.title, 'Harbour note 007, revised');
    assert.equal(stored.body, 'Revised observation about the harbour.');
    assert.deepEqual(stored.aliases, ['Harbour note 007']);
  });

  test('a change made on disk while editing keeps the draft, shows the change and merges', async () => {
    const id = ids[11];
    // The page showed another record's view a moment ago: wait for the editor of this one.
    await page.goto(`${server.origin}/#/record/${id}/edit`);
    await page.locator(`article.record-view[data-record="${id}"] #edit-body`).waitFor();
    assert.equal(await page.inputValue('#edit-title'), 'Harbour note 012');
    const original = await page.inputValue('#edit-body');
    assert.ok(original.startsWith('Observation 012 about the harbour.'), original);
    await page.fill('#edit-body', `${original}\n\nMy own addition.`);
    editOnDisk(server.vault, id, (text) => text.replace('Observation 012 about the harbour.', 'Observation 012 about the harbour, corrected by hand.'));
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    const conflict = page.locator('section.conflict');
    await conflict.waitFor();
    assert.equal(await conflict.locator('h2').textContent(), 'This note changed on disk. Your draft has been kept.');
    assert.equal(await page.inputValue('#edit-body'), `${original}\n\nMy own addition.`);
    assert.ok((await conflict.locator('.diff-line.add').allTextContents()).some((t) => t.includes('corrected by hand')));

    await page.getByRole('button', { name: 'Merge my changes into it' }).click();
    const merged = await page.inputValue('#edit-body');
    assert.ok(merged.includes('corrected by hand') && merged.includes('My own addition.'), merged);
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    await page.locator('h1#record-title').waitFor();
    await page.waitForFunction(() => !location.hash.endsWith('/edit'));
    const stored = await client.get(`/api/record/${id}`);
    assert.ok(stored.body.includes('corrected by hand') && stored.body.includes('My own addition.'), stored.body);
  });

  test('going from one editor straight to another record\'s never shows the first record under the second\'s address', async () => {
    const [first, second] = [ids[40], ids[41]];
    await page.goto(`${server.origin}/#/record/${first}/edit`);
    await page.waitForFunction(() => document.querySelector('#edit-title')?.value === 'Harbour note 041');
    // What the editor holds in every frame from the application's taking the new address (its
    // hashchange listener, registered before this one, has run) until the second record's editor is
    // there (at most ten seconds). Before that event the browser may draw a frame of its own.
    const frames = await page.evaluate(async (target) => {
      const seen = [];
      const taken = new Promise((resolve) => window.addEventListener('hashchange', resolve, { once: true }));
      window.location.hash = `#/record/${target}/edit`;
      await taken;
      const deadline = Date.now() + 10000;
      while (Date.now() < deadline) {
        await new Promise((resolve) => requestAnimationFrame(resolve));
        const shown = document.querySelector('#edit-title')?.value ?? null;
        seen.push({ hash: location.hash, shown });
        if (shown === 'Harbour note 042') break;
      }
      return seen;
    }, second);
    assert.equal(frames.at(-1)?.shown, 'Harbour note 042', JSON.stringify(frames));
    assert.deepEqual(frames.filter((frame) => frame.shown !== null && frame.shown !== 'Harbour note 042'), []);
    assert.ok(frames.every((frame) => frame.hash === `#/record/${second}/edit`), JSON.stringify(frames));
  });

  test('a wiki link in a body opens the record it names', async () => {
    await page.goto(`${server.origin}/#/record/${ids[20]}`);
    await page.locator('.markdown a.wikilink', { hasText: 'Harbour note 022' }).click();
    await page.locator('h1#record-title', { hasText: 'Harbour note 022' }).waitFor();
    assert.ok(page.url().endsWith(`#/record/${ids[21]}`), page.url());
  });

  test('a record is archived, listed in the archive and restored', async () => {
    await page.goto(`${server.origin}/#/record/${ids[30]}`);
    // The page held another record a moment ago; its Archive button must not be the one pressed.
    await page.locator('h1#record-title', { hasText: 'Harbour note 031' }).waitFor();
    await page.getByRole('button', { name: 'Archive' }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Archive' }).click();
    await page.locator('.chip.warn', { hasText: 'archived' }).waitFor();
    await page.goto(`${server.origin}/#/archive`);
    await page.locator('a.result-title', { hasText: 'Harbour note 031' }).waitFor();
    await page.getByRole('button', { name: 'Restore Harbour note 031' }).click();
    await page.getByText('The archive is empty.').waitFor();
    const stored = await client.get(`/api/record/${ids[30]}`);
    assert.equal(stored.title, 'Harbour note 031');
  });
});
