// The credential broker across processes: a host process holds the unlocked vault and its broker
// (as the web server does), and an agent's `tessalin serve`, driven by the official MCP client,
// reaches it only through the broker socket. The secret stored by the owner is used by an approved
// command and must appear nowhere else: in no tool result, no output of either process, no file of
// the vault.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { chmodSync, readFileSync, readdirSync, statSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { after, before, test } from 'node:test';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

import { PROGRAM, freshFolder, oneLine, sha256 } from './support.mjs';

const HOST = process.env.TSL_E2E_BROKER_HOST;
const UNAVAILABLE =
  'Secure operation unavailable or denied. Unlock TSL, enable the required scope and check item ' +
  'revisions/action approval.';
const DISABLED = {
  enabled: false,
  raw_values: false,
  action: 'Unlock TSL and enable scoped Agent access in the secure vault.',
};
// Generous bound on one answer of the host; never decides a pass.
const ANSWER_LIMIT_MS = 20000;

// A value no test text contains by chance.
const SECRET = `e2e-${sha256(String(process.hrtime.bigint())).slice(0, 32)}-secret`;

const vault = freshFolder('broker-vault');
const work = freshFolder('broker-work');

// The owner's process, spoken to line by line.
class Host {
  constructor() {
    this.child = spawn(HOST, [vault], { stdio: ['pipe', 'pipe', 'pipe'] });
    this.stdout = '';
    this.stderr = '';
    this.waiting = [];
    this.lines = [];
    this.child.stderr.on('data', (chunk) => {
      this.stderr += chunk.toString('utf8');
    });
    createInterface({ input: this.child.stdout }).on('line', (line) => {
      this.stdout += `${line}\n`;
      const waiter = this.waiting.shift();
      if (waiter) waiter(line);
      else this.lines.push(line);
    });
    this.exited = new Promise((resolve) => this.child.on('close', resolve));
  }

  next() {
    if (this.lines.length > 0) return Promise.resolve(JSON.parse(this.lines.shift()));
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`no answer from the host: ${this.stderr}`)), ANSWER_LIMIT_MS);
      this.waiting.push((line) => {
        clearTimeout(timer);
        resolve(JSON.parse(line));
      });
    });
  }

  async send(command) {
    this.child.stdin.write(`${JSON.stringify(command)}\n`);
    const answer = await this.next();
    assert.equal(answer.error, undefined, `${command.op}: ${answer.error}`);
    return answer;
  }

  async close() {
    this.child.stdin.end();
    return this.exited;
  }
}

let host;
let client;
let serveStderr = '';
// Every text a tool call returned, to be searched for the secret at the end.
const seen = [];

before(async () => {
  assert.ok(HOST, 'TSL_E2E_BROKER_HOST is not set; run the end-to-end tests through run.sh');
  host = new Host();
  assert.deepEqual(await host.next(), { ready: true });
  const transport = new StdioClientTransport({
    command: PROGRAM,
    args: ['--vault', vault, 'serve'],
    stderr: 'pipe',
  });
  transport.stderr.on('data', (chunk) => {
    serveStderr += chunk.toString('utf8');
  });
  client = new Client({ name: 'tessalin-e2e-broker', version: '1.0.0' });
  await client.connect(transport);
});

after(async () => {
  await client?.close();
  if (host) await host.close();
});

async function call(name, args = {}) {
  const result = await client.callTool({ name, arguments: args });
  seen.push(JSON.stringify(result));
  assert.notEqual(result.isError, true, `${name} failed: ${result.content?.[0]?.text}; stderr: ${serveStderr}`);
  const value = JSON.parse(result.content[0].text);
  assert.equal(result.content[0].text, oneLine(value));
  return value;
}

async function refused(name, args = {}) {
  const result = await client.callTool({ name, arguments: args });
  seen.push(JSON.stringify(result));
  assert.equal(result.isError, true, `${name} unexpectedly succeeded`);
  return result.structuredContent.error;
}

// Every file below a folder, with its bytes.
function filesBelow(folder) {
  const found = [];
  for (const name of readdirSync(folder)) {
    const file = path.join(folder, name);
    const info = statSync(file);
    if (info.isDirectory()) found.push(...filesBelow(file));
    else if (info.isFile()) found.push({ file, bytes: readFileSync(file) });
  }
  return found;
}

