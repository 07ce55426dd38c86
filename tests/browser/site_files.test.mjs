// The central server's website as the build leaves it in tessalin/public, without a server: every
// file the server's asset routes name, a template the page renderer can work with (the exact
// landing title, the page placeholder, nothing that a strict script policy blocks), and the MCP
// configuration snippets of the account page (valid JSON and shell, the server's address filled
// in, no token anywhere).
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readFileSync, readdirSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, test } from 'node:test';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.join(here, '..', '..');
const PUBLIC = path.join(root, 'tessalin', 'public');
const webRequire = createRequire(path.join(root, 'web', 'package.json'));
const esbuild = webRequire('esbuild');

// The server's asset routes and the files behind them, and the one template.
const ASSETS = {
  '/assets/tsl-workspace-fictional-v2.png': 'tsl-workspace-fictional-v2.png',
  '/assets/site.css': 'site.css',
  '/assets/site.js': 'site.js',
  '/assets/Vazir.ttf': 'Vazir.ttf',
  '/assets/Vazir-Bold.ttf': 'Vazir-Bold.ttf',
  '/assets/tsl-logo-mono.png': 'tsl-logo-mono.png',
  '/assets/tsl-favicon-mono.png': 'tsl-favicon-mono.png',
};
const LANDING_TITLE = '<title>TSL — Your knowledge, connected</title>';
const template = readFileSync(path.join(PUBLIC, 'site.html'), 'utf8');

function pngSize(file) {
  const bytes = readFileSync(path.join(PUBLIC, file));
  assert.deepEqual([...bytes.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a], `${file} is not a PNG`);
  assert.equal(bytes.subarray(12, 16).toString('latin1'), 'IHDR');
  return [bytes.readUInt32BE(16), bytes.readUInt32BE(20)];
}

describe('site files', () => {
  test('the folder holds the template and exactly the files of the asset routes', () => {
    const names = readdirSync(PUBLIC).filter((name) => !name.startsWith('.')).sort();
    assert.deepEqual(names, ['site.html', ...Object.values(ASSETS)].sort());
  });

  test('the template carries the landing title once and the page placeholder', () => {
    assert.equal(template.split(LANDING_TITLE).length, 2);
    assert.equal((template.match(/<title>/g) ?? []).length, 1);
    assert.match(template, /<body data-page="__PAGE__"/);
  });

  test('every page the server renders has its own view in the style sheet', () => {
    const css = readFileSync(path.join(PUBLIC, 'site.css'), 'utf8');
    for (const page of ['landing', 'login', 'account', 'authorize']) {
      assert.ok(css.includes(`body[data-page="${page}"] .view-${page}`), `no rule shows the ${page} view`);
      assert.ok(template.includes(`class="view view-${page}"`), `no ${page} view in the template`);
    }
  });

  test('nothing in the template needs inline script, and every asset it names has a route', () => {
    const scripts = [...template.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)];
    assert.equal(scripts.length, 1);
    assert.match(scripts[0][1], /src="\/assets\/site\.js"/);
    assert.equal(scripts[0][2], '');
    assert.doesNotMatch(template, /\son[a-z]+\s*=/i, 'an inline event handler');
    assert.doesNotMatch(template, /javascript:/i);
    assert.doesNotMatch(template, /\sstyle\s*=/i, 'an inline style attribute');
    const named = [...template.matchAll(/(?:src|href)="(\/assets\/[^"]+)"/g)].map((m) => m[1]);
    assert.ok(named.length >= 4);
    for (const route of named) assert.ok(route in ASSETS, `${route} has no asset route`);
    // The style sheet's fonts are served too.
    const css = readFileSync(path.join(PUBLIC, 'site.css'), 'utf8');
    for (const [, route] of css.matchAll(/url\("([^"]+)"\)/g)) assert.ok(route in ASSETS, `${route} has no asset route`);
  });

  test('ids are unique, and every label, reference and copy button points at an element', () => {
    const ids = [...template.matchAll(/\sid="([^"]+)"/g)].map((m) => m[1]);
    assert.equal(new Set(ids).size, ids.length, `repeated ids: ${ids.filter((id, i) => ids.indexOf(id) !== i)}`);
    const references = [...template.matchAll(/\s(?:for|aria-labelledby|aria-describedby|aria-controls|data-copy)="([^"]+)"/g)]
      .flatMap((m) => m[1].split(/\s+/));
    for (const id of references) assert.ok(ids.includes(id), `#${id} is referenced but missing`);
  });

  test('fonts are the Vazir files and the images have their sizes', () => {
    const digest = (file) => createHash('sha256').update(readFileSync(file)).digest('hex');
    const vazir = path.join(root, 'web', 'node_modules', 'vazir-font', 'dist');
    assert.equal(digest(path.join(PUBLIC, 'Vazir.ttf')), digest(path.join(vazir, 'Vazir-Regular.ttf')));
    assert.equal(digest(path.join(PUBLIC, 'Vazir-Bold.ttf')), digest(path.join(vazir, 'Vazir-Bold.ttf')));
    assert.deepEqual(pngSize('tsl-workspace-fictional-v2.png'), [1600, 1000]);
    assert.deepEqual(pngSize('tsl-logo-mono.png'), [128, 128]);
    assert.deepEqual(pngSize('tsl-favicon-mono.png'), [64, 64]);
    // The workspace picture is drawn, not blank: a blank PNG of that size compresses to a few KB.
    assert.ok(readFileSync(path.join(PUBLIC, 'tsl-workspace-fictional-v2.png')).length > 50000);
  });
});

