// The credential vault on two desktops in a real browser: a live `tessalin server` and two
// `tessalin client` hosts, each with its own cache folder and its own browser context. Desktop A
// creates the vault and adds a credential, desktop B unlocks its own mirror and sees it. When this
// desktop's copy and the server's copy both changed, the vault view offers the two choices (by
// mouse and by keyboard), each saying what happens to the other version; each brings both desktops
// to one state with the other version kept aside on the desktop. Screenshots: light, dark and
// right to left; axe-core on the choices.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { PROGRAM, PASSWORD, freshFolder, openBrowser, screenshot, seriousViolations } from './support.mjs';

const PASSPHRASE = 'two desktops one vault';
const KEEP_SERVER = "Keep the server's copy";
const KEEP_LOCAL = "Keep this desktop's copy";

function startProcess(args, pattern) {
  const child = spawn(PROGRAM, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  let log = '';
  child.stderr.on('data', (chunk) => { log += chunk; });
  const ready = new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`${args[0]} did not start: ${log}`)), 30000);
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const match = out.match(pattern);
      if (match) {
        clearTimeout(timer);
        resolve(Number(match[1]));
      }
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`${args[0]} exited with ${code}: ${log}`));
    });
  });
  return {
    ready,
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) return;
      const ended = new Promise((resolve) => child.once('close', resolve));
      child.kill('SIGTERM');
      await ended;
    },
  };
}

const data = freshFolder('secure-central');
const caches = { a: freshFolder('secure-cache-a'), b: freshFolder('secure-cache-b') };
let server;
let serverOrigin;
const clients = {};
const origins = {};

// The server's ciphertext of the one tenant.
function serverBlob() {
  const walk = (folder) => {
    for (const entry of readdirSync(folder, { withFileTypes: true })) {
      const full = path.join(folder, entry.name);
      if (entry.isDirectory()) {
        const found = walk(full);
        if (found) return found;
      } else if (entry.name === '.secure-vault.enc' && path.basename(folder) === 'vault') {
        return full;
      }
    }
    return null;
  };
  const found = walk(data);
  return found ? readFileSync(found) : Buffer.alloc(0);
}

function mirror(name) {
  const root = path.join(caches[name], 'secure-cache');
  return path.join(root, readdirSync(root)[0]);
}
const local = (name) => readFileSync(path.join(mirror(name), '.secure-vault.enc'));
const previous = (name) => readFileSync(path.join(mirror(name), '.secure-vault.enc.previous'));

before(async () => {
  const made = spawnSync(PROGRAM, ['server-user', 'alice', '--data-root', data, '--password-stdin'], {
    input: `${JSON.stringify(PASSWORD)}\n`, encoding: 'utf8', timeout: 60000,
  });
  assert.equal(made.status, 0, made.stderr);
  server = startProcess(['server', '--data-root', data, '--port', '0'], /TSL central API: http:\/\/127\.0\.0\.1:(\d+)/);
  serverOrigin = `http://127.0.0.1:${await server.ready}`;
  for (const name of ['a', 'b']) {
    clients[name] = startProcess(['client', '--server', serverOrigin, '--cache', caches[name]], /TSL interface: http:\/\/127\.0\.0\.1:(\d+)/);
    origins[name] = `http://127.0.0.1:${await clients[name].ready}`;
  }
});

after(async () => {
  for (const client of Object.values(clients)) await client?.stop();
  await server?.stop();
});

// A desktop window signed in through the host's password form, on the vault view.
async function desktop(name, options = {}) {
  const browser = await openBrowser(`desktop-secure-${name}`, options);
  const page = await browser.context.newPage();
  const answer = await page.request.post(`${origins[name]}/auth/login`, {
    headers: { Origin: origins[name], 'Content-Type': 'application/x-www-form-urlencoded' },
    data: `username=alice&password=${encodeURIComponent(PASSWORD)}`,
    maxRedirects: 0,
  });
  assert.equal(answer.status(), 303);
  await page.goto(`${origins[name]}/#/secure`);
  await page.waitForSelector('body[data-storage-mode="remote"]');
  return { browser, page };
}

async function unlockIn(page) {
  await page.getByRole('heading', { name: 'Unlock the credential vault' }).waitFor();
  await page.getByLabel('Master passphrase').fill(PASSPHRASE);
  await page.getByRole('button', { name: 'Unlock' }).click();
  await page.locator('.vault-state .chip', { hasText: 'Unlocked' }).waitFor();
}

async function addCredential(page, title) {
  await page.getByRole('button', { name: 'Add credential' }).click();
  const dialog = page.getByRole('dialog', { name: 'Add a credential' });
  await dialog.getByLabel('Title').fill(title);
  await dialog.getByLabel('Secret (password, key, token)').fill(`secret of ${title}`);
  await dialog.getByRole('button', { name: 'Add', exact: true }).click();
  await page.locator('li.secure-item', { hasText: title }).waitFor();
}

async function lockIn(page) {
  await page.getByRole('button', { name: 'Lock now' }).click();
  await page.getByRole('heading', { name: 'Unlock the credential vault' }).waitFor();
}

// Desktop B's copy becomes a version the server no longer holds while B's sync state stays where
// it was: the state a change on B leaves when its push failed (B's vault is locked meanwhile).
function unpushedOnB(bytes) {
  const file = path.join(mirror('b'), '.secure-vault.enc');
  assert.equal(statSync(file).mode & 0o777, 0o600);
  writeFileSync(file, bytes);
}
let first;

