// MCP over HTTP beside stdio: `tools/call` of `search` on a 10,000-record tenant of a live
// `tessalin server` over "/mcp" (plain HTTP on loopback, and through the HTTPS test rig: stunnel4
// with a test authority), next to the same call over `tessalin serve` on the same records; then
// requests per second with 32 concurrent clients split over two tenants.
//
//   node bench/mcp_http_bench.mjs --build BUILD [--work W] [--requests 500] [--seconds 10] [--word memory]
//
// Every HTTP request opens its own connection (the server answers HTTP/1.0 and closes), as the
// desktop client and most MCP clients do. A round trip is timed from the request's start to the
// end of its answer, on the client (Node.js), so both sides include a JSON parse of the answer.
// Nothing here passes or fails on a time: it prints figures for the README.
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

import { freePort, makeCertificates, startTunnel } from '../tests/support/https_rig.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));

function parseArgs(argv) {
  const options = { requests: 500, seconds: 10, word: 'memory', clients: 32 };
  for (let i = 0; i < argv.length; i += 2) options[argv[i].replace(/^--/, '')] = argv[i + 1];
  if (!options.build) throw new Error('--build is required');
  options.build = path.resolve(options.build);
  options.work = path.resolve(options.work ?? path.join(process.env.TMPDIR ?? '/tmp', 'tessalin-bench', 'http'));
  for (const key of ['requests', 'seconds', 'clients']) options[key] = Number(options[key]);
  return options;
}

const progress = (text) => process.stderr.write(`${new Date().toISOString().slice(11, 19)} ${text}\n`);
const msSince = (start) => Number(process.hrtime.bigint() - start) / 1e6;

function percentile(sorted, p) {
  const rank = Math.ceil((p / 100) * sorted.length) - 1;
  return sorted[Math.min(sorted.length - 1, Math.max(0, rank))];
}

function summary(times) {
  const sorted = [...times].sort((a, b) => a - b);
  return { n: sorted.length, p50: percentile(sorted, 50), p95: percentile(sorted, 95) };
}

function run(program, args, input) {
  const result = spawnSync(program, args, { input, encoding: 'utf8' });
  if (result.status !== 0) throw new Error(`${program} ${args.join(' ')}: ${result.stderr}`);
  return result.stdout;
}

const PASSWORD = JSON.stringify('benchmark password 1');

// Two 10,000-record tenants, each migrated from a generated vault with an owner account; the first
// generated vault is also the one `serve` reads.
function prepare(options) {
  const tessalin = path.join(options.build, 'tessalin');
  const root = path.join(options.work, 'data');
  const sources = ['one', 'two'].map((name) => path.join(options.work, `vault-${name}`));
  if (!existsSync(path.join(root, 'users')) || readdirSync(path.join(root, 'users')).length !== 2) {
    rmSync(options.work, { recursive: true, force: true });
    mkdirSync(options.work, { recursive: true });
    sources.forEach((vault, i) => {
      progress(`generating ${vault}`);
      run(path.join(options.build, 'gen_vault'), [vault, '--records', '10000', '--seed', String(i + 1)]);
      run(tessalin, ['--vault', vault, 'create-account', `owner${i + 1}`, '--password-stdin'], PASSWORD);
      run(tessalin, ['migrate-user', '--source', vault, '--data-root', root]);
    });
  }
  return { tessalin, root, vault: sources[0], users: ['owner1', 'owner2'] };
}

