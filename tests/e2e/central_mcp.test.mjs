// Agents over HTTP: the official MCP client with StreamableHTTPClientTransport and a bearer token
// against a live `tessalin server`, plain and behind the HTTPS rig; raw requests for what a client
// library would never send; and `tessalin remote-login` against the same server.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { connect } from 'node:net';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  HTTP_INSTRUCTIONS,
  PASSWORD,
  api,
  httpClient,
  issueToken,
  makeUser,
  signIn,
  startCentral,
} from './central.mjs';
import { PROGRAM, READ_ONLY_TOOLS, TOOL_NAMES, freshFolder } from './support.mjs';
import { freePort, startTunnel } from '../support/https_rig.mjs';

const TLS = process.env.TSL_E2E_TLS;
const READ_ONLY_NAMES = TOOL_NAMES.filter((name) => READ_ONLY_TOOLS.has(name));
const SAVED = 'MCP credentials saved privately. Token value was not printed.\n';

let server;
let tls;
let tunnel;
const sessions = {};
const tokens = {};

before(async () => {
  server = await startCentral();
  for (const name of ['alice', 'bob']) makeUser(server.dataRoot, name);
  sessions.alice = await signIn(server, 'alice');
  sessions.bob = await signIn(server, 'bob');
  tokens.alice = await issueToken(server, sessions.alice);
  tokens.aliceReadonly = await issueToken(server, sessions.alice, { readonly: true });
  tokens.bob = await issueToken(server, sessions.bob);

  // The same data root served a second time with an https origin, stunnel in front.
  const tlsPort = await freePort();
  tls = await startCentral({ dataRoot: freshFolder('central-tls'), publicOrigin: `https://127.0.0.1:${tlsPort}` });
  makeUser(tls.dataRoot, 'carol');
  tunnel = await startTunnel(TLS, tls.port, { port: tlsPort });
});

after(async () => {
  await tunnel?.stop();
  await tls?.stop();
  await server?.stop();
});

const text = (result) => result.content[0].text;

async function withClient(origin, token, body, options) {
  const opened = await httpClient(origin, token, options);
  try {
    await body(opened.client, opened.transport);
  } finally {
    await opened.client.close();
  }
  assert.deepEqual(opened.errors, [], 'the client reported errors');
}