describe('MCP configuration snippets', async () => {
  const built = await esbuild.build({
    entryPoints: [path.join(root, 'web', 'src', 'site', 'snippets.ts')],
    bundle: true,
    write: false,
    format: 'esm',
    platform: 'neutral',
    logLevel: 'error',
  });
  const module = await import(`data:text/javascript;base64,${Buffer.from(built.outputFiles[0].text).toString('base64')}`);
  const ORIGIN = 'https://tsl.example.org:8443';
  const URL_ = `${ORIGIN}/mcp`;

  test('VS Code: an http server with the bearer header from an input marked as a password', () => {
    const config = JSON.parse(module.snippet('vscode', ORIGIN));
    assert.deepEqual(config, {
      inputs: [{ type: 'promptString', id: 'tessalin-token', description: 'Tessalin MCP token', password: true }],
      servers: { tessalin: { type: 'http', url: URL_, headers: { Authorization: 'Bearer ${input:tessalin-token}' } } },
    });
  });

  test('Cursor: url and headers, the token from the environment', () => {
    assert.deepEqual(JSON.parse(module.snippet('cursor', ORIGIN)), {
      mcpServers: { tessalin: { url: URL_, headers: { Authorization: 'Bearer ${env:TSL_MCP_TOKEN}' } } },
    });
  });

  test('Claude Code and Codex: the commands with the address and the variable', () => {
    assert.equal(module.snippet('claude', ORIGIN),
      `claude mcp add --transport http tessalin ${URL_} --header "Authorization: Bearer $TSL_MCP_TOKEN"`);
    assert.equal(module.snippet('codex', ORIGIN), `codex mcp add tessalin --url ${URL_} --bearer-token-env-var TSL_MCP_TOKEN`);
  });

  test('TypeScript: the official SDK transport with the bearer header in requestInit', () => {
    const code = module.snippet('typescript', ORIGIN);
    assert.ok(code.includes('import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";'));
    assert.ok(code.includes(`new StreamableHTTPClientTransport(new URL(${JSON.stringify(URL_)}), {`));
    assert.ok(code.includes('requestInit: { headers: { Authorization: `Bearer ${process.env.TSL_MCP_TOKEN}` } },'));
    // It parses as a module (esbuild's TypeScript loader, the way a user's project would).
    assert.doesNotThrow(() => esbuild.transformSync(code, { loader: 'ts', format: 'esm' }));
  });

  test('an address with a trailing slash gets one /mcp, and shell words are quoted only when needed', () => {
    assert.equal(module.endpoint('http://127.0.0.1:8080/'), 'http://127.0.0.1:8080/mcp');
    const cases = [
      ['http://127.0.0.1:8080/mcp', 'http://127.0.0.1:8080/mcp'],
      ['https://[::1]:8443/mcp', `'https://[::1]:8443/mcp'`],
      ["it's", `'it'\\''s'`],
      ['a b', `'a b'`],
      ['$HOME', `'$HOME'`],
    ];
    for (const [word, quoted] of cases) assert.equal(module.shellWord(word), quoted, word);
    assert.equal(module.exportLine('abc-_DEF123'), 'export TSL_MCP_TOKEN=abc-_DEF123');
  });

  test('no snippet carries anything shaped like a token', () => {
    for (const client of module.CLIENTS) {
      const text = module.snippet(client, ORIGIN);
      assert.doesNotMatch(text, /[A-Za-z0-9_-]{43}/, client);
      assert.ok(text.includes(URL_), client);
    }
  });
});
