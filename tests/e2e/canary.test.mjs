// A day of use against a live `tessalin web` and an agent's `tessalin serve`, with one credential
// whose secret is a random canary: the owner signs in, creates the credential vault, stores the
// credential and a file item, grants agent access; the agent proposes a command, the owner
// approves it, the agent runs it with the canary; the agent generates and rotates a key; the chat
// (against a fake provider) lists and reads everything the model may; a backup is exported; the
// owner signs out. Everything the processes said, wrote, answered or were given is kept, and the
// canary (as itself, URL-encoded and in Base64 at every alignment) must be found in none of it:
// only the encrypted vault file and the owner's own read of the item may hold it.
// The same run shows that the web process cannot be read by a same-user peer (it is
// non-dumpable) and cannot write a core file at any time: from its start line on, before any
// unlock, since a handle on its memory opened early would stay good after the unlock.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { chmodSync, readFileSync, readdirSync, readlinkSync, lstatSync, writeFileSync } from 'node:fs';
import { request } from 'node:http';
import path from 'node:path';
import { after, test } from 'node:test';

import { startFakeProvider, turnResults, lastQuestion, call } from '../browser/fake-provider.mjs';
import { PROGRAM, freshFolder, sha256 } from './support.mjs';

// Generous bound on one answer; it never decides a pass.
const ANSWER_LIMIT_MS = 20000;
const OWNER_PASSWORD = 'canary owner password';
const MASTER = 'canary master passphrase';

// The canary: a random core that nothing else contains, inside characters that URL-encoding and
// form-encoding change.
const CORE = randomBytes(16).toString('hex');
const CANARY = `tsl canary/${CORE}+?&=`;
const FILE_TEXT = `Deploy notes\nThe token is ${CANARY}\n`;

// Every text form the canary could take. The Base64 needles are the part of the encoding that
// depends only on the canary's core, one per alignment of the core in a longer encoded text.
function needles() {
  const forms = [
    ['raw', CANARY],
    ['core', CORE],
    ['URL-encoded', encodeURIComponent(CANARY)],
    ['form-encoded', new URLSearchParams({ v: CANARY }).toString().slice(2)],
  ];
  for (let shift = 0; shift < 3; shift += 1) {
    const encoded = Buffer.concat([Buffer.alloc(shift, 0x78), Buffer.from(CORE)]).toString('base64');
    const stable = encoded.slice(shift === 0 ? 0 : 4, Math.floor((shift + CORE.length) / 3) * 4);
    forms.push([`Base64 (shift ${shift})`, stable]);
    forms.push([`Base64url (shift ${shift})`, stable.replaceAll('+', '-').replaceAll('/', '_')]);
  }
  return forms.map(([name, text]) => [name, Buffer.from(text)]);
}
const NEEDLES = needles();

// The names of the canary forms found in some bytes.
function hits(bytes) {
  const buffer = Buffer.isBuffer(bytes) ? bytes : Buffer.from(String(bytes));
  return NEEDLES.filter(([, needle]) => buffer.includes(needle)).map(([name]) => name);
}

// When the tests run as root, the product runs as the same user without capabilities, as it does
// for everyone else: only then does a peer without capabilities (the probe below) meet the same
// access rules the kernel applies between two processes of one ordinary user.
const ROOT = process.getuid() === 0;
const AS_PEER = ROOT ? ['setpriv', '--inh-caps=-all', '--bounding-set=-all', '--'] : [];

// What was seen during the day, searched at its end: {where, bytes}.
const responses = [];
const mcpMessages = [];
const outputs = [];
const environs = [];
const excluded = [];
const started = [];

function productArgv(args) {
  return [...AS_PEER, PROGRAM, ...args];
}

function spawnProduct(args, env = {}) {
  const argv = productArgv(args);
  const child = spawn(argv[0], argv.slice(1), { stdio: ['pipe', 'pipe', 'pipe'], env: { ...process.env, ...env } });
  started.push(child);
  return child;
}

