// End-to-end MCP benchmarks: drives `tessalin serve` (and, for comparison, the reference MCP memory
// server) over standard input and output with raw JSON-RPC lines, one request at a time, and times
// every round trip from the write of the request line to the arrival of its answer line.
//
//   node bench/mcp_bench.mjs --program P --work W [--vault10k V] [--vault100k V] [--vault-backup V] [--requests N]
//        [--scenarios read,search,peer,import,backup] [--words memory,landlord] [--peer-budget-s 120] [--seed 1] [--json FILE]
//
// Nothing here passes or fails on a time: it prints figures for issue notes and the README.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

const HERE = path.dirname(fileURLToPath(import.meta.url));

function parseArgs(argv) {
  const options = {
    requests: 1000,
    scenarios: 'read,search,peer,import,backup',
    words: 'memory,landlord',
    peerBudgetS: 120,
    seed: 1,
    importFiles: 5000,
  };
  for (let i = 0; i < argv.length; i += 2) {
    const key = argv[i].replace(/^--/, '').replace(/-(\w)/g, (_, c) => c.toUpperCase());
    if (!(i + 1 < argv.length)) throw new Error(`${argv[i]} needs a value`);
    options[key] = argv[i + 1];
  }
  options.requests = Number(options.requests);
  options.seed = Number(options.seed);
  options.importFiles = Number(options.importFiles);
  options.peerBudgetS = Number(options.peerBudgetS);
  options.words = String(options.words).split(',');
  options.scenarios = new Set(String(options.scenarios).split(','));
  if (!options.program || !options.work) throw new Error('--program and --work are required');
  return options;
}

// splitmix64, so that the random identifiers are the same on every run with the same seed.
function random(seed) {
  let state = BigInt.asUintN(64, BigInt(seed));
  return () => {
    state = BigInt.asUintN(64, state + 0x9e3779b97f4a7c15n);
    let z = state;
    z = BigInt.asUintN(64, (z ^ (z >> 30n)) * 0xbf58476d1ce4e5b9n);
    z = BigInt.asUintN(64, (z ^ (z >> 27n)) * 0x94d049bb133111ebn);
    return Number((z ^ (z >> 31n)) >> 11n) / 2 ** 53;
  };
}

function percentile(sorted, p) {
  if (sorted.length === 0) return NaN;
  const rank = Math.ceil((p / 100) * sorted.length) - 1;
  return sorted[Math.min(sorted.length - 1, Math.max(0, rank))];
}

function summary(times) {
  const sorted = [...times].sort((a, b) => a - b);
  return {
    n: sorted.length,
    p50: percentile(sorted, 50),
    p95: percentile(sorted, 95),
    p99: percentile(sorted, 99),
    max: sorted[sorted.length - 1],
  };
}

function peakRssMiB(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const match = /^VmHWM:\s+(\d+) kB/m.exec(status);
  return match ? Number(match[1]) / 1024 : NaN;
}

const progress = (text) => process.stderr.write(`${new Date().toISOString().slice(11, 19)} ${text}\n`);

const msSince = (start) => Number(process.hrtime.bigint() - start) / 1e6;

// One server process spoken to line by line. Answers are matched to requests by order: the
// servers answer strictly one request at a time and the benchmark never has two outstanding.
class Session {
  constructor(command, args, env = {}) {
    this.started = process.hrtime.bigint();
    this.child = spawn(command, args, { stdio: ['pipe', 'pipe', 'pipe'], env: { ...process.env, ...env } });
    this.stderr = '';
    this.child.stderr.on('data', (chunk) => {
      if (this.stderr.length < 4000) this.stderr += chunk;
    });
    this.waiting = null;
    this.nextId = 1;
    createInterface({ input: this.child.stdout, crlfDelay: Infinity }).on('line', (line) => {
      const waiter = this.waiting;
      this.waiting = null;
      if (waiter) waiter(line);
    });
    this.child.on('exit', (code) => {
      if (this.waiting) throw new Error(`server exited (${code}) while a request was open: ${this.stderr}`);
    });
  }