describe('the official client over HTTP', () => {
  test('connects with its default negotiation, lists the 56 tools, calls and closes', async () => {
    await withClient(server.origin, tokens.alice, async (client, transport) => {
      assert.deepEqual(client.getServerVersion(), { name: 'tessalin', version: '1.3.0' });
      assert.deepEqual(client.getServerCapabilities(), { tools: {} });
      assert.equal(client.getInstructions(), HTTP_INSTRUCTIONS);
      assert.equal(transport.protocolVersion, '2025-03-26');
      const { tools } = await client.listTools();
      assert.deepEqual(
        tools.map((tool) => tool.name),
        TOOL_NAMES,
      );
      const pinged = await client.ping();
      assert.deepEqual(pinged, {});
    });
  });

  test('a client pinned to the older protocol connects too', async () => {
    // The client asks for 2025-03-26 in its initialize, as a client of that revision does.
    const pinned = async (url, init) => {
      if (init?.body && typeof init.body === 'string') {
        const message = JSON.parse(init.body);
        if (message.method === 'initialize') {
          message.params.protocolVersion = '2025-03-26';
          return fetch(url, { ...init, body: JSON.stringify(message) });
        }
      }
      return fetch(url, init);
    };
    await withClient(
      server.origin,
      tokens.alice,
      async (client, transport) => {
        assert.equal(transport.protocolVersion, '2025-03-26');
        assert.equal((await client.listTools()).tools.length, 56);
      },
      { fetch: pinned },
    );
  });

  test('a read-only token lists exactly the read-only tools, in registry order', async () => {
    await withClient(server.origin, tokens.aliceReadonly, async (client) => {
      const { tools } = await client.listTools();
      assert.deepEqual(
        tools.map((tool) => tool.name),
        READ_ONLY_NAMES,
      );
      for (const tool of tools) assert.equal(tool.annotations.readOnlyHint, true, tool.name);
      const refused = await client.callTool({
        name: 'ingest',
        arguments: { title: 'x', body: 'y', source: 'z' },
      });
      assert.equal(refused.isError, true);
      assert.equal(refused.structuredContent.error.message, 'Tool outside token scope');
    });
  });

  test('search, read, ingest and organize land in the token\'s tenant and nowhere else', async () => {
    let record;
    await withClient(server.origin, tokens.alice, async (client) => {
      const made = await client.callTool({
        name: 'ingest',
        arguments: { title: 'Alice plans a trip to Tabriz', body: 'Ferry times', source: 'e2e:alice' },
      });
      assert.notEqual(made.isError, true, text(made));
      record = made.structuredContent;
      const organized = await client.callTool({
        name: 'organize',
        arguments: { identifier: record.id, revision: record.revision, tags: ['travel'] },
      });
      assert.notEqual(organized.isError, true, text(organized));
      assert.deepEqual(organized.structuredContent.tags, ['travel']);
      record = organized.structuredContent;
    });
    await withClient(server.origin, tokens.aliceReadonly, async (client) => {
      const found = await client.callTool({ name: 'search', arguments: { query: 'Tabriz' } });
      assert.deepEqual(
        found.structuredContent.results.map((hit) => hit.id),
        [record.id],
      );
      const read = await client.callTool({ name: 'read', arguments: { identifier: record.id } });
      assert.equal(read.structuredContent.revision, record.revision);
    });
    await withClient(server.origin, tokens.bob, async (client) => {
      const found = await client.callTool({ name: 'search', arguments: { query: 'Tabriz' } });
      assert.equal(found.structuredContent.total, 0);
      const read = await client.callTool({ name: 'read', arguments: { identifier: record.id } });
      assert.equal(read.isError, true);
      assert.equal(read.structuredContent.error.code, 'not_found');
      const listed = await client.callTool({ name: 'list_proposals', arguments: {} });
      assert.deepEqual(listed.structuredContent, { records: [] });
    });
  });

  test('a revoked token fails at once with 401', async () => {
    const doomed = await issueToken(server, sessions.alice);
    const opened = await httpClient(server.origin, doomed);
    assert.equal((await opened.client.listTools()).tools.length, 56);
    const hash = createHash('sha256').update(doomed).digest('hex');
    const revoked = await api(server, '/api/auth/tokens', { token: sessions.alice, body: { revoke: hash } });
    assert.deepEqual(revoked.json, { revoked: true });
    await assert.rejects(opened.client.listTools(), (error) => error.code === 401 && /Authentication required/.test(error.message));
    await opened.client.close();
    const raw = await api(server, '/mcp', { token: doomed, body: { jsonrpc: '2.0', id: 1, method: 'ping' } });
    assert.equal(raw.status, 401);
    assert.deepEqual(raw.json, { error: 'Authentication required', code: 'authentication_required' });
  });

  test('through the HTTPS rig', async () => {
    const session = await signIn({ origin: tunnel.origin }, 'carol');
    const token = await issueToken({ origin: tunnel.origin }, session);
    await withClient(tunnel.origin, token, async (client) => {
      assert.equal(client.getInstructions(), HTTP_INSTRUCTIONS);
      assert.equal((await client.listTools()).tools.length, 56);
      const made = await client.callTool({
        name: 'ingest',
        arguments: { title: 'Carol over TLS', body: 'b', source: 'e2e:carol' },
      });
      assert.notEqual(made.isError, true, text(made));
    });
  });
});

// One request written byte by byte; resolves with the first answer the server sends, without
// sending more than `head` and `body`.
function rawExchange(port, head, body = '') {
  return new Promise((resolve, reject) => {
    const socket = connect(port, '127.0.0.1');
    let answer = '';
    const timer = setTimeout(() => {
      socket.destroy();
      reject(new Error(`no answer; so far: ${answer}`));
    }, 10000);
    socket.on('connect', () => socket.write(head + body));
    socket.on('data', (chunk) => {
      answer += chunk.toString('utf8');
    });
    socket.on('end', () => {
      clearTimeout(timer);
      resolve(answer);
    });
    socket.on('error', (error) => {
      clearTimeout(timer);
      if (answer) resolve(answer);
      else reject(error);
    });
  });
}

