// People, photos and attachments: a person created and edited with contact details, a JPEG and a
// PNG added as photos with their thumbnails, the profile photo chosen and a photo removed; a file
// attached, downloaded and detached; the panels' accessibility and pictures in both schemes.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { downloadedBytes, freshFolder, openBrowser, screenshot, seriousViolations, signInByForm, signedInClient, startServer } from './support.mjs';

// Two pictures drawn by the browser itself, so the test needs no image files.
async function drawImages(page, folder) {
  const data = await page.evaluate(() => {
    const draw = (type, colour) => {
      const canvas = document.createElement('canvas');
      canvas.width = 320;
      canvas.height = 240;
      const g = canvas.getContext('2d');
      g.fillStyle = colour;
      g.fillRect(0, 0, 320, 240);
      g.fillStyle = '#ffffff';
      g.beginPath();
      g.arc(160, 120, 70, 0, Math.PI * 2);
      g.fill();
      return canvas.toDataURL(type).split(',')[1];
    };
    return { png: draw('image/png', '#1f6f73'), jpeg: draw('image/jpeg', '#b45f14') };
  });
  const files = { png: path.join(folder, 'portrait.png'), jpeg: path.join(folder, 'portrait.jpg') };
  writeFileSync(files.png, Buffer.from(data.png, 'base64'));
  writeFileSync(files.jpeg, Buffer.from(data.jpeg, 'base64'));
  return files;
}