// `tessalin serve` over its standard input and output, one request at a time.
async function stdioTimes(tessalin, vault, request, count) {
  const child = spawn(tessalin, ['--vault', vault, 'serve'], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  const waiting = [];
  lines.on('line', (line) => waiting.shift()?.(line));
  const send = (message) =>
    new Promise((resolve) => {
      waiting.push(resolve);
      child.stdin.write(`${JSON.stringify(message)}\n`);
    });
  await send({ jsonrpc: '2.0', id: 0, method: 'initialize', params: {} });
  child.stdin.write('{"jsonrpc": "2.0", "method": "notifications/initialized"}\n');
  for (let i = 0; i < 20; i += 1) await send(request);
  const times = [];
  for (let i = 0; i < count; i += 1) {
    const start = process.hrtime.bigint();
    JSON.parse(await send(request));
    times.push(msSince(start));
  }
  child.stdin.end();
  await new Promise((resolve) => child.on('exit', resolve));
  return times;
}

// One POST on a new connection: the round trip and, over TLS, how long the handshake took.
function post(url, token, body, ca) {
  const target = new URL(url);
  const client = target.protocol === 'https:' ? https : http;
  return new Promise((resolve, reject) => {
    const start = process.hrtime.bigint();
    let connected;
    let secured;
    const request = client.request(
      {
        host: target.hostname,
        port: target.port,
        path: target.pathname,
        method: 'POST',
        agent: false,
        ca,
        headers: {
          'Content-Type': 'application/json',
          'Content-Length': Buffer.byteLength(body),
          Authorization: `Bearer ${token}`,
        },
      },
      (response) => {
        const chunks = [];
        response.on('data', (chunk) => chunks.push(chunk));
        response.on('end', () => {
          const text = Buffer.concat(chunks).toString('utf8');
          if (response.statusCode !== 200) return reject(new Error(`${response.statusCode}: ${text}`));
          JSON.parse(text);
          resolve({ ms: msSince(start), handshake: secured && connected ? Number(secured - connected) / 1e6 : 0 });
        });
      },
    );
    request.on('socket', (socket) => {
      socket.on('connect', () => {
        connected = process.hrtime.bigint();
      });
      socket.on('secureConnect', () => {
        secured = process.hrtime.bigint();
      });
    });
    request.on('error', reject);
    request.end(body);
  });
}

async function httpTimes(url, token, body, count, ca) {
  for (let i = 0; i < 20; i += 1) await post(url, token, body, ca);
  const times = [];
  const handshakes = [];
  for (let i = 0; i < count; i += 1) {
    const { ms, handshake } = await post(url, token, body, ca);
    times.push(ms);
    handshakes.push(handshake);
  }
  return { times, handshakes };
}

// `clients` loops, alternating between the two tenants' tokens, for `seconds`.
async function throughput(url, tokens, body, clients, seconds, ca) {
  const end = Date.now() + seconds * 1000;
  let done = 0;
  const times = [];
  const start = process.hrtime.bigint();
  await Promise.all(
    Array.from({ length: clients }, async (_, i) => {
      const token = tokens[i % tokens.length];
      while (Date.now() < end) {
        const { ms } = await post(url, token, body, ca);
        times.push(ms);
        done += 1;
      }
    }),
  );
  return { rps: done / (msSince(start) / 1000), ...summary(times) };
}

async function startServer(tessalin, root, port, publicOrigin) {
  const args = ['server', '--data-root', root, '--port', String(port)];
  if (publicOrigin) args.push('--public-origin', publicOrigin);
  const child = spawn(tessalin, args, { stdio: ['ignore', 'pipe', 'inherit'] });
  await new Promise((resolve) => {
    let out = '';
    child.stdout.on('data', (chunk) => {
      out += chunk;
      if (out.includes('\n')) resolve();
    });
  });
  return child;
}

async function tokenFor(origin, username, ca) {
  const call = (route, body, token) =>
    new Promise((resolve, reject) => {
      const target = new URL(origin + route);
      const client = target.protocol === 'https:' ? https : http;
      const text = JSON.stringify(body);
      const request = client.request(
        {
          host: target.hostname,
          port: target.port,
          path: target.pathname,
          method: 'POST',
          agent: false,
          ca,
          headers: {
            'Content-Type': 'application/json',
            'Content-Length': Buffer.byteLength(text),
            ...(token ? { Authorization: `Bearer ${token}` } : {}),
          },
        },
        (response) => {
          const chunks = [];
          response.on('data', (chunk) => chunks.push(chunk));
          response.on('end', () => resolve({ headers: response.headers, json: JSON.parse(Buffer.concat(chunks).toString()) }));
        },
      );
      request.on('error', reject);
      request.end(text);
    });
  const signed = await call('/api/auth/login', { username, password: JSON.parse(PASSWORD) });
  const cookie = signed.headers['set-cookie'][0];
  const session = cookie.slice(0, cookie.indexOf(';')).split('=').slice(1).join('=');
  return (await call('/api/auth/tokens', { label: 'bench' }, session)).json.token;
}

const fmt = (value) => (value >= 100 ? value.toFixed(0) : value.toFixed(2));

async function main() {
  const options = parseArgs(process.argv.slice(2));
  const { tessalin, root, vault, users } = prepare(options);
  const tls = path.join(options.work, 'tls');
  rmSync(tls, { recursive: true, force: true });
  const { authority } = makeCertificates(tls);
  const ca = readFileSync(authority);

  const request = { jsonrpc: '2.0', id: 1, method: 'tools/call', params: { name: 'search', arguments: { query: options.word } } };
  const body = JSON.stringify(request);

  progress(`stdio: ${options.requests} searches`);
  const stdio = summary(await stdioTimes(tessalin, vault, request, options.requests));

  const port = await freePort();
  const tlsPort = await freePort();
  const plainServer = await startServer(tessalin, root, port);
  const plainOrigin = `http://127.0.0.1:${port}`;
  const plainTokens = [];
  for (const user of users) plainTokens.push(await tokenFor(plainOrigin, user));
  progress(`HTTP: ${options.requests} searches`);
  const plain = await httpTimes(`${plainOrigin}/mcp`, plainTokens[0], body, options.requests);
  progress(`HTTP: ${options.clients} clients for ${options.seconds} s`);
  const plainLoad = await throughput(`${plainOrigin}/mcp`, plainTokens, body, options.clients, options.seconds);
  plainServer.kill('SIGTERM');
  await new Promise((resolve) => plainServer.on('exit', resolve));

  // The same data root behind stunnel, with its https public origin.
  const backend = await freePort();
  const tlsOrigin = `https://127.0.0.1:${tlsPort}`;
  const tlsServer = await startServer(tessalin, root, backend, tlsOrigin);
  const tunnel = await startTunnel(tls, backend, { port: tlsPort });
  const tlsTokens = [];
  for (const user of users) tlsTokens.push(await tokenFor(tlsOrigin, user, ca));
  progress(`HTTPS: ${options.requests} searches`);
  const secured = await httpTimes(`${tlsOrigin}/mcp`, tlsTokens[0], body, options.requests, ca);
  progress(`HTTPS: ${options.clients} clients for ${options.seconds} s`);
  const securedLoad = await throughput(`${tlsOrigin}/mcp`, tlsTokens, body, options.clients, options.seconds, ca);
  await tunnel.stop();
  tlsServer.kill('SIGTERM');
  await new Promise((resolve) => tlsServer.on('exit', resolve));

  const plainRow = summary(plain.times);
  const tlsRow = summary(secured.times);
  const handshake = summary(secured.handshakes);
  console.log(`search "${options.word}", limit 20, 10,000-record tenant; ${options.requests} sequential calls, then ${options.clients} clients over two tenants for ${options.seconds} s\n`);
  console.log('| Front end | n | p50 ms | p95 ms | rps at 32 clients | p50 / p95 ms at 32 clients |');
  console.log('|---|---|---|---|---|---|');
  console.log(`| stdio \`serve\` | ${stdio.n} | ${fmt(stdio.p50)} | ${fmt(stdio.p95)} | | |`);
  console.log(`| "/mcp", HTTP on loopback | ${plainRow.n} | ${fmt(plainRow.p50)} | ${fmt(plainRow.p95)} | ${fmt(plainLoad.rps)} | ${fmt(plainLoad.p50)} / ${fmt(plainLoad.p95)} |`);
  console.log(`| "/mcp", HTTPS (stunnel) | ${tlsRow.n} | ${fmt(tlsRow.p50)} | ${fmt(tlsRow.p95)} | ${fmt(securedLoad.rps)} | ${fmt(securedLoad.p50)} / ${fmt(securedLoad.p95)} |`);
  console.log(`\nHTTP p50 above stdio: ${fmt(plainRow.p50 - stdio.p50)} ms. TLS handshake (TCP connect to secureConnect) p50 ${fmt(handshake.p50)} ms, p95 ${fmt(handshake.p95)} ms: ${((100 * handshake.p50) / tlsRow.p50).toFixed(0)}% of the HTTPS p50.`);
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