  // Sends one request; resolves with the parsed answer and its round trip in milliseconds.
  async request(method, params) {
    const id = this.nextId++;
    const line = `${JSON.stringify({ jsonrpc: '2.0', id, method, params })}\n`;
    const answered = new Promise((resolve) => {
      this.waiting = resolve;
    });
    const start = process.hrtime.bigint();
    this.child.stdin.write(line);
    const text = await answered;
    const ms = msSince(start);
    const answer = JSON.parse(text);
    if (answer.id !== id) throw new Error(`answer for ${answer.id} while waiting for ${id}`);
    if (answer.error) throw new Error(`${method}: ${JSON.stringify(answer.error)}`);
    return { answer: answer.result, ms, bytes: text.length };
  }

  notify(method, params) {
    this.child.stdin.write(`${JSON.stringify({ jsonrpc: '2.0', method, params })}\n`);
  }

  // A tools/call whose tool failure is an error here: the benchmark only times working calls.
  async call(name, args) {
    const result = await this.request('tools/call', { name, arguments: args });
    if (result.answer.isError) throw new Error(`${name}: ${result.answer.content[0].text}`);
    return result;
  }

  async start() {
    await this.request('initialize', {
      protocolVersion: '2025-03-26',
      capabilities: {},
      clientInfo: { name: 'tessalin-bench', version: '1' },
    });
    this.notify('notifications/initialized', {});
  }

  // Peak resident set of the server so far, then end it by closing its input.
  async stop() {
    const rss = peakRssMiB(this.child.pid);
    this.child.stdin.end();
    if (this.child.exitCode === null) await once(this.child, 'exit');
    return rss;
  }
}

function tessalin(options, vault) {
  return new Session(options.program, ['--vault', vault, 'serve']);
}

function recordIds(vault) {
  return readdirSync(path.join(vault, 'records'))
    .filter((name) => name.endsWith('.md'))
    .map((name) => name.slice(0, -3))
    .sort();
}

// Title, kind and body of a record file: JSON front matter between two "---" lines, then the body.
function readRecord(file) {
  const text = readFileSync(file, 'utf8');
  const end = text.indexOf('\n---\n', 4);
  const front = JSON.parse(text.slice(4, end + 1));
  return { title: front.title, kind: front.kind, body: text.slice(end + 5) };
}

async function timed(count, run) {
  const times = [];
  for (let i = 0; i < count; i++) times.push((await run(i)).ms);
  return summary(times);
}

async function scenarioRead(options, rows) {
  const ids = recordIds(options.vault10k);
  const next = random(options.seed);
  const session = tessalin(options, options.vault10k);
  await session.start();
  const first = await session.call('read', { identifier: ids[0] });
  const stats = await timed(options.requests, () =>
    session.call('read', { identifier: ids[Math.floor(next() * ids.length)] }),
  );
  const rss = await session.stop();
  rows.push({ scenario: `read, ${ids.length} records`, ...stats, first: first.ms, rss });
}

// Runs the client's own code paths once against an empty vault and lets it fall idle, so that a
// first search is not timed while Node.js itself is still compiling and collecting on the same
// cores as the server it waits for.
async function warmClient(options) {
  const vault = path.join(options.work, 'empty-vault');
  mkdirSync(vault, { recursive: true });
  const session = tessalin(options, vault);
  await session.start();
  for (let i = 0; i < 50; i++) await session.call('search', { query: options.words[0], limit: 20 });
  await session.stop();
  await new Promise((resolve) => setTimeout(resolve, 500));
}

async function scenarioSearch(options, rows, vault, label) {
  await warmClient(options);
  const session = tessalin(options, vault);
  await session.start();
  const first = await session.call('search', { query: options.words[0], limit: 20 });
  const afterStart = msSince(session.started);
  progress(`search ${label}: first ${first.ms.toFixed(0)} ms`);
  for (const [index, word] of options.words.entries()) {
    const args = { query: word, limit: 20 };
    const stats = await timed(options.requests, () => session.call('search', args));
    rows.push({
      scenario: `search "${word}" limit 20, ${label}`,
      word,
      vault: label,
      ...stats,
      ...(index === 0 ? { first: first.ms, firstAfterSpawn: afterStart } : {}),
    });
  }
  const rss = await session.stop();
  for (const row of rows) if (row.vault === label && row.scenario.startsWith('search')) row.rss = rss;
}