describe('raw HTTP', () => {
  test('ids come back as written', async () => {
    const cases = [
      ['18446744073709551616', '18446744073709551616'],
      ['1e400', '1e400'],
      ['"a-string"', '"a-string"'],
      [undefined, 'null'],
    ];
    for (const [id, echoed] of cases) {
      const body = id === undefined ? '{"jsonrpc": "2.0", "method": "ping"}' : `{"jsonrpc": "2.0", "id": ${id}, "method": "ping"}`;
      const response = await fetch(`${server.origin}/mcp`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${tokens.alice}` },
        body,
      });
      assert.equal(response.status, 200);
      assert.equal(await response.text(), `{"jsonrpc": "2.0", "id": ${echoed}, "result": {}}`);
    }
  });

  test('authentication and the size are checked before the body is read', async () => {
    const head = (extra) =>
      `POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:${server.port}\r\nContent-Type: application/json\r\n${extra}\r\n`;
    // No body follows either head: the answer comes without it.
    const unauthenticated = await rawExchange(server.port, head('Content-Length: 1000\r\n'));
    assert.match(unauthenticated, /^HTTP\/1\.0 401 /);
    assert.match(unauthenticated, /\{"error": "Authentication required", "code": "authentication_required"\}$/);
    const oversized = await rawExchange(
      server.port,
      head(`Authorization: Bearer ${tokens.alice}\r\nContent-Length: 24000001\r\n`),
    );
    assert.match(oversized, /^HTTP\/1\.0 400 /);
    assert.match(oversized, /\{"error": "Invalid payload size"\}$/);
  });

  test('a token in the query string is never accepted', async () => {
    for (const query of [`access_token=${tokens.alice}`, `token=${tokens.alice}`]) {
      const response = await fetch(`${server.origin}/mcp?${query}`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: '{"jsonrpc": "2.0", "id": 1, "method": "ping"}',
      });
      assert.equal(response.status, 401);
    }
  });

  test('GET and DELETE answer 405 with Allow: POST', async () => {
    for (const method of ['GET', 'DELETE']) {
      const response = await fetch(`${server.origin}/mcp`, { method, headers: { Authorization: `Bearer ${tokens.alice}` } });
      assert.equal(response.status, 405);
      assert.equal(response.headers.get('allow'), 'POST');
      assert.deepEqual(await response.json(), { error: 'Method not allowed' });
    }
  });
});

function remoteLogin(origin, tokenFile, { password = PASSWORD, username = 'alice', readonly = false, env = {} } = {}) {
  const args = ['remote-login', '--server', origin, '--token-file', tokenFile, '--username', username, '--password-stdin'];
  if (readonly) args.push('--readonly');
  const run = spawnSync(PROGRAM, args, {
    input: JSON.stringify(password),
    encoding: 'utf8',
    env: { ...process.env, ...env },
  });
  return { status: run.status, stdout: run.stdout, stderr: run.stderr };
}

async function sessionCount(origin, session) {
  const listed = await api({ origin }, '/api/auth/tokens', { method: 'GET', token: session });
  return listed.json.tokens.filter((row) => row.kind === 'session').length;
}

async function toolNames(origin, token) {
  const opened = await httpClient(origin, token);
  const { tools } = await opened.client.listTools();
  await opened.client.close();
  return tools.map((tool) => tool.name);
}

describe('remote-login', () => {
  for (const rig of ['plain HTTP', 'the HTTPS rig']) {
    test(`saves a private token over ${rig} and prints none`, async () => {
      const origin = rig === 'plain HTTP' ? server.origin : tunnel.origin;
      const username = rig === 'plain HTTP' ? 'alice' : 'carol';
      const env = rig === 'plain HTTP' ? {} : { SSL_CERT_FILE: path.join(TLS, 'ca.pem') };
      const dir = freshFolder('login');
      const session = await signIn({ origin }, username);
      const before = await sessionCount(origin, session);

      for (const readonly of [false, true]) {
        const file = path.join(dir, readonly ? 'readonly' : 'full', 'mcp-token.json');
        const run = remoteLogin(origin, file, { username, readonly, env });
        assert.equal(run.status, 0, run.stderr);
        assert.equal(run.stdout, SAVED);
        assert.equal(run.stderr, '');
        assert.equal(statSync(file).mode & 0o777, 0o600);
        assert.equal(statSync(path.dirname(file)).mode & 0o777, 0o700);
        const saved = JSON.parse(readFileSync(file, 'utf8'));
        assert.deepEqual(Object.keys(saved), ['server', 'token']);
        assert.equal(saved.server, origin);
        assert.match(saved.token, /^[A-Za-z0-9_-]{43}$/);
        assert.equal(run.stdout.includes(saved.token) || run.stderr.includes(saved.token), false);
        assert.deepEqual(await toolNames(origin, saved.token), readonly ? READ_ONLY_NAMES : TOOL_NAMES);
      }
      // Both sign-in sessions of the command were signed out again.
      assert.equal(await sessionCount(origin, session), before);
    });
  }

  test('a wrong password leaves no file and exits 1', () => {
    const file = path.join(freshFolder('login-wrong'), 'mcp-token.json');
    const run = remoteLogin(server.origin, file, { password: 'not the password' });
    assert.equal(run.status, 1);
    assert.equal(run.stdout, '');
    assert.equal(run.stderr, 'Sign in failed.\n');
    assert.equal(existsSync(file), false);
  });

  test('the HTTPS rig is refused without its authority', () => {
    const file = path.join(freshFolder('login-untrusted'), 'mcp-token.json');
    const run = remoteLogin(tunnel.origin, file, { username: 'carol' });
    assert.equal(run.status, 1);
    assert.equal(run.stderr, 'Cannot reach the configured server\n');
    assert.equal(existsSync(file), false);
  });

  test('a failure after the sign-in still signs the session out', async () => {
    const dir = freshFolder('login-blocked');
    writeFileSync(path.join(dir, 'blocked'), 'a file where the folder belongs');
    const file = path.join(dir, 'blocked', 'mcp-token.json');
    const before = await sessionCount(server.origin, sessions.alice);
    const run = remoteLogin(server.origin, file);
    assert.equal(run.status, 1);
    assert.equal(run.stdout, '');
    assert.match(run.stderr, /blocked/);
    assert.equal(existsSync(file), false);
    assert.equal(await sessionCount(server.origin, sessions.alice), before);
  });
});