after(() => {
  for (const child of started) if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
});

// Output of a child kept whole, with a wait for a line that matches.
class Output {
  constructor(child, label) {
    this.out = Buffer.alloc(0);
    this.err = Buffer.alloc(0);
    child.stdout.on('data', (chunk) => {
      this.out = Buffer.concat([this.out, chunk]);
    });
    child.stderr.on('data', (chunk) => {
      this.err = Buffer.concat([this.err, chunk]);
    });
    this.exited = new Promise((resolve) => child.on('close', (code, signal) => resolve({ code, signal })));
    this.label = label;
  }

  keep() {
    outputs.push({ where: `${this.label} stdout`, bytes: this.out });
    outputs.push({ where: `${this.label} stderr`, bytes: this.err });
  }
}

async function waitFor(check, what) {
  const deadline = Date.now() + ANSWER_LIMIT_MS;
  for (;;) {
    const value = check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

// ---- The web process over HTTP ----

let port = 0;
let cookie = '';
let session = '';

// One request; the answer's head and body are kept for the search unless it is the owner's read
// of a secret, which is the one answer allowed to hold it.
function http(method, target, { headers = {}, body, secretAnswer = false } = {}) {
  return new Promise((resolve, reject) => {
    const payload = body === undefined ? undefined : Buffer.from(typeof body === 'string' ? body : JSON.stringify(body));
    const all = { ...headers };
    if (payload) all['Content-Length'] = String(payload.length);
    const sent = request({ host: '127.0.0.1', port, method, path: target, headers: all, agent: false, timeout: ANSWER_LIMIT_MS }, (answer) => {
      const chunks = [];
      answer.on('data', (chunk) => chunks.push(chunk));
      answer.on('end', () => {
        const bytes = Buffer.concat(chunks);
        const head = Buffer.from(`${answer.statusCode}\n${answer.rawHeaders.join('\n')}\n\n`);
        (secretAnswer ? excluded : responses).push({ where: `${method} ${target}`, bytes: Buffer.concat([head, bytes]) });
        const text = bytes.toString('utf8');
        resolve({ status: answer.statusCode, headers: answer.headers, text, json: () => JSON.parse(text) });
      });
    });
    sent.on('timeout', () => sent.destroy(new Error(`no answer to ${method} ${target}`)));
    sent.on('error', reject);
    if (payload) sent.write(payload);
    sent.end();
  });
}

function origin() {
  return `http://127.0.0.1:${port}`;
}

async function api(method, target, body, expected = 200) {
  const headers = { Cookie: cookie };
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  const answer = await http(method, target, { headers, body });
  assert.equal(answer.status, expected, `${method} ${target}: ${answer.text}`);
  return answer.headers['content-type']?.startsWith('application/json') ? answer.json() : answer.text;
}

async function tool(name, args) {
  return api('POST', `/api/tools/${name}`, args);
}

async function secure(action, body = {}, { secretAnswer = false } = {}) {
  const headers = { Cookie: cookie, Origin: origin(), 'Content-Type': 'application/json', 'X-TSL-Secure-Session': session };
  const answer = await http('POST', `/api/secure/${action}`, { headers, body, secretAnswer });
  assert.equal(answer.status, 200, `secure ${action}: ${answer.text}`);
  return answer.json();
}

// ---- The agent's MCP server, line by line ----

class Agent {
  constructor(vault) {
    this.child = spawnProduct(['--vault', vault, 'serve']);
    this.output = new Output(this.child, 'tessalin serve');
    this.seen = 0;
    this.next = 1;
  }

  _lines() {
    const text = this.output.out.toString('utf8');
    return text.slice(0, text.lastIndexOf('\n') + 1).split('\n').slice(0, -1);
  }

  send(message) {
    const line = `${JSON.stringify(message)}\n`;
    mcpMessages.push({ where: 'MCP request', bytes: Buffer.from(line) });
    this.child.stdin.write(line);
  }

  async request(method, params) {
    const id = this.next++;
    this.send({ jsonrpc: '2.0', id, method, params });
    const line = await waitFor(() => this._lines()[this.seen], `the answer to ${method}`);
    this.seen += 1;
    mcpMessages.push({ where: 'MCP answer', bytes: Buffer.from(`${line}\n`) });
    const answer = JSON.parse(line);
    assert.equal(answer.id, id);
    return answer;
  }

  async ready() {
    assert.ok((await this.request('initialize', {})).result);
    this.send({ jsonrpc: '2.0', method: 'notifications/initialized' });
  }

  async tool(name, args = {}) {
    const answer = await this.request('tools/call', { name, arguments: args });
    assert.notEqual(answer.result.isError, true, `${name}: ${answer.result.content[0].text}`);
    return JSON.parse(answer.result.content[0].text);
  }

  async close() {
    this.child.stdin.end();
    return this.output.exited;
  }
}

// ---- Processes, environments and the peer probe ----

function readEnviron(pid, where) {
  try {
    environs.push({ where: `${where} /proc/${pid}/environ`, bytes: readFileSync(`/proc/${pid}/environ`) });
    return true;
  } catch (error) {
    // Only a process that no peer may read (non-dumpable) hides its environment from this user.
    if (error.code !== 'EACCES' || ROOT) throw error;
    return false;
  }
}

// Whether another process of the same user, without capabilities, can read the process's
// environment (what a debugger, a core dumper or a curious peer would need).
function peerCanRead(pid) {
  const argv = [...AS_PEER, 'cat', `/proc/${pid}/environ`];
  const probe = spawnSync(argv[0], argv.slice(1));
  if (probe.error) throw probe.error;
  if (probe.status === 0) {
    environs.push({ where: `peer read of /proc/${pid}/environ`, bytes: probe.stdout });
    return true;
  }
  assert.match(probe.stderr.toString(), /Permission denied/, `the probe failed otherwise: ${probe.stderr}`);
  return false;
}

function coreLimit(pid) {
  const line = readFileSync(`/proc/${pid}/limits`, 'utf8').split('\n').find((l) => l.startsWith('Max core file size'));
  return line.split(/\s{2,}/)[1];
}

// The parent of every process, read from /proc at one moment.
function processParents() {
  const parents = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      parents.set(Number(name), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch {
      // Gone meanwhile.
    }
  }
  return parents;
}

// Every descendant of a process in one reading of the parents, parents before their children.
function descendants(parents, root) {
  const found = [];
  const walk = (pid) => {
    for (const [child, parent] of parents) {
      if (parent === pid) {
        found.push(child);
        walk(child);
      }
    }
  };
  walk(root);
  return found;
}

// Every file below a folder, symbolic links not followed.
function filesBelow(folder) {
  const found = [];
  for (const name of readdirSync(folder)) {
    const file = path.join(folder, name);
    const info = lstatSync(file);
    if (info.isDirectory()) found.push(...filesBelow(file));
    else if (info.isFile()) found.push(file);
  }
  return found;
}

// Every tool the chat's model may run by itself.
const CHAT_READS = [
  'read', 'health', 'search', 'similar', 'read_many', 'schema_get', 'photos_list', 'capabilities', 'history_diff', 'history_list',
  'history_read', 'list_records', 'read_section', 'contacts_list', 'list_archived', 'list_proposals', 'attachment_list',
  'attachment_read', 'collections_list', 'user_profile_get',
];

// ---- The fake model: reads everything it may, then prepares one change ----

function model(body) {
  const question = lastQuestion(body);
  const results = turnResults(body);
  const value = (id) => results.find((r) => r.id === id)?.value;
  if (question.startsWith('Tag')) {
    if (results.length === 0) return { role: 'assistant', content: null, tool_calls: [call('s', 'search', { query: 'harbour survey', fields: ['id', 'revision', 'tags'] })] };
    if (results.length === 1) {
      const hit = value('s').results[0];
      return { role: 'assistant', content: '', tool_calls: [call('o', 'organize', { identifier: hit.id, revision: hit.revision, tags: [...hit.tags, 'checked'] })] };
    }
    return { role: 'assistant', content: 'Prepared a tag change; it runs when you approve it.' };
  }
  if (results.length === 0) {
    return {
      role: 'assistant',
      content: null,
      tool_calls: [
        call('c1', 'capabilities', {}),
        call('c2', 'health', {}),
        call('c3', 'schema_get', {}),
        call('c4', 'collections_list', {}),
        call('c5', 'list_records', { limit: 50 }),
        call('c6', 'search', { query: 'harbour' }),
        call('c7', 'contacts_list', {}),
        call('c8', 'list_archived', {}),
        call('c9', 'list_proposals', {}),
        call('c10', 'user_profile_get', {}),
        call('c11', 'secure_items', {}),
        call('c12', 'open_workspace_panel', { panel: 'secure' }),
      ],
    };
  }
  const records = value('c5').results;
  const harbour = records.find((r) => r.title === 'Harbour survey');
  if (results.length === 12) {
    return {
      role: 'assistant',
      content: null,
      tool_calls: [
        call('d1', 'read_many', { identifiers: records.map((r) => r.id) }),
        ...records.map((r, i) => call(`r${i}`, 'read', { identifier: r.id })),
        call('d2', 'read_section', { identifier: harbour.id, section: 'Depth' }),
        call('d3', 'similar', { identifier: harbour.id }),
        call('d4', 'history_list', { identifier: harbour.id }),
        call('d5', 'attachment_list', { identifier: harbour.id }),
        call('d6', 'photos_list', { identifier: harbour.id }),
        call('d7', 'secure_agent_status', {}),
      ].slice(0, 12),
    };
  }
  const history = value('d4');
  if (!value('e1')) {
    const attachment = value('d5')[0].id;
    return {
      role: 'assistant',
      content: null,
      tool_calls: [
        call('e1', 'history_read', { identifier: harbour.id, version: history.at(-1).revision }),
        call('e2', 'history_diff', { identifier: harbour.id, version: history.at(-1).revision }),
        call('e3', 'attachment_read', { attachment_id: attachment }),
        call('e4', 'read_attachment_content', { attachment_id: attachment }),
        call('e5', 'export_backup', { path: 'chat-backup.zip' }),
      ],
    };
  }
  return { role: 'assistant', content: 'I read the harbour survey, its history and its attachment.' };
}

// ---- The day ----

test('a day of use leaves the canary nowhere but in the encrypted vault', async () => {
  const vault = freshFolder('canary-vault');
  const work = freshFolder('canary-work');
  const backup = path.join(work, 'backup.zip');
  const provider = await startFakeProvider(model);
  try {
    // The owner's account, from the command line.
    const account = productArgv(['--vault', vault, 'create-account', 'owner', '--password-stdin']);
    const made = spawnSync(account[0], account.slice(1), { input: JSON.stringify(OWNER_PASSWORD) });
    assert.equal(made.status, 0, made.stderr.toString());
    outputs.push({ where: 'create-account stdout', bytes: made.stdout }, { where: 'create-account stderr', bytes: made.stderr });

    const webChild = spawnProduct(['--vault', vault, 'web', '--port', '0'], {
      TSL_PROVIDER_URL: provider.url,
      DEEPSEEK_API_KEY: 'fake-provider-key',
    });
    const web = new Output(webChild, 'tessalin web');
    const startLine = await waitFor(() => /TSL interface: http:\/\/127\.0\.0\.1:(\d+)\n/.exec(web.out.toString()), 'the start line');
    port = Number(startLine[1]);
    // Right after the start line, long before any unlock, the process has made itself
    // non-dumpable and has no core limit. A kernel with Yama ptrace_scope >= 1 refuses a peer's
    // handle on /proc/<pid>/mem anyway; the environment read below needs only read access,
    // which Yama does not restrict, so its refusal comes from the process itself. Where the
    // tests do not run as root, /proc/<pid>/status shows it too: a non-dumpable process's /proc
    // files belong to root.
    assert.equal(peerCanRead(webChild.pid), false, 'a peer reads the web process before the unlock');
    assert.equal(coreLimit(webChild.pid), '0', 'the web process may write a core file before the unlock');
    if (!ROOT) assert.equal(lstatSync(`/proc/${webChild.pid}/status`).uid, 0, '/proc/<pid>/status shows a dumpable process');
    const agent = new Agent(vault);
    await agent.ready();
    const webExe = readlinkSync(`/proc/${webChild.pid}/exe`);
    readEnviron(webChild.pid, 'web before unlock');

    // Sign in with the login form, as the browser does.
    const form = await http('POST', '/auth/login', {
      headers: { Origin: origin(), 'Content-Type': 'application/x-www-form-urlencoded' },
      body: new URLSearchParams({ username: 'owner', password: OWNER_PASSWORD }).toString(),
    });
    assert.equal(form.status, 303, form.text);
    cookie = form.headers['set-cookie'][0].split(';')[0];
    await api('GET', '/');

    // The credential vault, a credential holding the canary and a file item holding it too.
    const created = await secure('unlock', { password: MASTER, create: true });
    session = created.session;
    assert.equal(peerCanRead(webChild.pid), false, 'an unlocked web process is readable by a peer');
    assert.equal(peerCanRead(agent.child.pid), true, 'the probe reads an ordinary process of the same user');
    assert.equal(coreLimit(webChild.pid), '0', 'an unlocked web process may write a core file');

    const credential = await secure('put', { title: 'Deploy token', username: 'deploy', secret: CANARY, note: `rotate ${CANARY} monthly` });
    const fileItem = await secure('put', {
      title: 'Deploy notes',
      file_name: 'deploy.txt',
      file_base64: Buffer.from(FILE_TEXT).toString('base64'),
    });
    const listed = await secure('list');
    assert.deepEqual(listed.items.map((item) => item.title), ['Deploy token', 'Deploy notes']);
    // The owner's explicit reads hold the canary, raw and in Base64: the search below finds it
    // where it is.
    const read = await secure('read', { identifier: credential.id }, { secretAnswer: true });
    assert.equal(read.secret, CANARY);
    const readFile = await secure('read', { identifier: fileItem.id }, { secretAnswer: true });
    assert.equal(Buffer.from(readFile.file_base64, 'base64').toString(), FILE_TEXT);
    assert.deepEqual(hits(JSON.stringify(read)), ['raw', 'core']);
    assert.ok(hits(readFile.file_base64).some((name) => name.startsWith('Base64 ')), 'the Base64 search finds the file');

    // Agent access; the agent proposes a command that uses the credential.
    await secure('agent-enable', { item_ids: [credential.id, fileItem.id], manage: true, generate: true, minutes: 5 });
    const status = await agent.tool('secure_agent_status');
    assert.equal(status.enabled, true);
    assert.deepEqual((await agent.tool('secure_items')).items.map((item) => item.id).sort(), [credential.id, fileItem.id].sort());
    writeFileSync(
      path.join(work, 'deploy.sh'),
      "printf '%s' \"$DEPLOY_TOKEN\" | sha256sum | cut -d' ' -f1 > used.txt\n" +
        'echo "$DEPLOY_TOKEN"; echo "$DEPLOY_TOKEN" >&2\nsleep 1\n',
    );
    chmodSync(path.join(work, 'deploy.sh'), 0o644);
    const proposed = await agent.tool('secure_propose_action', {
      title: 'Deploy',
      executable: '/bin/sh',
      argv: ['deploy.sh'],
      cwd: work,
      env: { DEPLOY_TOKEN: credential.id },
    });
    assert.equal(proposed.status, 'pending_human_approval');

    // The owner sees the proposal, approves it and grants it.
    const state = await secure('agent-state');
    assert.deepEqual(state.actions.map((a) => [a.id, a.approved]), [[proposed.id, false]]);
    assert.deepEqual(await secure('action-approve', { action_id: proposed.id }), { approved: true });
    await secure('agent-enable', {
      item_ids: [credential.id, fileItem.id],
      action_ids: [proposed.id],
      manage: true,
      generate: true,
      minutes: 5,
    });

    // The agent runs it; meanwhile every process below the web server but the command itself
    // (its supervisor) is read.
    const running = agent.tool('secure_run', { action_id: proposed.id });
    const { parents, command } = await waitFor(() => {
      const now = processParents();
      for (const pid of descendants(now, webChild.pid)) {
        try {
          if (readlinkSync(`/proc/${pid}/exe`) !== webExe) return { parents: now, command: pid };
        } catch {
          // Not ours to read (a non-dumpable fork of the server), or gone.
        }
      }
      return null;
    }, 'the brokered command');
    // From the same reading: the command with everything it started, and the rest.
    const commandFamily = new Set([command, ...descendants(parents, command)]);
    const supervisors = descendants(parents, webChild.pid).filter((pid) => !commandFamily.has(pid));
    assert.ok(supervisors.length >= 1, 'no supervisor of the command was found');
    for (const pid of supervisors) readEnviron(pid, 'command supervisor');
    const run = await running;
    assert.deepEqual([run.status, run.exit_code, run.output_returned], ['completed', 0, false]);
    assert.equal(readFileSync(path.join(work, 'used.txt'), 'utf8'), `${sha256(CANARY)}\n`);

    // Generate and rotate.
    const generated = await agent.tool('secure_generate', { title: 'Generated key' });
    assert.equal(generated.value_returned, false);
    const rotated = await agent.tool('secure_update', { identifier: generated.id, revision: generated.revision, rotate: true });
    assert.notEqual(rotated.revision, generated.revision);
    const audit = await secure('agent-state');
    assert.deepEqual(audit.audit.map((entry) => [entry.run_id, entry.status]), [[run.run_id, 'completed']]);

    // The owner's records, as the application makes them.
    const harbour = await api('POST', '/api/records', { title: 'Harbour survey', body: '# Depth\nSoundings at the mouth.\n', source: 'test:canary' }, 201);
    const edited = await api('PUT', `/api/record/${harbour.id}`, { revision: harbour.revision, title: 'Harbour survey', body: '# Depth\nSoundings at the mouth, twice.\n' });
    await tool('attachment_add', { identifier: harbour.id, revision: edited.revision, data_base64: Buffer.from('tide table').toString('base64'), name: 'tides.txt' });
    await tool('contact_create', { title: 'Harbour master', contact: { emails: ['master@example.org'] } });
    const old = await api('POST', '/api/records', { title: 'Old note', body: 'superseded', source: 'test:canary' }, 201);
    await api('POST', '/api/archive', { identifier: old.id, revision: old.revision });
    await tool('propose_update', { target_id: harbour.id, body: 'Soundings, corrected.', reason: 'typo', source: 'test:canary' });
    for (const target of ['/api/vault', '/api/records?q=harbour', '/api/capabilities', '/api/health', '/api/collections', '/api/schema', '/api/archive', '/api/proposals', '/api/account/profile', '/api/chat/status', `/api/record/${harbour.id}`, '/connect']) {
      await api('GET', target);
    }

    // Chat: one turn that lists and reads everything, one that prepares a change the owner
    // approves; the conversation is saved as the application saves it.
    const question = 'What do we know about the harbour?';
    const answer = await api('POST', '/api/chat/complete', { messages: [{ role: 'user', content: question }], scope: 'search' });
    const byStatus = (wanted) => [...new Set(answer.activity.filter((a) => a.status === wanted).map((a) => a.tool))].sort();
    assert.deepEqual(byStatus('failed'), ['export_backup', 'secure_agent_status', 'secure_items'], JSON.stringify(answer.activity));
    assert.deepEqual(byStatus('completed'), [...CHAT_READS, 'open_workspace_panel', 'read_attachment_content'].sort());
    const tagging = await api('POST', '/api/chat/complete', { messages: [{ role: 'user', content: 'Tag the harbour survey as checked' }] });
    assert.equal(tagging.actions.length, 1);
    const approved = await api('POST', '/api/chat/action', { id: tagging.actions[0].id, decision: 'approve' });
    assert.equal(approved.status, 'completed', JSON.stringify(approved));
    const thread = { id: 'day', title: 'Harbour', messages: [{ role: 'user', content: question }, { role: 'assistant', content: answer.content, sources: answer.sources }] };
    await api('POST', '/api/chat/threads', { revision: 0, threads: [thread], tabs: ['day'], active: 'day' });
    await api('GET', '/api/chat/threads');
    assert.equal(provider.requests.length, 4 + 3);

    // A backup, through the tool route as the backup panel does it.
    const exported = await tool('export_backup', { path: backup });
    assert.ok(exported.files > 5);

    // While still unlocked: every long-lived process's environment, and this process's own.
    const unlockedRead = readEnviron(webChild.pid, 'web while unlocked');
    readEnviron(agent.child.pid, 'serve');
    readEnviron(process.pid, 'test and fake provider');

    // Sign out: the vault locks and agent access ends.
    assert.deepEqual(await api('POST', '/api/auth/logout', undefined), { signed_out: true });
    assert.equal((await agent.tool('secure_agent_status')).enabled, false);
    assert.equal((await http('GET', '/api/vault', { headers: { Cookie: cookie } })).status, 401);

    await agent.close();
    webChild.kill('SIGINT');
    const webExit = await web.exited;
    assert.deepEqual(webExit, { code: 0, signal: null }, web.err.toString().slice(-2000));
    web.keep();
    agent.output.keep();

    // ---- The search ----
    const places = [];
    const vaultFile = path.join(vault, '.secure-vault.enc');
    const vaultFiles = filesBelow(vault);
    assert.ok(vaultFiles.includes(vaultFile));
    for (const file of vaultFiles) if (file !== vaultFile) places.push({ where: file, bytes: readFileSync(file) });
    for (const file of filesBelow(work)) if (file !== backup) places.push({ where: file, bytes: readFileSync(file) });
    const listing = spawnSync('python3', [
      '-c',
      'import base64, json, sys, zipfile\n' +
        'archive = zipfile.ZipFile(sys.argv[1])\n' +
        'print(json.dumps({n: base64.b64encode(archive.read(n)).decode() for n in archive.namelist()}))',
      backup,
    ]);
    assert.equal(listing.status, 0, listing.stderr.toString());
    const entries = JSON.parse(listing.stdout.toString());
    assert.ok('.secure-vault.enc' in entries && 'manifest.json' in entries);
    for (const [name, bytes] of Object.entries(entries)) {
      if (name !== '.secure-vault.enc') places.push({ where: `backup entry ${name}`, bytes: Buffer.from(bytes, 'base64') });
    }
    for (const received of provider.requests) {
      places.push({ where: 'provider request', bytes: Buffer.from(JSON.stringify(received)) });
    }
    places.push({ where: 'broker audit', bytes: Buffer.from(JSON.stringify(audit.audit)) });
    places.push(...responses, ...mcpMessages, ...outputs, ...environs);
    assert.ok(responses.length >= 35 && mcpMessages.length >= 15 && environs.length >= 5, `${responses.length} ${mcpMessages.length} ${environs.length}`);
    if (!unlockedRead) console.log('canary: the unlocked web process hid its environment from this user, as a non-dumpable process does');

    const found = places.map(({ where, bytes }) => ({ where, forms: hits(bytes) })).filter(({ forms }) => forms.length > 0);
    assert.deepEqual(found, []);
    // The two explicit reads were the only answers that held it.
    assert.equal(excluded.length, 2);
    for (const { bytes } of excluded) assert.notDeepEqual(hits(bytes), []);
  } finally {
    await provider.close();
  }
});
