// The review queue and the history: a proposal shown as a diff and approved, a badge that counts
// what waits, and an older version restored after confirmation.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { openBrowser, signInByForm, signedInClient, startServer } from './support.mjs';

describe('review and history', () => {
  let server;
  let client;
  let browser;
  let page;

  before(async () => {
    server = await startServer('review');
    client = await signedInClient(server.origin);
    browser = await openBrowser('review');
    page = await browser.context.newPage();
    await signInByForm(page, server.origin);
    await page.getByRole('navigation', { name: 'Main' }).waitFor();
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  test('a proposal is shown against the current text and approved', async () => {
    const target = await client.ingest({ title: 'Launch checklist', body: 'Check the fuel.\nCheck the weather.' });
    const proposal = await client.tool('propose_update', {
      target_id: target.id, body: 'Check the fuel.\nCheck the weather.\nCheck the radio.', reason: 'The radio was forgotten', source: 'agent run 7', actor: 'agent:planner',
    });
    await page.goto(`${server.origin}/#/records`);
    await page.locator('nav .badge', { hasText: '1' }).waitFor();
    await page.getByRole('link', { name: /Review/ }).click();
    const card = page.locator('article.proposal');
    await card.waitFor();
    assert.equal(await card.locator('dd').first().textContent(), 'The radio was forgotten');
    assert.deepEqual(await card.locator('.diff-line.add .text').allTextContents(), ['Check the radio.']);
    await card.getByRole('button', { name: 'Approve' }).click();
    await page.getByText('No proposals are waiting.').waitFor();
    assert.equal(await page.locator('nav .badge').count(), 0);
    const stored = await client.get(`/api/record/${target.id}`);
    assert.equal(stored.body, 'Check the fuel.\nCheck the weather.\nCheck the radio.');
    assert.equal(stored.applied_proposal, proposal.id);
    const proposals = await client.get('/api/proposals');
    assert.equal(proposals.records.find((p) => p.id === proposal.id).status, 'approved');
  });

  test('two versions are compared and the oldest is restored after confirmation', async () => {
    const first = await client.ingest({ title: 'Field notes', body: 'First draft of the notes.' });
    const second = await client.put(`/api/record/${first.id}`, { revision: first.revision, title: 'Field notes', body: 'Second draft of the notes.' });
    await client.put(`/api/record/${first.id}`, { revision: second.revision, title: 'Field notes, final', body: 'Final notes.' });

    await page.goto(`${server.origin}/#/record/${first.id}/history`);
    const rows = page.locator('table.history-table tbody tr');
    await rows.nth(2).waitFor();
    assert.equal(await rows.count(), 3);
    // Compare the oldest with the middle version.
    await rows.nth(2).getByRole('radio', { name: /Compare from/ }).check();
    await rows.nth(1).getByRole('radio', { name: /Compare to/ }).check();
    await page.locator('.diff-line.add', { hasText: 'Second draft of the notes.' }).waitFor();
    assert.ok((await page.locator('.diff-line.del .text').allTextContents()).some((t) => t.includes('First draft of the notes.')));

    await rows.nth(2).getByRole('button', { name: 'Restore…' }).click();
    const dialog = page.getByRole('dialog', { name: 'Restore this version?' });
    await dialog.waitFor();
    await dialog.getByRole('button', { name: 'Restore version' }).click();
    await rows.nth(3).waitFor();
    assert.equal(await rows.count(), 4);
    const stored = await client.get(`/api/record/${first.id}`);
    assert.equal(stored.title, 'Field notes');
    assert.equal(stored.body, 'First draft of the notes.');
    assert.equal(stored.restored_from, first.revision);
  });
});
