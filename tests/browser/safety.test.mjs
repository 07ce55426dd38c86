// Record bodies are written by agents: markup that would run script or load something from
// elsewhere must reach the page as text or inert markup. The page itself records every script
// policy violation and every request, so the test proves that nothing was even attempted.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { foreignRequests, openBrowser, seriousViolations, signInByForm, signedInClient, startServer } from './support.mjs';

const HOSTILE = [
  'Agents wrote this.',
  '',
  '<img src=x onerror="window.__tslInjected = 1">',
  '',
  '[a harmless looking link](javascript:window.__tslInjected=2)',
  '',
  '<a href="javascript:window.__tslInjected=3">raw link</a>',
  '',
  '<iframe src="https://example.org/frame"></iframe>',
  '',
  '<script>window.__tslInjected = 4</script>',
  '',
  '![tracking pixel](https://example.org/pixel.png)',
  '',
  '<svg onload="window.__tslInjected = 5"></svg>',
  '',
  '[mail us](mailto:someone@example.org) and [[A note that does not exist]]',
].join('\n');

describe('hostile record bodies', () => {
  let server;
  let client;
  let browser;
  let page;
  let hostile;

  before(async () => {
    server = await startServer('safety');
    client = await signedInClient(server.origin);
    hostile = await client.ingest({ title: 'Hostile body', body: HOSTILE });
    browser = await openBrowser('safety');
    // Runs before any page script: records policy violations and dialogs.
    await browser.context.addInitScript(() => {
      window.__tslViolations = [];
      document.addEventListener('securitypolicyviolation', (event) => window.__tslViolations.push(`${event.violatedDirective} ${event.blockedURI}`));
    });
    page = await browser.context.newPage();
    page.on('dialog', (dialog) => {
      throw new Error(`a dialog opened: ${dialog.message()}`);
    });
    await signInByForm(page, server.origin);
    await page.getByRole('navigation', { name: 'Main' }).waitFor();
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  test('renders as text and inert markup, runs nothing and fetches nothing from elsewhere', async () => {
    await page.goto(`${server.origin}/#/record/${hostile.id}`);
    const body = page.locator('.markdown');
    await body.waitFor();
    // Whatever the body could make the page fetch has been answered (or refused) by now.
    await page.waitForLoadState('networkidle');
    const text = await body.textContent();
    assert.ok(text.includes('<img src=x onerror="window.__tslInjected = 1">'), text);
    assert.ok(text.includes('<script>window.__tslInjected = 4</script>'), text);
    assert.ok(text.includes('<iframe src="https://example.org/frame"></iframe>'), text);
    const found = await page.evaluate(() => {
      const root = document.querySelector('.markdown');
      const attributes = [];
      for (const element of root.querySelectorAll('*')) {
        for (const attribute of element.attributes) attributes.push(`${element.tagName} ${attribute.name}=${attribute.value}`);
      }
      return {
        injected: window.__tslInjected,
        violations: window.__tslViolations,
        dangerous: root.querySelectorAll('script, iframe, img, svg, object, embed, style, form').length,
        handlers: attributes.filter((a) => / on[a-z]+=/.test(a)),
        scripted: attributes.filter((a) => /javascript:/i.test(a)),
        links: Array.from(root.querySelectorAll('a')).map((a) => ({ text: a.textContent, href: a.getAttribute('href'), rel: a.getAttribute('rel') })),
      };
    });
    assert.equal(found.injected, undefined);
    assert.deepEqual(found.violations, []);
    assert.equal(found.dangerous, 0);
    assert.deepEqual(found.handlers, []);
    assert.deepEqual(found.scripted, []);
    // The javascript: link stays as text, the mail link opens outside without a referrer, the
    // wiki link stays inside the application.
    // The address inside the escaped iframe text becomes an ordinary outside link, opened only by
    // a click, in a new tab, without a referrer.
    assert.deepEqual(found.links, [
      { text: 'https://example.org/frame', href: 'https://example.org/frame', rel: 'noopener noreferrer nofollow' },
      { text: 'mail us', href: 'mailto:someone@example.org', rel: 'noopener noreferrer nofollow' },
      { text: 'A note that does not exist', href: '#/go/A%20note%20that%20does%20not%20exist', rel: null },
    ]);
    assert.ok(found.links.every((l) => l.href === null || !/^javascript:/i.test(l.href)));
    assert.ok(text.includes('Image not loaded: tracking pixel'), text);
    assert.deepEqual(foreignRequests(browser.requests, server.origin), []);

    // Following the wiki link to a missing record offers to write it.
    await page.locator('.markdown a.wikilink').click();
    await page.getByText('No record has this title yet.').waitFor();
    assert.equal(await page.evaluate(() => window.__tslInjected), undefined);
    assert.deepEqual(foreignRequests(browser.requests, server.origin), []);
  });

  test('the record view has no serious or critical accessibility violations', async () => {
    await page.goto(`${server.origin}/#/record/${hostile.id}`);
    await page.locator('.markdown').waitFor();
    assert.deepEqual(await seriousViolations(page), []);
  });
});
