// The desktop bridge end to end: the official MCP client with StdioClientTransport spawning
// `tessalin remote-serve` against a live `tessalin server`, plain and behind the HTTPS rig; local
// folders imported, local files attached, backups exported to and restored from local paths; raw
// protocol lines for the bridge's own answers.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

import { issueToken, makeUser, signIn, startCentral } from './central.mjs';
import { PROGRAM, READ_ONLY_TOOLS, TOOL_NAMES, freshFolder } from './support.mjs';
import { freePort, startTunnel } from '../support/https_rig.mjs';

const TLS = process.env.TSL_E2E_TLS;
const SECURE_READ_ONLY = ['secure_agent_status', 'secure_items', 'secure_actions'];

let server;
let tls;
let tunnel;
const tokenFiles = {};
let cache;

function tokenFile(origin, token, label) {
  const file = path.join(freshFolder(`token-${label}`), 'token.json');
  writeFileSync(file, JSON.stringify({ server: origin, token }), { mode: 0o600 });
  return file;
}

before(async () => {
  server = await startCentral();
  makeUser(server.dataRoot, 'alice');
  const session = await signIn(server, 'alice');
  tokenFiles.full = tokenFile(server.origin, await issueToken(server, session), 'full');
  tokenFiles.readonly = tokenFile(server.origin, await issueToken(server, session, { readonly: true }), 'ro');
  cache = freshFolder('cache');

  const tlsPort = await freePort();
  tls = await startCentral({ dataRoot: freshFolder('central-tls'), publicOrigin: `https://127.0.0.1:${tlsPort}` });
  makeUser(tls.dataRoot, 'carol');
  tunnel = await startTunnel(TLS, tls.port, { port: tlsPort });
  const carol = await signIn({ ...tls, origin: tls.origin }, 'carol');
  tokenFiles.tls = tokenFile(tls.origin, await issueToken(tls, carol), 'tls');
});

after(async () => {
  await tunnel?.stop();
  await tls?.stop();
  await server?.stop();
});

const tenantHome = (dataRoot) => {
  const users = readdirSync(path.join(dataRoot, 'users'));
  assert.equal(users.length, 1);
  return path.join(dataRoot, 'users', users[0]);
};

async function withBridge(origin, file, body) {
  const transport = new StdioClientTransport({
    command: PROGRAM,
    args: ['remote-serve', '--server', origin, '--token-file', file, '--cache', cache],
    // The rig's test authority, as a desktop trusting its own company authority would.
    env: { ...process.env, SSL_CERT_FILE: path.join(TLS, 'ca.pem') },
    stderr: 'pipe',
  });
  const client = new Client({ name: 'tessalin-e2e-bridge', version: '1.0.0' });
  const errors = [];
  client.onerror = (error) => errors.push(error.message);
  await client.connect(transport);
  try {
    await body(client);
  } finally {
    await client.close();
  }
  assert.deepEqual(errors, [], 'the client reported errors');
}

const value = (result) => {
  assert.notEqual(result.isError, true, result.content?.[0]?.text);
  return result.structuredContent;
};

