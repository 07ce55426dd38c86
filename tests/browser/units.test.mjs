// Unit tests of the web interface's pieces that need no server, run in the system's Chromium: the
// record body renderer (agents' markup must come out inert), the merge of a draft with a version
// changed on disk, the folding of unchanged diff lines, the address parser and the title folding.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';
import { openBrowser } from './support.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const webRequire = createRequire(path.join(here, '..', '..', 'web', 'package.json'));
const esbuild = webRequire('esbuild');

describe('web interface units', () => {
  let browser;
  let page;

  before(async () => {
    const bundle = await esbuild.build({
      entryPoints: [path.join(here, 'units-entry.ts')],
      bundle: true,
      write: false,
      format: 'iife',
      globalName: 'tsl',
      jsx: 'automatic',
      jsxImportSource: 'preact',
      define: { 'process.env.NODE_ENV': '"production"' },
      logLevel: 'error',
    });
    browser = await openBrowser('units');
    page = await browser.context.newPage();
    await page.goto('about:blank');
    await page.addScriptTag({ content: bundle.outputFiles[0].text });
  });
  after(async () => {
    await browser?.close();
  });

  // Renders a body and describes the result: its text, its elements and attributes.
  const render = (body) => page.evaluate((text) => {
    const box = document.createElement('div');
    box.innerHTML = window.tsl.renderMarkdown(text);
    const elements = Array.from(box.querySelectorAll('*')).map((e) => ({
      tag: e.tagName.toLowerCase(),
      attributes: Object.fromEntries(Array.from(e.attributes).map((a) => [a.name, a.value])),
    }));
    return { text: box.textContent, elements };
  }, body);

  test('raw HTML in a body is shown as text', async () => {
    const cases = [
      '<img src=x onerror="alert(1)">',
      '<script>alert(1)</script>',
      '<iframe src="https://example.org/"></iframe>',
      '<a href="javascript:alert(1)">raw</a>',
      '<svg onload="alert(1)"></svg>',
      '<style>body { display: none }</style>',
    ];
    for (const body of cases) {
      const result = await render(body);
      assert.equal(result.text.trim(), body, body);
      // Only the paragraph, and a web address in the text may become an ordinary outside link.
      const links = result.elements.filter((e) => e.tag === 'a');
      assert.deepEqual(result.elements.filter((e) => e.tag !== 'a').map((e) => e.tag), ['p'], body);
      assert.ok(links.every((a) => /^https:/.test(a.attributes.href) && a.attributes.rel === 'noopener noreferrer nofollow'), body);
    }
  });

  test('links go where they should, and script links go nowhere', async () => {
    const cases = [
      { body: '[x](javascript:alert(1))', links: [] },
      { body: '[x](JaVaScRiPt:alert(1))', links: [] },
      { body: '[x](data:text/html,<script>alert(1)</script>)', links: [] },
      { body: '[x](vbscript:msgbox)', links: [] },
      { body: '[site](https://example.org/a)', links: [{ href: 'https://example.org/a', rel: 'noopener noreferrer nofollow', target: '_blank' }] },
      { body: '[mail](mailto:a@example.org)', links: [{ href: 'mailto:a@example.org', rel: 'noopener noreferrer nofollow', target: '_blank' }] },
      { body: '[[Project Alpha]]', links: [{ href: '#/go/Project%20Alpha', class: 'wikilink' }] },
      { body: '[[Beta|the beta note]]', links: [{ href: '#/go/Beta', class: 'wikilink' }] },
      { body: '[b](beta.md)', links: [{ href: '#/go/beta.md', class: 'wikilink' }] },
      { body: '[b](./records/beta%20notes.md#part)', links: [{ href: '#/go/records%2Fbeta%20notes.md', class: 'wikilink' }] },
      { body: '[b](beta.txt)', links: [] },
      { body: '\\[[Not a link]]', links: [] },
    ];
    for (const c of cases) {
      const result = await render(c.body);
      const links = result.elements.filter((e) => e.tag === 'a').map((e) => e.attributes).filter((a) => a.href !== undefined);
      assert.deepEqual(links, c.links, c.body);
    }
  });

  test('images load only from the vault, others are named but not fetched', async () => {
    const remote = await render('![pixel](https://example.org/p.png)');
    assert.equal(remote.elements.filter((e) => e.tag === 'img').length, 0);
    assert.match(remote.text, /Image not loaded: pixel/);
    const local = await render(`![photo](/api/attachment/att-${'a'.repeat(64)})`);
    assert.deepEqual(local.elements.filter((e) => e.tag === 'img').map((e) => e.attributes.src), [`/api/attachment/att-${'a'.repeat(64)}`]);
  });

  test('paragraphs take their direction from their own text, code blocks are keyboard reachable', async () => {
    const result = await render('سلام دنیا\n\nHello\n\n```\ncode\n```');
    const paragraphs = result.elements.filter((e) => e.tag === 'p');
    assert.ok(paragraphs.length === 2 && paragraphs.every((p) => p.attributes.dir === 'auto'));
    assert.equal(result.elements.find((e) => e.tag === 'pre').attributes.tabindex, '0');
  });

  test('a draft merges with a change on disk unless both touch the same lines', async () => {
    const cases = [
      { base: 'a\nb\nc\nd\ne\nf', draft: 'a\nb\nc\nd\ne\nf\ng', disk: 'A\nb\nc\nd\ne\nf', merged: 'A\nb\nc\nd\ne\nf\ng' },
      { base: 'a\nb\nc', draft: 'a\nB\nc', disk: 'a\nb2\nc', merged: null },
      { base: 'one', draft: 'one', disk: 'two', merged: 'two' },
      { base: 'one', draft: 'mine', disk: 'one', merged: 'mine' },
      { base: 'Intro.\n\nSee [[Beta]].', draft: 'Intro.\n\nSee [[Beta]].\n\nMine.', disk: 'Intro, corrected.\n\nSee [[Beta]].',
        merged: 'Intro, corrected.\n\nSee [[Beta]].\n\nMine.' },
      { base: 'a\nb', draft: 'a\nb\nmine', disk: 'a\nb\ntheirs', merged: null },
      { base: 'a\nb\nc', draft: 'a\nX\nc', disk: 'a\nX\nc\nd', merged: 'a\nX\nc\nd' },
    ];
    for (const c of cases) {
      const merged = await page.evaluate(({ base, draft, disk }) => window.tsl.mergeBodies(base, draft, disk), c);
      assert.equal(merged, c.merged, JSON.stringify(c));
    }
  });

  test('long unchanged stretches of a diff are folded, changes keep three lines of context', async () => {
    const before = Array.from({ length: 20 }, (_, i) => `line ${i}`).join('\n');
    const after = before.replace('line 10', 'line ten');
    const rows = await page.evaluate(({ a, b }) => window.tsl.diffRows(a, b), { a: before, b: after });
    assert.deepEqual(rows.map((r) => `${r.kind} ${r.text}`), [
      'gap 7 unchanged lines', 'ctx line 7', 'ctx line 8', 'ctx line 9', 'del line 10', 'add line ten',
      'ctx line 11', 'ctx line 12', 'ctx line 13', 'gap 6 unchanged lines',
    ]);
  });

  test('addresses and titles are read as the application reads them', async () => {
    const route = await page.evaluate(() => {
      const r = window.tsl.parseHash('#/record/entry-1/history?depth=2');
      return { name: r.name, parts: r.parts, depth: r.query.get('depth') };
    });
    assert.deepEqual(route, { name: 'record', parts: ['entry-1', 'history'], depth: '2' });
    assert.equal(await page.evaluate(() => window.tsl.parseHash('').name), 'records');
    const folded = await page.evaluate(() => [window.tsl.fold('  Project   ALPHA '), window.tsl.fold('كتاب يك'), window.tsl.fold('می‌روم')]);
    assert.deepEqual(folded, ['project alpha', 'کتاب یک', 'میروم']);
  });
});