async function scenarioPeer(options, rows) {
  const bin = path.join(HERE, 'node_modules', '@modelcontextprotocol', 'server-memory', 'dist', 'index.js');
  if (!existsSync(bin)) throw new Error('run `npm ci` in bench/ first (the reference memory server)');
  const memoryFile = path.join(options.work, 'peer-memory.jsonl');
  rmSync(memoryFile, { force: true });
  const ids = recordIds(options.vault10k);
  const session = new Session(process.execPath, [bin], { MEMORY_FILE_PATH: memoryFile });
  await session.start();
  // Titles repeat in generated vaults and the peer keeps only the first entity of a name, so the
  // loaded count is reported next to the record count.
  const entities = ids.map((id) => {
    const record = readRecord(path.join(options.vault10k, 'records', `${id}.md`));
    return { name: record.title, entityType: record.kind, observations: [record.body] };
  });
  const loadStart = process.hrtime.bigint();
  for (let i = 0; i < entities.length; i += 500) {
    await session.call('create_entities', { entities: entities.slice(i, i + 500) });
    progress(`peer: ${Math.min(i + 500, entities.length)} entities loaded`);
  }
  const loadSeconds = msSince(loadStart) / 1000;
  const names = new Set(entities.map((e) => e.name)).size;
  const peerRows = [];
  for (const word of options.words) {
    const first = await session.call('search_nodes', { query: word });
    const found = first.answer.structuredContent.entities.length;
    progress(`peer: first search_nodes "${word}" ${first.ms.toFixed(0)} ms`);
    // The peer answers every match with its whole text, so a common word costs seconds per call:
    // stop after the request count or the time budget, whichever comes first.
    const budgetStart = process.hrtime.bigint();
    const times = [];
    while (times.length < options.requests && (times.length < 5 || msSince(budgetStart) < options.peerBudgetS * 1000)) {
      times.push((await session.call('search_nodes', { query: word })).ms);
    }
    const row = {
      scenario: `peer search_nodes "${word}", ${names} entities`,
      word,
      ...summary(times),
      first: first.ms,
      note: `${found} returned, ${(first.bytes / 1e6).toFixed(1)} MB answer`,
    };
    peerRows.push(row);
    rows.push(row);
  }
  const rss = await session.stop();
  for (const row of peerRows) row.rss = rss;
  peerRows[0].note += `; loaded ${entities.length} records as ${names} entities in ${loadSeconds.toFixed(1)} s`;
}

function writeImportFiles(folder, count, seed) {
  mkdirSync(folder, { recursive: true });
  const next = random(seed);
  const words = ['memory', 'agent', 'note', 'vault', 'search', 'record', 'session', 'import', 'link', 'draft'];
  const pick = () => words[Math.floor(next() * words.length)];
  for (let i = 0; i < count; i++) {
    const name = `note-${String(i).padStart(5, '0')}`;
    const lines = [`# Imported ${name} ${pick()}`, ''];
    for (let p = 0; p < 3; p++) lines.push(Array.from({ length: 12 }, pick).join(' ') + '.', '');
    if (i > 0) lines.push(`See [the previous note](note-${String(i - 1).padStart(5, '0')}.md).`, '');
    writeFileSync(path.join(folder, `${name}.md`), lines.join('\n'));
  }
}

async function scenarioImport(options, rows) {
  const vault = path.join(options.work, 'import-vault');
  const source = path.join(options.work, 'import-source');
  rmSync(vault, { recursive: true, force: true });
  rmSync(source, { recursive: true, force: true });
  mkdirSync(vault, { recursive: true });
  writeImportFiles(source, options.importFiles, options.seed);
  const session = tessalin(options, vault);
  await session.start();
  progress(`import: ${options.importFiles} files written`);
  const preview = await session.call('import_preview', { path: source });
  progress(`import: preview ${preview.ms.toFixed(0)} ms`);
  const plan = preview.answer.structuredContent;
  const apply = await session.call('import_apply', { plan_id: plan.plan_id ?? plan.id });
  progress(`import: apply ${apply.ms.toFixed(0)} ms`);
  const rss = await session.stop();
  const count = options.importFiles;
  rows.push({
    scenario: `import_preview, ${count} Markdown files`,
    n: 1,
    first: preview.ms,
    rss,
    note: `${(count / (preview.ms / 1000)).toFixed(0)} files/s`,
  });
  rows.push({
    scenario: `import_apply, ${count} records`,
    n: 1,
    first: apply.ms,
    rss,
    note: `${(count / (apply.ms / 1000)).toFixed(0)} records/s`,
  });
}