describe('people, photos and attachments', () => {
  let server;
  let client;
  let browser;
  let page;
  let folder;
  let images;
  let ada = '';
  let notes;

  before(async () => {
    server = await startServer('people');
    client = await signedInClient(server.origin);
    await client.tool('contact_create', { title: 'Grace Hopper', contact: { emails: ['grace@navy.example'], company: 'US Navy', role: 'Rear admiral' } });
    await client.tool('contact_create', { title: 'Alan Turing', contact: { emails: ['alan@bletchley.example'] } });
    notes = await client.ingest({ title: 'Engine notes', body: 'Notes on the engine.' });
    browser = await openBrowser('people');
    page = await browser.context.newPage();
    await signInByForm(page, server.origin);
    await page.getByRole('navigation', { name: 'Main' }).waitFor();
    folder = freshFolder('people-files');
    images = await drawImages(page, folder);
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  test('the people list finds by e-mail; a person is created and edited', async () => {
    await page.goto(`${server.origin}/#/people`);
    await page.locator('ul.people a', { hasText: 'Grace Hopper' }).waitFor();
    await page.fill('#people-query', 'navy.example');
    await page.waitForFunction(() => document.querySelectorAll('ul.people > li').length === 1);
    assert.equal(await page.locator('ul.people a').textContent(), 'Grace Hopper');

    await page.getByRole('button', { name: 'New person' }).click();
    const dialog = page.getByRole('dialog', { name: 'New person' });
    await dialog.getByLabel('Name').fill('Ada Lovelace');
    await dialog.getByLabel('E-mail addresses (one a line)').fill('ada@engines.example');
    await dialog.getByLabel('Company').fill('Analytical Engines');
    await dialog.getByRole('button', { name: 'Add person' }).click();
    await page.locator('h1#person-title', { hasText: 'Ada Lovelace' }).waitFor();
    ada = decodeURIComponent(page.url().split('#/people/')[1]);

    // A malformed address is refused with the vault's own reason, and the form keeps the input.
    await page.getByLabel('E-mail addresses (one a line)').fill('ada@engines.example\nnot an address');
    await page.getByRole('button', { name: 'Save details' }).click();
    await page.getByRole('alert').filter({ hasText: 'Use valid email addresses' }).waitFor();
    assert.equal(await page.getByLabel('E-mail addresses (one a line)').inputValue(), 'ada@engines.example\nnot an address');

    await page.getByLabel('E-mail addresses (one a line)').fill('ada@engines.example');
    await page.getByLabel('Role').fill('Mathematician');
    await page.getByLabel('Phone numbers (one a line)').fill('+44 20 7946 0000 ext 12');
    await page.getByLabel('Website').fill('https://engines.example/ada');
    await page.getByRole('button', { name: 'Save details' }).click();
    await page.getByText('Contact details saved.').waitFor();
    const stored = await client.get(`/api/record/${ada}`);
    assert.equal(stored.kind, 'person');
    assert.deepEqual(stored.contact, {
      emails: ['ada@engines.example'], phones: ['+44 20 7946 0000 ext 12'], company: 'Analytical Engines', role: 'Mathematician', website: 'https://engines.example/ada',
    });
  });

  test('a JPEG and a PNG become photos with thumbnails; the profile is chosen and a photo removed', async () => {
    await page.goto(`${server.origin}/#/people/${ada}`);
    const photos = page.locator('section.photos');
    await photos.getByRole('heading', { name: 'Add a photo' }).waitFor();
    await photos.getByLabel('Image file (PNG, JPEG, WebP or GIF)').setInputFiles(images.jpeg);
    await photos.getByLabel('Where it comes from').fill('drawn for the test');
    await photos.getByLabel('Licence').fill('CC0-1.0');
    await photos.getByRole('button', { name: 'Add photo' }).click();
    await photos.locator('.photo-grid li').first().waitFor();
    // The first photo of a node becomes its profile photo.
    await photos.locator('.photo-grid li.profile', { hasText: 'portrait.jpg' }).waitFor();

    await photos.getByLabel('Image file (PNG, JPEG, WebP or GIF)').setInputFiles(images.png);
    await photos.getByRole('button', { name: 'Add photo' }).click();
    await page.waitForFunction(() => document.querySelectorAll('.photo-grid li').length === 2);
    assert.equal(await photos.locator('.photo-grid li.profile').count(), 1);
    await photos.locator('.photo-grid li.profile', { hasText: 'portrait.jpg' }).waitFor();

    // Both thumbnails come from the photo route as 128-pixel squares.
    await page.waitForFunction(() => [...document.querySelectorAll('.photo-grid img')].every((img) => img.complete && img.naturalWidth > 0));
    const sizes = await photos.locator('.photo-grid img').evaluateAll((imgs) => imgs.map((img) => [img.naturalWidth, img.naturalHeight, new URL(img.src).pathname.startsWith('/api/photo/')]));
    assert.deepEqual(sizes, [[128, 128, true], [128, 128, true]]);

    await photos.getByRole('button', { name: 'Use portrait.png as the profile photo' }).click();
    await photos.locator('.photo-grid li.profile', { hasText: 'portrait.png' }).waitFor();
    let record = await client.get(`/api/record/${ada}`);
    const list = await client.tool('photos_list', { identifier: ada });
    const png = list.photos.find((p) => p.name === 'portrait.png');
    const jpeg = list.photos.find((p) => p.name === 'portrait.jpg');
    assert.equal(record.profile_image, png.id);
    assert.equal(png.mime, 'image/png');
    assert.equal(jpeg.mime, 'image/jpeg');
    assert.equal(jpeg.source, 'drawn for the test');
    assert.equal(jpeg.license, 'CC0-1.0');

    // Removing the profile photo makes the other one the profile; the bytes stay.
    await photos.getByRole('button', { name: 'Remove portrait.png' }).click();
    await page.getByRole('dialog', { name: 'Remove this photo?' }).getByRole('button', { name: 'Remove photo' }).click();
    await page.waitForFunction(() => document.querySelectorAll('.photo-grid li').length === 1);
    await photos.locator('.photo-grid li.profile', { hasText: 'portrait.jpg' }).waitFor();
    record = await client.get(`/api/record/${ada}`);
    assert.equal(record.profile_image, jpeg.id);
    assert.equal((await client.tool('attachment_read', { attachment_id: png.id })).health, 'available');

    // The people list shows the profile photo.
    await page.goto(`${server.origin}/#/people`);
    const avatar = page.locator('ul.people li', { hasText: 'Ada Lovelace' }).locator('img.avatar');
    await avatar.waitFor();
    assert.ok((await avatar.getAttribute('src')).startsWith(`/api/photo/${jpeg.id}`));
  });

  test('a file is attached from the browser, downloaded and detached', async () => {
    const file = path.join(folder, 'minutes.txt');
    const text = 'Minutes of the engine meeting.\nSecond line, with ünïcode.\n';
    writeFileSync(file, text);
    await page.goto(`${server.origin}/#/attachments/${notes.id}`);
    await page.getByText('No files are attached to this record.').waitFor();
    await page.getByLabel('File', { exact: true }).setInputFiles(file);
    await page.getByLabel('Where it comes from').fill('meeting');
    await page.getByRole('button', { name: 'Attach file' }).click();
    const row = page.locator('table.data-table tbody tr', { hasText: 'minutes.txt' });
    await row.waitFor();
    assert.ok((await row.textContent()).includes('text/plain'));

    const [download] = await Promise.all([page.waitForEvent('download'), row.getByRole('link', { name: 'Download minutes.txt' }).click()]);
    assert.equal(download.suggestedFilename(), 'minutes.txt');
    assert.equal((await downloadedBytes(download)).toString('utf8'), text);

    await row.getByRole('button', { name: 'Remove minutes.txt' }).click();
    await page.getByRole('dialog', { name: 'Remove this attachment?' }).getByRole('button', { name: 'Remove' }).click();
    await page.getByText('No files are attached to this record.').waitFor();
    assert.deepEqual((await client.get(`/api/record/${notes.id}`)).attachments, []);
    // Detached, not deleted: the vault still lists the file.
    await page.goto(`${server.origin}/#/attachments`);
    await page.locator('table.data-table', { hasText: 'minutes.txt' }).waitFor();
  });

  test('the people, person and attachment panels have no serious or critical accessibility violations', async () => {
    await page.goto(`${server.origin}/#/people`);
    await page.locator('ul.people').waitFor();
    assert.deepEqual(await seriousViolations(page), []);
    await page.goto(`${server.origin}/#/people/${ada}`);
    await page.locator('.photo-grid img').first().waitFor();
    assert.deepEqual(await seriousViolations(page), []);
    await page.goto(`${server.origin}/#/attachments`);
    await page.locator('table.data-table').waitFor();
    assert.deepEqual(await seriousViolations(page), []);
    assert.deepEqual(browser.errors, []);
  });

  for (const scheme of ['light', 'dark']) {
    test(`the panels render in ${scheme} mode`, async () => {
      const other = await openBrowser(`people-${scheme}`, { colorScheme: scheme });
      try {
        const shot = await other.context.newPage();
        await signInByForm(shot, server.origin);
        await shot.getByRole('navigation', { name: 'Main' }).waitFor();
        await shot.goto(`${server.origin}/#/people`);
        await shot.locator('ul.people img.avatar').first().waitFor();
        await screenshot(shot, `${scheme}-people`);
        await shot.goto(`${server.origin}/#/people/${ada}`);
        await shot.locator('.photo-grid img').first().waitFor();
        await screenshot(shot, `${scheme}-person`);
        await shot.goto(`${server.origin}/#/attachments`);
        await shot.locator('table.data-table').waitFor();
        await screenshot(shot, `${scheme}-attachments`);
        await shot.locator('.panels-menu summary').click();
        await screenshot(shot, `${scheme}-panels-menu`);
        assert.deepEqual(other.errors, []);
      } finally {
        await other.close();
      }
    });
  }
});
