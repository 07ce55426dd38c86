// The web interface in remote mode: a live `tessalin server` with one user and a `tessalin client`
// host in front of it, the browser signed in on the host. Everything the local interface does goes
// through the host to the server: an edit while another client changes the record on the server
// (the conflict is shown and the draft is kept, also across a reload), an agent's proposal made
// over MCP on the server and approved here, history and the restore of a revision, the graph, a
// local folder imported by its path (the host uploads it), a backup exported to a local path (the
// file appears on this machine; the same path again is refused), an attachment added from a local
// path. The host's cookie handle against a page served from another loopback port. axe-core on
// every view, screenshots in light and dark and of a right-to-left record.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { createServer } from 'node:http';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  OWNER, PASSWORD, freshFolder, openBrowser, screenshot, seriousViolations, startCentral, startDesktopClient,
} from './support.mjs';

let central;
let host;
let session; // a second client: the user's own session straight on the server
let agentToken; // an MCP token of the same user, as an agent on another machine holds it
let browser;
let page;

async function signInOnServer(origin) {
  const answer = await fetch(`${origin}/api/auth/login`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Origin: origin },
    body: JSON.stringify({ username: OWNER, password: PASSWORD }),
  });
  assert.equal(answer.status, 200, await answer.text());
  const cookie = answer.headers.get('set-cookie').split(';')[0];
  async function call(method, route, body) {
    const reply = await fetch(`${origin}${route}`, {
      method,
      headers: { Cookie: cookie, Origin: origin, ...(body === undefined ? {} : { 'Content-Type': 'application/json' }) },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await reply.text();
    if (!reply.ok) throw new Error(`${method} ${route}: ${reply.status} ${text}`);
    return text ? JSON.parse(text) : null;
  }
  return {
    cookie,
    get: (route) => call('GET', route),
    post: (route, body) => call('POST', route, body),
    put: (route, body) => call('PUT', route, body),
    ingest: (fields) => call('POST', '/api/records', { source: 'second client', ...fields }),
  };
}

// One tool call over MCP on the server, as an agent sends it.
async function mcp(name, args) {
  const answer = await fetch(`${central.origin}/mcp`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${agentToken}`, 'Content-Type': 'application/json' },
    body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'tools/call', params: { name, arguments: args } }),
  });
  assert.equal(answer.status, 200);
  const { result } = await answer.json();
  assert.ok(!result.isError, JSON.stringify(result));
  return result.structuredContent;
}

async function signInOnHost(context) {
  // The host's password form, as its login page posts it.
  const answer = await context.request.post(`${host.origin}/auth/login`, {
    headers: { Origin: host.origin, 'Content-Type': 'application/x-www-form-urlencoded' },
    data: `username=${OWNER}&password=${encodeURIComponent(PASSWORD)}`,
    maxRedirects: 0,
  });
  assert.equal(answer.status(), 303);
}

// A screenshot of the view itself: the short messages of earlier steps gone first (they last four
// seconds), the part that matters scrolled into view.
async function viewShot(name, target = page, focus = null) {
  await target.waitForFunction(() => !document.querySelector('.toast'), null, { timeout: 10000 });
  if (focus) await focus.scrollIntoViewIfNeeded();
  await screenshot(target, name);
}

async function noSeriousViolations(where) {
  assert.deepEqual(await seriousViolations(page), [], where);
}

before(async () => {
  central = await startCentral('remote-central');
  host = await startDesktopClient(central.origin);
  session = await signInOnServer(central.origin);
  agentToken = (await session.post('/api/auth/tokens', { label: 'Planner agent', readonly: false })).token;
  assert.match(agentToken, /\S{20,}/);
  browser = await openBrowser('remote-mode');
  await signInOnHost(browser.context);
  page = await browser.context.newPage();
  await page.goto(`${host.origin}/`);
  await page.waitForSelector('body[data-storage-mode="remote"]');
  await page.getByRole('navigation', { name: 'Main' }).waitFor();
});

after(async () => {
  await browser?.close();
  await host?.stop();
  await central?.stop();
});

describe('remote mode', () => {
  test('an edit meets a change made on the server by another client: the conflict is shown and the draft survives a reload', async () => {
    const record = await session.ingest({ title: 'Harbour log', body: 'Tide at six.\nWind from the west.\nNo ships today.' });
    await page.goto(`${host.origin}/#/record/${record.id}/edit`);
    await page.locator(`article.record-view[data-record="${record.id}"] #edit-body`).waitFor();
    const draft = 'Tide at six.\nWind from the west.\nNo ships today.\n\nA fishing boat came in at noon.';
    await page.fill('#edit-body', draft);
    // Meanwhile the other client changes the first line on the server.
    await session.put(`/api/record/${record.id}`, { revision: record.revision, title: 'Harbour log', body: 'Tide at half past six.\nWind from the west.\nNo ships today.' });
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    const conflict = page.locator('section.conflict');
    await conflict.waitFor();
    assert.match(await conflict.locator('h2').textContent(), /Your draft has been kept\./);
    assert.equal(await page.inputValue('#edit-body'), draft);
    assert.ok((await conflict.locator('.diff-line.add .text').allTextContents()).some((t) => t.includes('Tide at half past six.')));
    // Remote mode names the place the other version lives.
    assert.equal(await conflict.locator('h3').first().textContent(), 'What changed on the server');
    await noSeriousViolations('editor with a conflict');
    await viewShot('remote-conflict', page, conflict);

    // The draft is kept in this browser: a reload offers it again, merged onto the server's text.
    await page.reload();
    await page.locator('#edit-body').waitFor();
    await page.getByRole('button', { name: 'Resume the draft' }).click();
    const resumed = await page.inputValue('#edit-body');
    assert.equal(resumed, 'Tide at half past six.\nWind from the west.\nNo ships today.\n\nA fishing boat came in at noon.');
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    await page.waitForFunction(() => !location.hash.endsWith('/edit'));
    const stored = await session.get(`/api/record/${record.id}`);
    assert.equal(stored.body, resumed);
  });

  test('a proposal an agent made over MCP on the server is reviewed here and approved', async () => {
    const target = await session.ingest({ title: 'Launch checklist', body: 'Check the fuel.\nCheck the weather.' });
    const proposal = await mcp('propose_update', {
      target_id: target.id, body: 'Check the fuel.\nCheck the weather.\nCheck the radio.', reason: 'The radio was forgotten', source: 'agent run 7', actor: 'agent:planner',
    });
    await page.goto(`${host.origin}/#/records`);
    await page.locator('nav .badge', { hasText: '1' }).waitFor();
    await page.getByRole('link', { name: /Review/ }).click();
    const card = page.locator('article.proposal');
    await card.locator('.diff-line.add').first().waitFor();
    assert.equal(await card.locator('dd').first().textContent(), 'The radio was forgotten');
    assert.deepEqual(await card.locator('.diff-line.add .text').allTextContents(), ['Check the radio.']);
    await noSeriousViolations('review');
    await card.getByRole('button', { name: 'Approve' }).click();
    await page.getByText('No proposals are waiting.').waitFor();
    const stored = await session.get(`/api/record/${target.id}`);
    assert.equal(stored.body, 'Check the fuel.\nCheck the weather.\nCheck the radio.');
    assert.equal(stored.applied_proposal, proposal.id);
  });

  test('the history compares revisions and restores the oldest', async () => {
    const first = await session.ingest({ title: 'Field notes', body: 'First draft of the notes.' });
    const second = await session.put(`/api/record/${first.id}`, { revision: first.revision, title: 'Field notes', body: 'Second draft of the notes.' });
    await session.put(`/api/record/${first.id}`, { revision: second.revision, title: 'Field notes, final', body: 'Final notes.' });
    await page.goto(`${host.origin}/#/record/${first.id}/history`);
    const rows = page.locator('table.history-table tbody tr');
    await rows.nth(2).waitFor();
    assert.equal(await rows.count(), 3);
    await rows.nth(2).getByRole('radio', { name: /Compare from/ }).check();
    await rows.nth(1).getByRole('radio', { name: /Compare to/ }).check();
    await page.locator('.diff-line.add', { hasText: 'Second draft of the notes.' }).waitFor();
    await noSeriousViolations('history');
    await rows.nth(2).getByRole('button', { name: 'Restore…' }).click();
    const dialog = page.getByRole('dialog', { name: 'Restore this version?' });
    await dialog.getByRole('button', { name: 'Restore version' }).click();
    await rows.nth(3).waitFor();
    const stored = await session.get(`/api/record/${first.id}`);
    assert.equal(stored.title, 'Field notes');
    assert.equal(stored.body, 'First draft of the notes.');
    assert.equal(stored.restored_from, first.revision);
  });

  test('the graph draws the server\'s records and links', async () => {
    const end = await session.ingest({ title: 'Graph end', body: 'The last of three.' });
    await session.ingest({ title: 'Graph middle', body: 'Next: [[Graph end]].' });
    await session.ingest({ title: 'Graph start', body: 'Next: [[Graph middle]]; also [[Nowhere in particular]].' });
    const snapshot = await session.get('/api/vault');
    const links = snapshot.edges.filter((e) => e.target === end.id);
    assert.equal(links.length, 1);
    await page.goto(`${host.origin}/#/graph`);
    const count = page.locator('.graph-view p.count');
    await count.filter({ hasText: 'records' }).waitFor();
    assert.equal(await count.getAttribute('data-node-count'), String(snapshot.records.length));
    assert.equal(await count.getAttribute('data-edge-count'), String(snapshot.edges.length));
    await page.locator('.graph-canvas[data-layout="settled"]').waitFor({ timeout: 20000 });
    assert.ok(await page.locator('.graph-canvas canvas').count() > 0);
    await page.getByText(/Unresolved links \(1\)/).click();
    await page.locator('.unresolved li', { hasText: 'Nowhere in particular' }).waitFor();
    await noSeriousViolations('graph');
    await viewShot('remote-graph');
  });

  test('a local folder typed into the import form is uploaded by the host and becomes records', async () => {
    const folder = freshFolder('local-notes');
    mkdirSync(path.join(folder, 'trips'));
    writeFileSync(path.join(folder, 'lighthouse.md'), '# Lighthouse visit\n\nThe lamp turns every ten seconds.\n');
    writeFileSync(path.join(folder, 'trips', 'ferry.md'), '# Ferry timetable\n\nFirst ferry at seven.\n');
    writeFileSync(path.join(folder, 'trips', 'ایستگاه.md'), '# ایستگاه قطار\n\nقطار ساعت هشت می‌رسد.\n');
    await page.goto(`${host.origin}/#/import`);
    await page.getByLabel(/Folder, file or manifest/).fill(folder);
    await page.getByRole('button', { name: 'Preview' }).click();
    const plan = page.locator('table.import-plan tbody tr');
    await plan.nth(2).waitFor();
    assert.equal(await plan.count(), 3);
    assert.deepEqual((await page.locator('table.import-plan tbody tr td:first-child code').allTextContents()).sort(),
      ['lighthouse.md', 'trips/ferry.md', 'trips/ایستگاه.md']);
    await noSeriousViolations('import preview');
    await page.getByRole('button', { name: /Apply the import \(3 items\)/ }).click();
    await page.locator('table.import-results tbody tr').nth(2).waitFor();
    assert.deepEqual(await page.locator('table.import-results .chip').allTextContents(), ['created', 'created', 'created']);
    await viewShot('remote-import');
    const found = await session.get(`/api/records?q=${encodeURIComponent('ferry')}`);
    assert.ok(found.records.some((r) => r.title === 'Ferry timetable'), JSON.stringify(found.records.map((r) => r.title)));
    const rtl = await session.get(`/api/records?q=${encodeURIComponent('ایستگاه')}`);
    assert.ok(rtl.records.some((r) => r.title === 'ایستگاه قطار'));
  });

  test('a backup exported to a local path lands on this machine; the same path again is refused', async () => {
    const target = path.join(freshFolder('desktop-backups'), 'team-vault.zip');
    await page.goto(`${host.origin}/#/backup`);
    const field = page.getByLabel(/New ZIP file/);
    await field.fill(target);
    await page.getByRole('button', { name: 'Make backup' }).click();
    const done = page.locator('.result-box');
    await done.waitFor({ timeout: 60000 });
    assert.match(await done.locator('.ok-line').textContent(), /^Backup written: [\d,]+ files, /);
    assert.equal(await done.locator('dd code').first().textContent(), target);
    assert.ok(existsSync(target));
    const bytes = readFileSync(target);
    assert.equal(bytes.subarray(0, 2).toString('latin1'), 'PK');
    // The file here is the server's backup, byte for byte.
    assert.equal(createHash('sha256').update(bytes).digest('hex'), await done.locator('dd code').nth(1).textContent());
    await noSeriousViolations('backups');
    await viewShot('remote-backup');

    await page.getByRole('button', { name: 'Make backup' }).click();
    await page.locator('.panel .error', { hasText: 'Backup destination already exists' }).waitFor();
    assert.deepEqual(readFileSync(target), bytes);

    // The same file restored: the host uploads it, the server checks it and restores a copy of its own.
    await page.getByLabel('Backup ZIP file on this computer (absolute path)').fill(target);
    await page.getByLabel('Name of the restored copy').fill('restored-team-vault');
    await page.getByRole('button', { name: 'Verify and restore' }).click();
    const restored = page.locator('#restore .result-box');
    await restored.waitFor({ timeout: 60000 });
    assert.match(await restored.locator('.ok-line').textContent(), /^Verified: every file matched the manifest\. [\d,]+ files restored\.$/);
    assert.match(await restored.textContent(), /The copy stays on the server beside your vault, which is unchanged\./);
    assert.equal(await restored.locator('dd code').textContent(), 'restored-team-vault');
    await viewShot('remote-restore', page, restored);
  });

  test('an attachment is added from a local path and downloads through the host', async () => {
    const record = await session.ingest({ title: 'Survey photos', body: 'Pictures of the pier.' });
    const file = path.join(freshFolder('desktop-files'), 'pier-survey.pdf');
    const content = Buffer.from('%PDF-1.4\n% a small stand-in for a survey report\n%%EOF\n');
    writeFileSync(file, content);
    await page.goto(`${host.origin}/#/attachments/${record.id}`);
    await page.getByText('No files are attached to this record.').waitFor();
    await page.getByLabel(/a file on this computer/).fill(file);
    await page.getByLabel('Where it comes from').fill('site survey');
    await noSeriousViolations('attachments');
    await page.getByRole('button', { name: 'Attach file' }).click();
    const row = page.locator('table.data-table tbody tr', { hasText: 'pier-survey.pdf' });
    await row.waitFor();
    await viewShot('remote-attachment');
    const listed = await session.post('/api/tools/attachment_list', { identifier: record.id });
    const items = Array.isArray(listed) ? listed : listed.records;
    assert.equal(items.length, 1);
    assert.equal(items[0].name, 'pier-survey.pdf');
    assert.equal(items[0].source, 'site survey');
    // The download link goes through the host to the server and brings the same bytes.
    const href = await row.getByRole('link', { name: 'Download pier-survey.pdf' }).getAttribute('href');
    const downloaded = await page.evaluate(async (url) => {
      const answer = await fetch(url);
      return { status: answer.status, type: answer.headers.get('content-type'), bytes: [...new Uint8Array(await answer.arrayBuffer())] };
    }, href);
    assert.equal(downloaded.status, 200);
    assert.equal(downloaded.type, 'application/pdf');
    assert.deepEqual(Buffer.from(downloaded.bytes), content);
  });

  test('a right-to-left record and the workspace in light and dark', async () => {
    const record = await session.ingest({ title: 'یادداشت بندر', body: 'جزر و مد ساعت شش.\n\nباد از غرب می‌وزد. [[Harbour log]]' });
    await page.goto(`${host.origin}/#/record/${record.id}`);
    await page.locator('h1#record-title', { hasText: 'یادداشت بندر' }).waitFor();
    await page.getByText('جزر و مد ساعت شش.').waitFor();
    await noSeriousViolations('right-to-left record');
    await viewShot('remote-rtl-record');
    await page.goto(`${host.origin}/#/records`);
    await page.locator('a.result-title', { hasText: 'Harbour log' }).waitFor();
    await noSeriousViolations('records');
    await viewShot('remote-records-light');

    const dark = await openBrowser('remote-mode-dark', { colorScheme: 'dark' });
    try {
      await signInOnHost(dark.context);
      const darkPage = await dark.context.newPage();
      await darkPage.goto(`${host.origin}/#/record/${record.id}`);
      await darkPage.locator('h1#record-title', { hasText: 'یادداشت بندر' }).waitFor();
      assert.deepEqual(await seriousViolations(darkPage), []);
      await viewShot('remote-rtl-record-dark', darkPage);
      await darkPage.goto(`${host.origin}/#/records`);
      await darkPage.locator('a.result-title', { hasText: 'Harbour log' }).waitFor();
      assert.deepEqual(await seriousViolations(darkPage), []);
      await viewShot('remote-records-dark', darkPage);
      assert.deepEqual(dark.errors, []);
    } finally {
      await dark.close();
    }
    assert.deepEqual(browser.errors, []);
  });

  test('the host cookie reaches a page of another loopback port, which can neither use it on the host nor on the server', async () => {
    const cookie = (await browser.context.cookies(host.origin)).find((c) => /^tsl_remote_[0-9a-f]{12}$/.test(c.name));
    assert.ok(cookie, 'no host cookie');
    // Another web service on this machine: browsers send cookies for 127.0.0.1 to every port, so it
    // receives the host's cookie with every request the owner's browser makes to it.
    const received = [];
    const other = createServer((request, answer) => {
      received.push(request.headers.cookie ?? '');
      answer.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      answer.end('<!doctype html><title>Another service</title><p>Another service</p>');
    });
    await new Promise((resolve) => other.listen(0, '127.0.0.1', resolve));
    const otherOrigin = `http://127.0.0.1:${other.address().port}`;
    const answered = [];
    const listener = (response) => {
      if (response.url().startsWith(`${host.origin}/`)) answered.push({ method: response.request().method(), url: response.url(), status: response.status() });
    };
    browser.context.on('response', listener);
    const foreign = await browser.context.newPage();
    try {
      await foreign.goto(`${otherOrigin}/`);
      assert.ok(received.some((c) => c.includes(`${cookie.name}=${cookie.value}`)), 'the other port never saw the cookie');
      const tried = await foreign.evaluate(async (target) => {
        const outcome = {};
        try {
          const read = await fetch(`${target}/api/records`, { credentials: 'include' });
          outcome.read = `read ${read.status}`;
        } catch {
          outcome.read = 'blocked';
        }
        try {
          await fetch(`${target}/api/records`, { mode: 'no-cors', credentials: 'include' });
          outcome.opaque = 'sent';
        } catch {
          outcome.opaque = 'blocked';
        }
        try {
          await fetch(`${target}/api/records`, {
            method: 'POST', mode: 'no-cors', credentials: 'include', headers: { 'Content-Type': 'text/plain' },
            body: JSON.stringify({ title: 'Planted from another port', body: 'x', source: 'x' }),
          });
          outcome.write = 'sent';
        } catch {
          outcome.write = 'blocked';
        }
        return outcome;
      }, host.origin);
      // The page reads nothing, and the host refused the requests that reached it (the opaque read
      // and the write) for their foreign origin.
      assert.deepEqual(tried, { read: 'blocked', opaque: 'sent', write: 'sent' });
      for (let i = 0; i < 50 && answered.length < 2; i++) await foreign.waitForTimeout(100);
      assert.deepEqual(answered.map((a) => [a.method, new URL(a.url).pathname, a.status]).sort(), [['GET', '/api/records', 403], ['POST', '/api/records', 403]], JSON.stringify(answered));
      const planted = await session.get(`/api/records?q=${encodeURIComponent('Planted from another port')}`);
      assert.deepEqual(planted.records.filter((r) => r.title === 'Planted from another port'), []);
      // What the other service received is a handle of this host, not a token of the server.
      const asCookie = await fetch(`${central.origin}/api/records`, { headers: { Cookie: `tsl_remote_session=${cookie.value}` } });
      assert.equal(asCookie.status, 401);
      const asBearer = await fetch(`${central.origin}/api/records`, { headers: { Authorization: `Bearer ${cookie.value}` } });
      assert.equal(asBearer.status, 401);
    } finally {
      browser.context.off('response', listener);
      await foreign.close();
      await new Promise((resolve) => other.close(resolve));
    }
  });
});
