// Unit tests of the web interface's pieces that need no server, run in the system's Chromium: the
// record body renderer (agents' markup must come out inert), the merge of a draft with a version
// changed on disk, the folding of unchanged diff lines, the address parser, the title folding and
// the coarsening of a graph for its layout, and the build's patch of the layout library.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';
import { openBrowser } from './support.mjs';
import { patchesPlugin } from '../../web/patches.mjs';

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

  test('a graph coarsens into groups of neighbours that keep its mass and the links between them', async () => {
    const result = await page.evaluate(() => {
      // Two rings of 40 records joined by one link, a star of 30 around record 80, one record alone
      // (111) and a clique of 8, whose groups are joined by several links each.
      const pairs = [];
      for (const base of [0, 40]) for (let i = 0; i < 40; i++) pairs.push(base + i, base + ((i + 1) % 40));
      pairs.push(0, 40);
      for (let i = 81; i < 111; i++) pairs.push(80, i);
      for (let i = 112; i < 120; i++) for (let j = i + 1; j < 120; j++) pairs.push(i, j);
      const count = 120;
      const masses = new Float32Array(count).fill(1);
      for (const node of pairs) masses[node]++;
      const finest = { count, edges: Uint32Array.from(pairs), weights: new Float32Array(pairs.length / 2).fill(1), masses, group: new Uint32Array(0) };
      const levels = window.tsl.hierarchy(finest, 10, window.tsl.seeded(7));
      const again = window.tsl.hierarchy(finest, 10, window.tsl.seeded(7));
      const problems = [];
      for (let k = 1; k < levels.length; k++) {
        const fine = levels[k - 1];
        const coarse = levels[k];
        const group = Array.from(coarse.group);
        if (group.length !== fine.count || group.some((g) => g >= coarse.count)) problems.push(`level ${k}: groups out of range`);
        const massOf = (level) => level.masses.reduce((sum, m) => sum + m, 0);
        if (Math.abs(massOf(fine) - massOf(coarse)) > 1e-3) problems.push(`level ${k}: mass ${massOf(fine)} became ${massOf(coarse)}`);
        // Links inside a group vanish, the others are summed per pair of groups.
        let across = 0;
        const neighbours = Array.from({ length: fine.count }, () => []);
        for (let e = 0; e < fine.edges.length / 2; e++) {
          const s = fine.edges[e * 2];
          const t = fine.edges[e * 2 + 1];
          neighbours[s].push(t);
          neighbours[t].push(s);
          if (group[s] !== group[t]) across += fine.weights[e];
        }
        const total = coarse.weights.reduce((sum, w) => sum + w, 0);
        if (Math.abs(total - across) > 1e-3) problems.push(`level ${k}: link weight ${across} became ${total}`);
        const seen = new Set();
        for (let e = 0; e < coarse.edges.length / 2; e++) {
          const a = coarse.edges[e * 2];
          const b = coarse.edges[e * 2 + 1];
          if (a >= b || seen.has(`${a} ${b}`)) problems.push(`level ${k}: pair ${a} ${b} repeated or unordered`);
          seen.add(`${a} ${b}`);
        }
        // A record shares its group only with records it is linked to, directly or through one.
        for (let v = 0; v < fine.count; v++) {
          const mates = group.flatMap((g, u) => (g === group[v] && u !== v ? [u] : []));
          if (mates.length && !mates.some((u) => neighbours[v].includes(u))) problems.push(`level ${k}: ${v} grouped with strangers`);
        }
      }
      // The record without links stays alone at every level.
      let lonely = 111;
      let alone = true;
      for (let k = 1; k < levels.length; k++) {
        const group = levels[k].group;
        if (group.filter((g) => g === group[lonely]).length !== 1) alone = false;
        lonely = group[lonely];
      }
      return {
        sizes: levels.map((level) => level.count),
        problems,
        alone,
        same: levels.every((level, k) => JSON.stringify(Array.from(level.group)) === JSON.stringify(Array.from(again[k].group))),
      };
    });
    assert.deepEqual(result.problems, []);
    assert.equal(result.sizes[0], 120);
    assert.ok(result.sizes.length >= 3, `levels ${result.sizes}`);
    for (let k = 1; k < result.sizes.length; k++) assert.ok(result.sizes[k] <= result.sizes[k - 1] * 0.8, `levels ${result.sizes}`);
    assert.ok(result.alone, 'the record without links stays alone in its group');
    assert.ok(result.same, 'the same seed gives the same levels');
  });

  test('the patched layout step computes exactly what the library computes', async () => {
    // Bundles the library's iteration as it is and as the build patches it.
    const bundle = async (plugins) => {
      const built = await esbuild.build({
        stdin: { contents: "export { default as iterate } from 'graphology-layout-forceatlas2/iterate.js';", resolveDir: path.join(here, '..', '..', 'web') },
        bundle: true, write: false, format: 'iife', globalName: 'fa2', logLevel: 'error', plugins,
      });
      return built.outputFiles[0].text;
    };
    const plain = await bundle([]);
    const patched = await bundle([patchesPlugin(path.join(here, '..', '..', 'web'), (message) => { throw new Error(message); })]);
    assert.notEqual(plain, patched, 'the build changes the library');
    // Both run in a child process with a time limit: a broken region tree can loop for ever.
    const runner = `
      const load = (code) => new Function(code + '; return fa2.iterate;')();
      const [before, after] = [load(${JSON.stringify(plain)}), load(${JSON.stringify(patched)})];
      // 3,000 nodes, 9,000 links, and twenty nodes almost on one spot, which the region tree divides
      // as deep as it goes; the region array starts smaller than this graph needs and must grow.
      let seed = 5;
      const random = () => ((seed = (seed * 1103515245 + 12345) >>> 0) / 4294967296);
      const n = 3000;
      const nodes = new Float32Array(n * 10);
      for (let i = 0; i < n; i++) {
        nodes[i * 10] = i < 20 ? 1 + i * 1e-6 : random() * 1000;
        nodes[i * 10 + 1] = i < 20 ? 1 : random() * 1000;
        nodes[i * 10 + 6] = 1 + Math.floor(random() * 5);
        nodes[i * 10 + 7] = 1;
        nodes[i * 10 + 8] = 1;
      }
      const edges = new Float32Array(9000 * 3);
      for (let e = 0; e < 9000; e++) {
        edges[e * 3] = Math.floor(random() * n) * 10;
        edges[e * 3 + 1] = Math.floor(random() * n) * 10;
        edges[e * 3 + 2] = 1;
      }
      const report = [];
      for (const theta of [0.6, 1.2]) {
        const settings = { linLogMode: false, outboundAttractionDistribution: false, adjustSizes: false, edgeWeightInfluence: 1, scalingRatio: 10,
          strongGravityMode: true, gravity: 0.05, slowDown: 9, barnesHutOptimize: true, barnesHutTheta: theta };
        const a = nodes.slice();
        const b = nodes.slice();
        for (let k = 0; k < 8; k++) {
          before(settings, a, edges);
          after(settings, b, edges);
        }
        const differing = a.reduce((count, value, i) => count + (Object.is(value, b[i]) ? 0 : 1), 0);
        report.push({ theta, finite: a.every(Number.isFinite), differing });
      }
      console.log(JSON.stringify(report));`;
    const child = spawnSync(process.execPath, ['--input-type=commonjs', '-'], { input: runner, encoding: 'utf8', timeout: 120000 });
    assert.equal(child.status, 0, child.error?.message ?? child.stderr);
    assert.deepEqual(JSON.parse(child.stdout), [{ theta: 0.6, finite: true, differing: 0 }, { theta: 1.2, finite: true, differing: 0 }]);
  });
});