// A backup holds at most 5000 files, so it is taken of a vault of its own (--vault-backup).
async function scenarioBackup(options, rows) {
  const vault = options.vaultBackup ?? options.vault10k;
  const archive = path.join(options.work, 'backup.zip');
  const restored = path.join(options.work, 'restored');
  rmSync(archive, { force: true });
  rmSync(restored, { recursive: true, force: true });
  let session = tessalin(options, vault);
  await session.start();
  const exported = await session.call('export_backup', { path: archive });
  let rss = await session.stop();
  progress(`backup: export ${exported.ms.toFixed(0)} ms`);
  const info = exported.answer.structuredContent;
  rows.push({
    scenario: `export_backup, ${info.files} files, ${(info.bytes / 1e6).toFixed(0)} MB`,
    n: 1,
    first: exported.ms,
    rss,
  });
  // A fresh process for the restore, so its peak resident set is its own.
  session = tessalin(options, vault);
  await session.start();
  const restore = await session.call('restore_backup', { path: archive, destination: restored });
  rss = await session.stop();
  rows.push({
    scenario: `restore_backup, ${restore.answer.structuredContent.files} files`,
    n: 1,
    first: restore.ms,
    rss,
  });
  rmSync(restored, { recursive: true, force: true });
}

function fmt(value, digits = 2) {
  return value === undefined || Number.isNaN(value) ? '' : value.toFixed(digits);
}

function printTable(rows) {
  console.log('| scenario | n | p50 ms | p95 ms | p99 ms | max ms | first ms | first after spawn ms | peak RSS MiB | note |');
  console.log('|---|---|---|---|---|---|---|---|---|---|');
  for (const r of rows) {
    const n = r.n ?? '';
    const cells = [r.scenario, n, fmt(r.p50), fmt(r.p95), fmt(r.p99), fmt(r.max), fmt(r.first, 1)];
    cells.push(fmt(r.firstAfterSpawn, 1), fmt(r.rss, 1), r.note ?? '');
    console.log(`| ${cells.join(' | ')} |`);
  }
}

async function main() {
  const options = parseArgs(process.argv.slice(2));
  mkdirSync(options.work, { recursive: true });
  const rows = [];
  const has = (name) => options.scenarios.has(name);
  // A failing scenario is reported and the others still run, so one run gives every figure it can.
  const attempt = async (name, run) => {
    if (!has(name)) return;
    try {
      await run();
    } catch (error) {
      progress(`${name} failed: ${error.message}`);
      rows.push({ scenario: `${name}: failed`, note: error.message });
    }
  };
  await attempt('read', () => scenarioRead(options, rows));
  await attempt('search', async () => {
    await scenarioSearch(options, rows, options.vault10k, '10,000 records');
    if (options.vault100k) await scenarioSearch(options, rows, options.vault100k, '100,000 records');
  });
  await attempt('peer', () => scenarioPeer(options, rows));
  await attempt('import', () => scenarioImport(options, rows));
  await attempt('backup', () => scenarioBackup(options, rows));
  printTable(rows);
  for (const word of options.words) {
    const ours = rows.find((r) => r.word === word && r.vault === '10,000 records');
    const peer = rows.find((r) => r.word === word && r.scenario.startsWith('peer'));
    if (ours && peer) {
      console.log(
        `peer / tessalin, warm search "${word}" over 10,000: p50 ${fmt(peer.p50 / ours.p50, 1)}x, ` +
          `p95 ${fmt(peer.p95 / ours.p95, 1)}x`,
      );
    }
  }
  if (options.json) writeFileSync(options.json, `${JSON.stringify(rows, null, 2)}\n`);
}

main().catch((error) => {
  console.error(error.stack ?? String(error));
  process.exit(1);
});
