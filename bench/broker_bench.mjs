// The credential broker's round trips as an agent sees them: `tessalin serve` spoken to with raw
// JSON-RPC lines, one request at a time, reaching the broker of a separate host process (the test
// host of tests/secure, which holds the unlocked vault as the web server does) through its socket.
// Times secure_agent_status and secure_items, and secure_run of an approved /bin/true (its program
// pin is hashed again on every run), from the write of the request line to its answer line.
//
//   node bench/broker_bench.mjs --program build/tessalin --host build/tests/secure/tsl_broker_host \
//        --work /tmp/broker-bench [--requests 2000] [--runs 300]
//
// Nothing here passes or fails on a time: it prints figures for issue notes and the README.
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync } from 'node:fs';
import path from 'node:path';
import { createInterface } from 'node:readline';

function parseArgs(argv) {
  const options = { requests: 2000, runs: 300 };
  for (let i = 0; i < argv.length; i += 2) {
    const key = argv[i].replace(/^--/, '');
    if (!(i + 1 < argv.length)) throw new Error(`${argv[i]} needs a value`);
    options[key] = argv[i + 1];
  }
  options.requests = Number(options.requests);
  options.runs = Number(options.runs);
  if (!options.program || !options.host || !options.work) throw new Error('--program, --host and --work are required');
  return options;
}

function percentile(sorted, p) {
  const rank = Math.ceil((p / 100) * sorted.length) - 1;
  return sorted[Math.min(sorted.length - 1, Math.max(0, rank))];
}

function summary(times) {
  const sorted = [...times].sort((a, b) => a - b);
  return { n: sorted.length, p50: percentile(sorted, 50), p95: percentile(sorted, 95), p99: percentile(sorted, 99), max: sorted.at(-1) };
}

const msSince = (start) => Number(process.hrtime.bigint() - start) / 1e6;

// A process answering one line per line written, in order.
class Lines {
  constructor(command, args) {
    this.child = spawn(command, args, { stdio: ['pipe', 'pipe', 'pipe'] });
    this.stderr = '';
    this.child.stderr.on('data', (chunk) => {
      if (this.stderr.length < 4000) this.stderr += chunk;
    });
    this.waiting = [];
    this.unread = [];
    createInterface({ input: this.child.stdout, crlfDelay: Infinity }).on('line', (line) => {
      const waiter = this.waiting.shift();
      if (waiter) waiter(line);
      else this.unread.push(line);
    });
  }

  next() {
    if (this.unread.length > 0) return Promise.resolve(this.unread.shift());
    return new Promise((resolve) => this.waiting.push(resolve));
  }

  async exchange(text) {
    const answered = this.next();
    const start = process.hrtime.bigint();
    this.child.stdin.write(`${text}\n`);
    const line = await answered;
    return { line, ms: msSince(start) };
  }

  close() {
    this.child.stdin.end();
    return new Promise((resolve) => this.child.on('close', resolve));
  }
}

class Host extends Lines {
  async send(command) {
    const answer = JSON.parse((await this.exchange(JSON.stringify(command))).line);
    if (answer.error) throw new Error(`${command.op}: ${answer.error}`);
    return answer;
  }
}

class Serve extends Lines {
  constructor(program, vault) {
    super(program, ['--vault', vault, 'serve']);
    this.nextId = 1;
  }

  async call(name, args = {}) {
    const id = this.nextId++;
    const { line, ms } = await this.exchange(
      JSON.stringify({ jsonrpc: '2.0', id, method: 'tools/call', params: { name, arguments: args } }),
    );
    const answer = JSON.parse(line);
    if (answer.error || answer.result.isError) throw new Error(`${name}: ${line}; ${this.stderr}`);
    return { result: answer.result.structuredContent, ms };
  }

  async start() {
    await this.exchange(JSON.stringify({ jsonrpc: '2.0', id: 0, method: 'initialize', params: { protocolVersion: '2025-03-26', capabilities: {}, clientInfo: { name: 'broker-bench', version: '1' } } }));
    this.child.stdin.write(`${JSON.stringify({ jsonrpc: '2.0', method: 'notifications/initialized' })}\n`);
  }
}

async function timed(count, run) {
  const times = [];
  for (let i = 0; i < count; i++) times.push((await run()).ms);
  return summary(times);
}

const options = parseArgs(process.argv.slice(2));
mkdirSync(options.work, { recursive: true });
const vault = mkdtempSync(path.join(options.work, 'vault-'));
const host = new Host(options.host, [vault]);
if (JSON.parse(await host.next()).ready !== true) throw new Error(`host did not start: ${host.stderr}`);
const { id: itemId } = await host.send({ op: 'item', title: 'Bench token', secret: 'bench-secret-value' });
for (let i = 0; i < 49; i++) await host.send({ op: 'item', title: `Other ${i}`, secret: `value-${i}` });
await host.send({ op: 'grant', item_ids: [itemId], manage: true, minutes: 60 });

const serve = new Serve(options.program, vault);
await serve.start();
const proposed = await serve.call('secure_propose_action', {
  title: 'true', executable: '/bin/true', argv: [], cwd: '/', env: { BENCH_TOKEN: itemId },
});
await host.send({ op: 'approve', action_id: proposed.result.id });
await host.send({ op: 'grant', item_ids: [itemId], action_ids: [proposed.result.id], minutes: 60 });

for (let i = 0; i < 200; i++) await serve.call('secure_agent_status');  // warm-up
const rows = [
  { call: 'secure_agent_status', ...(await timed(options.requests, () => serve.call('secure_agent_status'))) },
  { call: 'secure_items (1 of 50 items granted)', ...(await timed(options.requests, () => serve.call('secure_items'))) },
  { call: 'secure_run of /bin/true', ...(await timed(options.runs, async () => {
    const run = await serve.call('secure_run', { action_id: proposed.result.id });
    if (run.result.status !== 'completed' || run.result.exit_code !== 0) throw new Error(JSON.stringify(run.result));
    return run;
  })) },
];
await serve.close();
await host.close();

const f = (x) => x.toFixed(2);
console.log('| call | n | p50 ms | p95 ms | p99 ms | max ms |');
console.log('|---|---|---|---|---|---|');
for (const row of rows) console.log(`| ${row.call} | ${row.n} | ${f(row.p50)} | ${f(row.p95)} | ${f(row.p99)} | ${f(row.max)} |`);