describe('remote-serve with the official client', () => {
  test('initializes, lists the full and the read-only scope, and works in the token tenant', async () => {
    await withBridge(server.origin, tokenFiles.full, async (client) => {
      assert.deepEqual(client.getServerVersion(), { name: 'tessalin', version: '1.3.0' });
      const { tools } = await client.listTools();
      assert.deepEqual(tools.map((tool) => tool.name), TOOL_NAMES);
      const made = value(await client.callTool({
        name: 'ingest',
        arguments: { title: 'Bridged note', body: 'written through remote-serve', source: 'e2e:bridge' },
      }));
      assert.ok(existsSync(path.join(tenantHome(server.dataRoot), 'vault', 'records', `${made.id}.md`)));
      const found = value(await client.callTool({ name: 'search', arguments: { query: 'Bridged note' } }));
      assert.ok(JSON.stringify(found).includes(made.id));
      const read = value(await client.callTool({ name: 'read', arguments: { identifier: made.id } }));
      assert.equal(read.title, 'Bridged note');
      // The server's error object comes back as it was: a missing record is not_found.
      const missing = await client.callTool({ name: 'read', arguments: { identifier: 'entry-missing' } });
      assert.equal(missing.isError, true);
      assert.equal(missing.structuredContent.error.code, 'not_found');
    });
    await withBridge(server.origin, tokenFiles.readonly, async (client) => {
      const { tools } = await client.listTools();
      const names = tools.map((tool) => tool.name);
      assert.deepEqual(names, TOOL_NAMES.filter((name) => READ_ONLY_TOOLS.has(name)));
      assert.deepEqual(names.filter((name) => name.startsWith('secure_')), SECURE_READ_ONLY);
      const refused = await client.callTool({ name: 'secure_update', arguments: { identifier: 'x' } });
      assert.equal(refused.isError, true);
      assert.equal(refused.structuredContent.error.message, 'Tool outside this token scope');
      // With no desktop vault unlocked, the status says access is not enabled.
      const status = value(await client.callTool({ name: 'secure_agent_status', arguments: {} }));
      assert.equal(status.enabled, false);
    });
  });

  test('imports a local folder, attaches local files, exports and restores local backups', async () => {
    const local = freshFolder('desktop');
    const notes = path.join(local, 'notes');
    mkdirSync(path.join(notes, 'sub'), { recursive: true });
    writeFileSync(path.join(notes, 'alpha.md'), '# Alpha from the desktop\n\nfirst\n');
    writeFileSync(path.join(notes, 'sub', 'beta.md'), '# Beta from the desktop\n\nsecond\n');
    writeFileSync(path.join(local, 'paper.txt'), 'an attached paper');
    // The smallest PNG: one transparent pixel.
    const png = Buffer.from(
      'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==',
      'base64',
    );
    writeFileSync(path.join(local, 'face.png'), png);
    await withBridge(server.origin, tokenFiles.full, async (client) => {
      const preview = value(await client.callTool({ name: 'import_preview', arguments: { path: notes } }));
      value(await client.callTool({ name: 'import_apply', arguments: { plan_id: preview.plan_id } }));
      const found = value(await client.callTool({ name: 'search', arguments: { query: 'Beta from the desktop' } }));
      assert.ok(JSON.stringify(found).includes('Beta from the desktop'));

      const record = value(await client.callTool({
        name: 'ingest',
        arguments: { title: 'Holder', body: 'attachments', source: 'e2e:bridge' },
      }));
      const attached = value(await client.callTool({
        name: 'attachment_add',
        arguments: { identifier: record.id, revision: record.revision, path: path.join(local, 'paper.txt') },
      }));
      assert.ok(JSON.stringify(attached).includes('att-'));
      const person = value(await client.callTool({
        name: 'ingest',
        arguments: { title: 'Pat', body: '', source: 'e2e:bridge', kind: 'person' },
      }));
      const photo = await client.callTool({
        name: 'photo_add',
        arguments: { identifier: person.id, revision: person.revision, path: path.join(local, 'face.png') },
      });
      assert.notEqual(photo.isError, true, photo.content[0].text);

      const zip = path.join(local, 'backup.zip');
      const exported = value(await client.callTool({ name: 'export_backup', arguments: { path: zip } }));
      assert.equal(exported.path, zip);
      assert.equal(readFileSync(zip).subarray(0, 2).toString('latin1'), 'PK');
      const again = await client.callTool({ name: 'export_backup', arguments: { path: zip } });
      assert.equal(again.isError, true);
      assert.equal(again.structuredContent.error.message, 'Backup destination already exists');
      assert.equal(again.structuredContent.error.code, 'already_exists');

      value(await client.callTool({ name: 'restore_backup', arguments: { path: zip, destination: 'from-desktop' } }));
      const restores = path.join(tenantHome(server.dataRoot), 'exchange', 'restores');
      assert.equal(readdirSync(restores).length, 1);
      const refused = await client.callTool({ name: 'restore_backup', arguments: { path: zip, destination: '..' } });
      assert.equal(refused.structuredContent.error.message, 'Choose a new restore destination name');
    });
  });

  test('works the same through the HTTPS rig', async () => {
    await withBridge(tls.origin, tokenFiles.tls, async (client) => {
      const made = value(await client.callTool({
        name: 'ingest',
        arguments: { title: 'Over TLS', body: 'through stunnel', source: 'e2e:bridge' },
      }));
      const zip = path.join(freshFolder('tls-desktop'), 'b.zip');
      value(await client.callTool({ name: 'export_backup', arguments: { path: zip } }));
      assert.ok(readFileSync(zip).length > 0);
      assert.ok(existsSync(path.join(tenantHome(tls.dataRoot), 'vault', 'records', `${made.id}.md`)));
    });
  });
});

