// The graph: the drawn graph has the vault's records, links and relations, the layout settles by
// itself, a record found by name opens with a click on the canvas, the local graph holds the
// records near one record with that record in the middle, and unresolved links are listed. A large
// graph (served in place of the vault's) is laid out coarse first and still ends with every record
// in a place of its own, linked records near each other.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { openBrowser, screenshot, signInByForm, signedInClient, startServer } from './support.mjs';

const CHAIN = 20;

describe('graph', () => {
  let server;
  let client;
  let browser;
  let page;
  const ids = [];

  before(async () => {
    server = await startServer('graph');
    client = await signedInClient(server.origin);
    // A chain of twenty records, each linking to the next by title, and ten loose records.
    for (let i = CHAIN; i >= 1; i--) {
      const next = i < CHAIN ? `\n\nNext: [[Chain link ${i + 1}]]` : '\n\nThe end of the chain; see [[Nowhere to be found]].';
      const record = await client.ingest({ title: `Chain link ${i}`, body: `Link ${i} of the chain.${next}`, kind: i % 2 ? 'idea' : 'topic' });
      ids[i] = record.id;
    }
    for (let i = 1; i <= 10; i++) await client.ingest({ title: `Loose note ${i}`, body: 'Not linked to anything.' });
    // Two explicit relations.
    let first = await client.get(`/api/record/${ids[1]}`);
    first = await client.tool('relate', { identifier: ids[1], revision: first.revision, target_id: ids[10], relation_type: 'depends_on' });
    await client.tool('relate', { identifier: ids[1], revision: first.revision, target_id: ids[20], relation_type: 'related_to' });
    browser = await openBrowser('graph');
    page = await browser.context.newPage();
    await signInByForm(page, server.origin);
    await page.getByRole('navigation', { name: 'Main' }).waitFor();
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  test('the whole graph draws every record, link and relation and settles', async () => {
    await page.goto(`${server.origin}/#/graph`);
    const count = page.locator('.graph-view p.count');
    // Thirty records and the owner's profile record.
    await count.filter({ hasText: '31 records' }).waitFor();
    assert.equal(await count.textContent(), '31 records · 19 links · 2 relations');
    assert.equal(await count.getAttribute('data-node-count'), '31');
    assert.equal(await count.getAttribute('data-edge-count'), '21');
    await page.locator('.graph-canvas[data-layout="settled"]').waitFor({ timeout: 20000 });
    assert.ok(await page.locator('.graph-canvas canvas').count() > 0);

    await page.getByText(/Unresolved links \(1\)/).click();
    await page.locator('.unresolved li', { hasText: 'Nowhere to be found' }).waitFor();
  });

  test('a record found by name is focused and opens with a click on it', async () => {
    await page.goto(`${server.origin}/#/graph`);
    await page.locator('.graph-canvas[data-layout="settled"]').waitFor({ timeout: 20000 });
    await page.fill('#graph-search', 'Chain link 7');
    await page.getByRole('option', { name: 'Chain link 7' }).waitFor();
    await page.keyboard.press('Enter');
    await page.locator('.focus-note', { hasText: 'Chain link 7' }).waitFor();
    // The camera moves the focused record to the middle of the canvas; the canvas says when it is there.
    await page.locator('.graph-canvas[data-camera="still"]').waitFor();
    await screenshot(page, 'light-graph-focused');
    const box = await page.locator('.graph-canvas').boundingBox();
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    await page.locator('h1#record-title', { hasText: 'Chain link 7' }).waitFor();
    assert.ok(page.url().endsWith(`#/record/${ids[7]}`), page.url());
  });

  test('the local graph of a record holds the records up to the chosen depth', async () => {
    await page.goto(`${server.origin}/#/graph/${ids[5]}?depth=2`);
    const count = page.locator('.graph-view p.count');
    // Links 3 to 7 of the chain.
    await count.filter({ hasText: '5 records' }).waitFor();
    assert.equal(await count.textContent(), '5 records · 4 links · 0 relations');
    await page.getByLabel('Depth').selectOption('3');
    // Links 2 to 8, and link 1 reaches link 10 only through its relation, four steps away.
    await count.filter({ hasText: '7 records' }).waitFor();
    await page.goto(`${server.origin}/#/graph/${ids[1]}?depth=1`);
    await count.filter({ hasText: '4 records' }).waitFor();
    assert.equal(await count.textContent(), '4 records · 1 link · 2 relations');
    // The record the local graph is about stays in the middle once the layout has settled.
    await page.locator('.graph-canvas[data-layout="settled"][data-camera="still"]').waitFor({ timeout: 20000 });
    const box = await page.locator('.graph-canvas').boundingBox();
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    await page.locator('h1#record-title', { hasText: 'Chain link 1' }).waitFor();
    assert.ok(page.url().endsWith(`#/record/${ids[1]}`), page.url());
  });

  test('a large graph is laid out in levels and ends with linked records near each other', async () => {
    // Sixteen groups of 200 records, each record linked to three others of its group and, now and
    // then, to one of another group: a shape whose groups the layout should bring together.
    const COUNT = 3200;
    let seed = 11;
    const random = () => ((seed = (seed * 1103515245 + 12345) >>> 0) / 4294967296);
    const records = Array.from({ length: COUNT }, (_, i) => ({ id: `entry-large-${i}`, title: `Large ${i}`, kind: i % 2 ? 'idea' : 'topic' }));
    const edges = [];
    for (let i = 0; i < COUNT; i++) {
      const base = i - (i % 200);
      for (let k = 0; k < 3; k++) {
        const j = base + Math.floor(random() * 200);
        if (j !== i) edges.push({ source: records[i].id, target: records[j].id });
      }
      if (random() < 0.05) edges.push({ source: records[i].id, target: records[Math.floor(random() * COUNT)].id });
    }
    const snapshot = JSON.stringify({ records, edges, unresolved: [], version: 'large-1', vault_id: 'large-graph-test' });
    const large = await browser.context.newPage();
    try {
      await large.route('**/api/vault*', (route) => route.fulfill({ status: 200, contentType: 'application/json', body: snapshot }));
      await large.goto(`${server.origin}/#/graph`);
      await large.locator('.graph-view p.count', { hasText: '3,200 records' }).waitFor();
      await large.locator('.graph-canvas[data-layout="settled"]').waitFor({ timeout: 30000 });
      await screenshot(large, 'light-graph-large');
      // The worker keeps the settled places in the browser's storage; read them from there.
      const places = await large.evaluate(() => new Promise((resolve, reject) => {
        const request = indexedDB.open('tessalin-graph', 1);
        request.onerror = () => reject(new Error('no layout storage'));
        request.onsuccess = () => {
          const get = request.result.transaction('layouts', 'readonly').objectStore('layouts').get('large-graph-test');
          get.onsuccess = () => resolve(get.result ? { ids: get.result.ids, positions: Array.from(get.result.positions) } : null);
          get.onerror = () => reject(new Error('no saved layout'));
        };
      }));
      assert.ok(places, 'the settled layout is kept');
      assert.equal(places.ids.length, COUNT);
      const at = new Map(places.ids.map((id, i) => [id, [places.positions[i * 2], places.positions[i * 2 + 1]]]));
      assert.ok(places.positions.every(Number.isFinite));
      // No group of the coarse levels is left in one spot.
      assert.equal(new Set(places.ids.map((id) => at.get(id).join(' '))).size, COUNT);
      const distance = (a, b) => Math.hypot(at.get(a)[0] - at.get(b)[0], at.get(a)[1] - at.get(b)[1]);
      const linked = edges.reduce((sum, e) => sum + distance(e.source, e.target), 0) / edges.length;
      let apart = 0;
      for (let k = 0; k < 2000; k++) apart += distance(records[Math.floor(random() * COUNT)].id, records[Math.floor(random() * COUNT)].id);
      apart /= 2000;
      assert.ok(linked < apart / 3, `linked records ${linked.toFixed(1)} apart on average, any two ${apart.toFixed(1)}`);
    } finally {
      await large.close();
    }
  });
});
