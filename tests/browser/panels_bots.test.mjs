// The bots panel against the scripted fake runtime (on the screen runtime's fixed ports 8642 and
// 8650, so that the screen service is reachable): capabilities, a task given and followed until it
// completes, a task stopped while it runs, a routine created, paused and deleted, the screen
// service's actions, the live screen (pictures drawn, take-over and release, what cannot be drawn
// reported, the ended state), and a runtime answer holding markup shown as text. A vault without an
// operator file shows what the operator must write.
import assert from 'node:assert/strict';
import { chmodSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { startFakeRuntime } from '../bots/fake-runtime.mjs';
import { acceptScreenUpgrades } from '../e2e/fake-screen.mjs';
import { openBrowser, screenshot, seriousViolations, signInByForm, startServer } from './support.mjs';

const KEY = 'browser-test-runtime-key-0123456789';
const MARKUP = '<img src=x onerror="window.__pwned = 1"><b>bold claim</b>';

function writePrivate(file, text) {
  writeFileSync(file, text, { mode: 0o600 });
  chmodSync(file, 0o600);
}

describe('bots panel', () => {
  let runtime;
  let server;
  let browser;
  let page;
  let operatorFile;
  let stream;

  before(async () => {
    runtime = await startFakeRuntime({ port: 8642, screenPort: 8650 });
    stream = acceptScreenUpgrades(runtime.screenServer);
    server = await startServer('bots');
    writePrivate(path.join(server.vault, 'helper.key'), `${KEY}\n`);
    operatorFile = path.join(server.vault, '.bot-runtimes.json');
    writePrivate(operatorFile, JSON.stringify([
      { id: 'helper', name: 'Research helper', url: 'http://127.0.0.1:8642', key_file: 'helper.key', routines_enabled: true, screen_enabled: true },
      { id: 'quiet', name: 'Quiet <i>bot</i>', url: 'http://127.0.0.1:8642/', key_file: 'helper.key' },
    ]));
    browser = await openBrowser('bots');
    page = await browser.context.newPage();
    await signInByForm(page, server.origin);
    await page.getByRole('navigation', { name: 'Main' }).waitFor();
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
    stream?.close();
    await runtime?.close();
  });

  test('the configured bots with their capabilities', async () => {
    await page.goto(`${server.origin}/#/bots`);
    const picker = page.getByRole('navigation', { name: 'Bots' });
    await picker.waitFor();
    assert.deepEqual(await picker.getByRole('link').allTextContents(), ['Research helper', 'Quiet <i>bot</i>']);
    const capabilities = page.locator('section[aria-labelledby="capabilities-title"]');
    await capabilities.getByText('run_submission').waitFor();
    assert.match(await capabilities.textContent(), /Fake runtime/);
    assert.deepEqual(await seriousViolations(page), []);
    // The runtime saw the key and nothing of the owner's session.
    const asked = runtime.requests.find((request) => request.path === '/v1/capabilities');
    assert.equal(asked.headers.authorization, `Bearer ${KEY}`);
    assert.equal(asked.headers.cookie, undefined);
  });

  test('a task is given and followed until it completes; the report\'s markup stays text', async () => {
    runtime.set({ steps: 2, output: MARKUP });
    await page.goto(`${server.origin}/#/bots/helper`);
    await page.getByLabel('Task for the bot').fill('Summarise this week\'s notes');
    await page.getByRole('button', { name: 'Give task' }).click();
    const detail = page.locator('.task-detail');
    await detail.locator('.task-status[data-status="completed"]').waitFor({ timeout: 15000 });
    const report = detail.locator('details');
    await report.getByText(MARKUP, { exact: true }).waitFor();
    assert.equal(await report.locator('b, img').count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    const submitted = runtime.requests.filter((request) => request.method === 'POST' && request.path === '/v1/runs');
    assert.equal(submitted.length, 1);
    assert.match(submitted[0].headers['idempotency-key'], /^tsl-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    const rows = page.locator('table.task-list tbody tr');
    await rows.first().getByText('completed').waitFor();
    assert.equal(await rows.first().locator('td').first().textContent(), 'Summarise this week\'s notes');
    await report.scrollIntoViewIfNeeded();
    await screenshot(page, 'bots-task-completed');
  });

  test('a running task is stopped', async () => {
    runtime.set({ steps: 1000, output: 'never' });
    await page.getByLabel('Task for the bot').fill('A long job');
    await page.getByRole('button', { name: 'Give task' }).click();
    const detail = page.locator('.task-detail');
    await detail.locator('.task-status[data-status="running"]').waitFor({ timeout: 15000 });
    await detail.getByRole('button', { name: 'Stop' }).click();
    await detail.locator('.task-status[data-status="cancelled"]').waitFor();
    assert.equal(await detail.getByRole('button', { name: 'Stop' }).count(), 0);
    assert.ok(runtime.requests.some((request) => request.method === 'POST' && /^\/v1\/runs\/[^/]+\/stop$/.test(request.path)));
  });

  test('a routine is created, paused and deleted', async () => {
    const routines = page.locator('section[aria-labelledby="routines-title"]');
    await routines.getByText('No routines yet.').waitFor();
    await routines.getByLabel('Name').fill('Morning <script>digest</script>');
    await routines.getByLabel('Task').fill('Sum up yesterday');
    await routines.getByLabel('Schedule (as the runtime reads it)').fill('0 7 * * *');
    await routines.getByRole('button', { name: 'Create routine' }).click();
    const item = routines.locator('li.routine');
    await item.getByText('Morning <script>digest</script>', { exact: true }).waitFor();
    await item.getByRole('button', { name: /^Pause / }).click();
    await item.getByText('paused').waitFor();
    await screenshot(page, 'bots-routine');
    await item.getByRole('button', { name: /^Delete / }).click();
    await routines.getByText('No routines yet.').waitFor();
    assert.ok(runtime.requests.some((request) => request.method === 'DELETE' && /^\/api\/jobs\/job-\d+$/.test(request.path)));
  });

  test('the screen service\'s status and actions', async () => {
    const screen = page.locator('section[aria-labelledby="screen-title"]');
    await screen.getByText('idle').waitFor();
    await screen.getByRole('button', { name: 'Start' }).click();
    await screen.getByText('(viewer ticket received)').waitFor();
    await screen.getByText('running').first().waitFor();
    // The ticket itself is not put on the page.
    const ticket = [...runtime.requests].reverse().find((request) => request.path === '/screen/start');
    assert.ok(ticket);
    assert.equal(ticket.service, 'screen');
    await page.goto(`${server.origin}/#/bots/quiet`);
    await page.locator('section[aria-labelledby="screen-title"]').getByText('This bot has no screen service', { exact: false }).waitFor();
    await page.locator('section[aria-labelledby="routines-title"]').getByText('has not enabled routines', { exact: false }).waitFor();
  });

  test('the live screen: pictures drawn, take-over and release, the end shown', async () => {
    await page.goto(`${server.origin}/#/bots/helper`);
    const screen = page.locator('section[aria-labelledby="screen-title"]');
    await screen.getByRole('button', { name: 'Watch live' }).click();
    const live = screen.getByTestId('bot-screen');
    await live.getByText(/Live · [1-9]\d* frames? shown/).waitFor({ timeout: 15000 });
    // The last picture, 320x200, is what the canvas shows.
    await page.waitForFunction(() => {
      const canvas = document.querySelector('.bot-screen-canvas');
      return canvas && canvas.width === 320 && canvas.height === 200;
    }, null, { timeout: 10000 });
    const pixel = await page.evaluate(() => {
      const canvas = document.querySelector('.bot-screen-canvas');
      const data = canvas.getContext('2d').getImageData(Math.floor(canvas.width / 2), Math.floor(canvas.height / 2), 1, 1).data;
      return { width: canvas.width, alpha: data[3] };
    });
    assert.equal(pixel.width, 320);
    assert.equal(pixel.alpha, 255);
    // The bytes that are no picture and the text message are reported, and nothing ran.
    await live.getByText('2 messages from the screen service could not be shown and were ignored; the last was a text message, not a picture.').waitFor();
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.equal(await live.locator('img').count(), 0);
    // The viewer's upgrade went to the screen service with the runtime key and the ticket.
    const upgrade = stream.requests.at(-1);
    assert.match(upgrade.url, /^\/screen\/ws\?ticket=[A-Za-z0-9_-]{43}$/);
    assert.ok(upgrade.lines.includes(`Authorization: Bearer ${KEY}`));
    assert.ok(!upgrade.lines.some((line) => /^cookie:/i.test(line) || /^sec-websocket-protocol:/i.test(line)));
    await screen.scrollIntoViewIfNeeded();
    await screenshot(page, 'bots-screen-live');

    // Taking over asks the service for control and opens the view again with its ticket.
    const before = stream.requests.length;
    await screen.getByRole('button', { name: 'Take over' }).click();
    await screen.getByText('owner').first().waitFor();
    assert.equal(runtime.state.screen.controller, 'owner');
    await live.getByText(/Live · [1-9]\d* frames? shown/).waitFor({ timeout: 15000 });
    assert.ok(stream.requests.length > before);
    await screen.getByRole('button', { name: 'Release' }).click();
    await page.waitForFunction(() => true);
    for (let i = 0; i < 50 && runtime.state.screen.controller !== null; i++) await new Promise((r) => setTimeout(r, 100));
    assert.equal(runtime.state.screen.controller, null);

    // Closing the view says so; a new view opens on "Watch live".
    await screen.getByRole('button', { name: 'Close live view' }).click();
    const ended = screen.getByTestId('bot-screen-ended');
    await ended.getByText('You closed the live view.').waitFor();
    assert.equal(await screen.getByTestId('bot-screen').count(), 0);
    for (let i = 0; i < 50 && stream.open.size > 0; i++) await new Promise((r) => setTimeout(r, 100));
    await screen.getByRole('button', { name: 'Watch live' }).click();
    await live.getByText(/Live · [1-9]\d* frames? shown/).waitFor({ timeout: 15000 });
    // The runtime closes its screen: the view says it ended and why it may have.
    stream.closeAll();
    await ended.getByText('The live view ended. A live view ends when you sign out, when the runtime closes its screen, or after 30 minutes.').waitFor({ timeout: 10000 });
    assert.equal(await screen.getByTestId('bot-screen').count(), 0);
    assert.deepEqual(await seriousViolations(page), []);
    await screenshot(page, 'bots-screen-ended');
  });

  test('without an operator file the panel says what the operator writes', async () => {
    rmSync(operatorFile);
    await page.goto(`${server.origin}/#/records`);
    await page.goto(`${server.origin}/#/bots`);
    await page.getByRole('heading', { name: 'No bot runtimes are configured' }).waitFor();
    const text = await page.locator('section[aria-labelledby="operator-title"]').textContent();
    assert.match(text, /\.bot-runtimes\.json/);
    assert.match(text, /chmod 600/);
    assert.match(text, /key_file/);
    assert.equal(await page.getByRole('alert').count(), 0);
    await screenshot(page, 'bots-no-operator-file');
    // A file the operator left readable by others: the panel names the problem and the guide.
    writePrivate(operatorFile, '[]');
    chmodSync(operatorFile, 0o644);
    await page.reload();
    await page.getByRole('heading', { name: 'The bot configuration cannot be used' }).waitFor();
    await page.getByText('Bot runtime configuration must be a private regular file (0600)').waitFor();
  });
});