describe('the credential vault on two desktops', () => {
  test('a vault made on desktop A opens on desktop B; both changed offers the two choices', async () => {
    const a = await desktop('a');
    const b = await desktop('b');
    try {
      // Desktop A creates the vault and adds a credential.
      await a.page.getByRole('heading', { name: 'Create the credential vault' }).waitFor();
      await a.page.getByLabel('Master passphrase', { exact: true }).fill(PASSPHRASE);
      await a.page.getByLabel('Master passphrase again').fill(PASSPHRASE);
      await a.page.getByRole('button', { name: 'Create vault' }).click();
      await a.page.locator('.vault-state .chip', { hasText: 'Unlocked' }).waitFor();
      await addCredential(a.page, 'Mail login');
      assert.deepEqual(serverBlob(), local('a'));
      assert.ok(!serverBlob().includes('secret of Mail login'));
      first = serverBlob();

      // Desktop B unlocks its own mirror and sees it.
      await b.page.reload();
      await unlockIn(b.page);
      await b.page.locator('li.secure-item', { hasText: 'Mail login' }).waitFor();
      await lockIn(b.page);

      // B follows A's next change while locked (the status fetches it).
      await addCredential(a.page, 'Added on A');
      const fromA = serverBlob();
      await b.page.reload();
      await b.page.getByRole('heading', { name: 'Unlock the credential vault' }).waitFor();
      assert.deepEqual(local('b'), fromA);

      // Round 1: A changes the vault again while B's copy holds a change never pushed.
      await addCredential(a.page, 'Another on A');
      const fromA2 = serverBlob();
      unpushedOnB(first);
      await b.page.reload();
      await b.page.getByRole('heading', { name: 'Choose which copy of the vault to keep' }).waitFor();
      const panel = b.page.locator('section.recovery');
      assert.match(await panel.getByRole('alert').textContent(), /changed on this desktop and on another device/);
      const server = panel.getByRole('button', { name: KEEP_SERVER });
      const mine = panel.getByRole('button', { name: KEEP_LOCAL });
      // Each choice says what happens to the other version, as its description.
      assert.match(await b.page.locator(`#${await server.getAttribute('aria-describedby')}`).textContent(),
        /This desktop's own changes are kept aside on this desktop .*not deleted\./);
      assert.match(await b.page.locator(`#${await mine.getAttribute('aria-describedby')}`).textContent(),
        /The server's copy, with the other device's changes, is kept aside on this desktop .*not deleted\./);
      assert.deepEqual(await seriousViolations(b.page), []);
      await screenshot(b.page, 'desktop-secure-recovery-light');
      // Right to left: the same panel stays readable.
      await b.page.evaluate(() => { document.documentElement.dir = 'rtl'; });
      await screenshot(b.page, 'desktop-secure-recovery-rtl');
      await b.page.evaluate(() => { document.documentElement.dir = 'ltr'; });

      // By keyboard: the server's copy.
      await server.focus();
      await b.page.keyboard.press('Enter');
      await b.page.getByText("The server's copy is now the vault on this desktop. Unlock it to continue.").waitFor();
      assert.deepEqual(local('b'), fromA2);
      assert.deepEqual(previous('b'), first);
      await unlockIn(b.page);
      await b.page.locator('li.secure-item', { hasText: 'Another on A' }).waitFor();
      await lockIn(b.page);

      // Round 2: again both changed; B keeps its own copy by a click.
      await addCredential(a.page, 'Second on A');
      const secondFromA = serverBlob();
      unpushedOnB(fromA);
      await b.page.reload();
      await b.page.getByRole('button', { name: KEEP_LOCAL }).click();
      await b.page.getByText("This desktop's copy is now the vault on the server too. Unlock it to continue.").waitFor();
      assert.deepEqual(serverBlob(), fromA);
      assert.deepEqual(previous('b'), secondFromA);
      await unlockIn(b.page);
      assert.equal(await b.page.locator('li.secure-item', { hasText: 'Second on A' }).count(), 0);

      // A was open on the copy B replaced: it is told so, locks, and reopens on B's copy.
      await a.page.reload();
      await a.page.getByText('The encrypted vault changed on another device. Lock and reopen it.').waitFor();
      await screenshot(a.page, 'desktop-secure-stale');
      await a.page.getByRole('button', { name: 'Lock the vault' }).click();
      await unlockIn(a.page);
      await a.page.locator('li.secure-item', { hasText: 'Added on A' }).waitFor();
      for (const gone of ['Another on A', 'Second on A'])
        assert.equal(await a.page.locator('li.secure-item', { hasText: gone }).count(), 0, gone);
      assert.deepEqual(local('a'), serverBlob());
      await lockIn(a.page);
      assert.deepEqual(browsersErrors(a, b), []);
    } finally {
      await a.browser.close();
      await b.browser.close();
    }
  });

  test('the choices in the dark scheme', async () => {
    const b = await desktop('b', { colorScheme: 'dark' });
    try {
      unpushedOnB(first);
      // A changes the server's copy once more (through its host, as its window would).
      const a = await desktop('a');
      try {
        await unlockIn(a.page);
        await addCredential(a.page, 'Third on A');
      } finally {
        await a.browser.close();
      }
      await b.page.reload();
      await b.page.getByRole('button', { name: KEEP_SERVER }).waitFor();
      assert.deepEqual(await seriousViolations(b.page), []);
      await screenshot(b.page, 'desktop-secure-recovery-dark');
      await b.page.getByRole('button', { name: KEEP_SERVER }).click();
      await b.page.getByRole('heading', { name: 'Unlock the credential vault' }).waitFor();
      assert.deepEqual(local('b'), serverBlob());
    } finally {
      await b.browser.close();
    }
  });
});

function browsersErrors(...desktops) {
  return desktops.flatMap((d) => d.browser.errors);
}