describe('remote-serve raw lines', () => {
  function session(file) {
    const child = spawn(PROGRAM, ['remote-serve', '--server', server.origin, '--token-file', file, '--cache', cache], {
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    let buffered = '';
    const waiting = [];
    child.stdout.on('data', (chunk) => {
      buffered += chunk.toString('utf8');
      let at;
      while ((at = buffered.indexOf('\n')) >= 0) {
        const line = buffered.slice(0, at);
        buffered = buffered.slice(at + 1);
        waiting.shift()?.(line);
      }
    });
    const next = () => new Promise((resolve) => waiting.push(resolve));
    return {
      ask: (line) => {
        const answer = next();
        child.stdin.write(`${line}\n`);
        return answer.then((text) => JSON.parse(text));
      },
      tell: (line) => child.stdin.write(`${line}\n`),
      end: () =>
        new Promise((resolve) => {
          child.on('exit', (code) => resolve({ code, rest: buffered }));
          child.stdin.end();
        }),
    };
  }

  test('answers -32000 until ready, drops other notifications and keeps serving after bad lines', async () => {
    const s = session(tokenFiles.full);
    const first = { jsonrpc: '2.0', error: { code: -32000, message: 'Initialize first' } };
    assert.deepEqual(await s.ask('{"jsonrpc": "2.0", "id": 1, "method": "tools/list"}'), { ...first, id: 1 });
    assert.deepEqual(await s.ask('{"jsonrpc": "2.0", "id": "p", "method": "ping"}'), { ...first, id: 'p' });
    assert.deepEqual(await s.ask('[1, 2]'), {
      jsonrpc: '2.0', id: null, error: { code: -32000, message: 'Invalid JSON-RPC request' },
    });
    const init = await s.ask(JSON.stringify({
      jsonrpc: '2.0', id: 2, method: 'initialize',
      params: { protocolVersion: '2025-03-26', capabilities: {}, clientInfo: { name: 'raw', version: '1' } },
    }));
    assert.equal(init.id, 2);
    assert.ok(init.result);
    // A notification of another kind is neither answered nor makes the bridge ready.
    s.tell('{"jsonrpc": "2.0", "method": "notifications/cancelled", "params": {}}');
    assert.deepEqual(await s.ask('{"jsonrpc": "2.0", "id": 3, "method": "tools/list"}'), { ...first, id: 3 });
    s.tell('{"jsonrpc": "2.0", "method": "notifications/initialized"}');
    const listed = await s.ask('{"jsonrpc": "2.0", "id": 4, "method": "tools/list"}');
    assert.equal(listed.result.tools.length, TOOL_NAMES.length);
    const outside = await s.ask(JSON.stringify({
      jsonrpc: '2.0', id: 5, method: 'tools/call', params: { name: 'no_such_tool', arguments: {} },
    }));
    assert.equal(outside.result.isError, true);
    assert.equal(outside.result.structuredContent.error.message, 'Tool outside this token scope');
    const ended = await s.end();
    assert.equal(ended.code, 0);
    assert.equal(ended.rest, '');
  });
});