test('an agent works with a secret only through the broker, and never sees it', async () => {
  assert.deepEqual(await call('secure_agent_status'), DISABLED);
  assert.deepEqual(await refused('secure_items'), {
    code: 'permission_denied',
    message: UNAVAILABLE,
    action: 'Choose an accessible local path.',
  });

  const { id: itemId } = await host.send({ op: 'item', title: 'Service token', secret: SECRET });
  const granted = await host.send({ op: 'grant', item_ids: [itemId], manage: true, generate: true, minutes: 5 });
  assert.equal(granted.enabled, true);

  const status = await call('secure_agent_status');
  assert.equal(status.enabled, true);
  assert.deepEqual(status.item_ids, [itemId]);
  assert.equal(status.manage, true);
  assert.equal(status.raw_values, false);
  assert.ok(status.remaining_seconds > 290 && status.remaining_seconds <= 300);

  const items = await call('secure_items');
  assert.equal(items.items.length, 1);
  assert.deepEqual(Object.keys(items.items[0]), ['id', 'title', 'username', 'kind', 'archived', 'revision']);
  assert.equal(items.items[0].title, 'Service token');

  const generated = await call('secure_generate', { title: 'Generated key' });
  assert.equal(generated.status, 'generated_and_encrypted');
  assert.equal(generated.value_returned, false);
  assert.equal((await call('secure_items')).items.length, 2);

  // The approved command writes the SHA-256 of the secret it is given, nothing else.
  writeFileSync(
    path.join(work, 'digest.sh'),
    "printf '%s' \"$SERVICE_TOKEN\" | sha256sum | cut -d' ' -f1 > digest.txt\n" +
      'echo "$SERVICE_TOKEN"; echo "$SERVICE_TOKEN" >&2\n',
  );
  chmodSync(path.join(work, 'digest.sh'), 0o644);
  const proposed = await call('secure_propose_action', {
    title: 'Digest the token',
    executable: '/bin/sh',
    argv: ['digest.sh'],
    cwd: work,
    env: { SERVICE_TOKEN: itemId },
  });
  assert.equal(proposed.status, 'pending_human_approval');
  assert.deepEqual(await call('secure_actions'), {
    actions: [{ id: proposed.id, title: 'Digest the token', approved: false }],
  });
  // Not yet approved, not granted: the run is refused with the client's text only.
  assert.equal((await refused('secure_run', { action_id: proposed.id })).message, UNAVAILABLE);

  assert.deepEqual(await host.send({ op: 'approve', action_id: proposed.id }), { approved: true });
  await host.send({
    op: 'grant',
    item_ids: [itemId, generated.id],
    action_ids: [proposed.id],
    manage: true,
    minutes: 5,
  });
  const run = await call('secure_run', { action_id: proposed.id });
  assert.deepEqual(Object.keys(run), ['run_id', 'action_id', 'status', 'exit_code', 'output_returned']);
  assert.equal(run.status, 'completed');
  assert.equal(run.exit_code, 0);
  assert.equal(run.output_returned, false);
  assert.equal(readFileSync(path.join(work, 'digest.txt'), 'utf8'), `${sha256(SECRET)}\n`);

  assert.deepEqual(await host.send({ op: 'revoke' }), { enabled: false });
  assert.deepEqual(await call('secure_agent_status'), DISABLED);
  const toolArguments = {
    secure_items: {},
    secure_actions: {},
    secure_generate: { title: 'After revoke' },
    secure_import_file: { path: path.join(work, 'digest.sh'), title: 'x' },
    secure_update: { identifier: itemId, revision: 'r' },
    secure_archive: { identifier: itemId, revision: 'r' },
    secure_propose_action: { title: 't', executable: '/bin/true', argv: [], cwd: work, env: { A: itemId } },
    secure_run: { action_id: proposed.id },
    secure_revoke: {},
  };
  for (const [name, args] of Object.entries(toolArguments)) {
    const error = await refused(name, args);
    assert.equal(error.code, 'permission_denied', name);
    assert.equal(error.message, UNAVAILABLE, name);
  }

  // The secret is nowhere but in the encrypted vault, and not readable there either.
  for (const text of seen) assert.equal(text.includes(SECRET), false, `a tool result holds the secret: ${text}`);
  assert.equal(serveStderr.includes(SECRET), false);
  assert.equal(host.stdout.includes(SECRET), false);
  assert.equal(host.stderr.includes(SECRET), false);
  const files = filesBelow(vault);
  assert.ok(files.some(({ file }) => path.basename(file) === '.secure-vault.enc'));
  for (const { file, bytes } of files) assert.equal(bytes.includes(SECRET), false, `${file} holds the secret`);
  for (const { file, bytes } of filesBelow(work)) assert.equal(bytes.includes(SECRET), false, `${file} holds the secret`);
});
