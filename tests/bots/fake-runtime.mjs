// A scripted agent runtime and screen service on loopback, for the bot tests (the C++ adapter
// and route tests start it as a program; the browser tests import it). It speaks the runtime side
// of every exchange the adapter makes, honours "Idempotency-Key" on run submission, records every
// request with its headers, and misbehaves on demand: a fault queued with a path fragment answers
// the next matching request(s) with a redirect, a body of 2,000,001 bytes, a JSON array, an HTML
// 500, deep nesting, a slow answer, a dropped connection or a malformed run ID.
//
// As a program: node fake-runtime.mjs [--port N] [--screen-port M]; it prints
// "ready <port> <screen port>" once both servers listen, and serves its controls under "/__fake/"
// on the runtime port: POST /__fake/fault {kind, match, times, delay_ms, status}, POST
// /__fake/set {capabilities, steps, output, status}, GET /__fake/requests, POST /__fake/forget (the record),
// POST /__fake/reset (everything).
// It ends when its standard input closes. Ports in use are retried for up to a minute.
import { createServer } from 'node:http';
import { randomBytes } from 'node:crypto';

export async function startFakeRuntime({ port = 0, screenPort = null } = {}) {
  const state = {
    requests: [],
    faults: [],
    runs: new Map(),      // run id -> {id, input, status, polls}
    keys: new Map(),      // idempotency key -> run id
    jobs: new Map(),
    counter: 0,
    screen: { state: 'idle', controller: null },
    // The run's behaviour: how many status reads until it completes, and what it reports.
    settings: {
      capabilities: { name: 'Fake runtime', version: '1.0', features: { run_submission: true, routines: true } },
      steps: 1,
      output: 'done',
      startStatus: 'started',
    },
  };

  const pending = new Set();

  function take(path) {
    const index = state.faults.findIndex((fault) => path.includes(fault.match ?? ''));
    if (index < 0) return null;
    const fault = state.faults[index];
    fault.times = (fault.times ?? 1) - 1;
    if (fault.times <= 0) state.faults.splice(index, 1);
    return fault;
  }

  function send(response, status, value, headers = {}) {
    const text = typeof value === 'string' ? value : JSON.stringify(value);
    response.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text), ...headers });
    response.end(text);
  }

  function runView(run) {
    return { run_id: run.id, status: run.status, input: run.input, output: run.status === 'completed' ? state.settings.output : null, polls: run.polls };
  }

  function runtime(method, path, body) {
    if (method === 'GET' && path === '/v1/capabilities') return [200, state.settings.capabilities];
    if (method === 'POST' && path === '/v1/runs') return null; // handled with its headers
    let match = path.match(/^\/v1\/runs\/([^/?]+)$/);
    if (match && method === 'GET') {
      const run = state.runs.get(decodeURIComponent(match[1]));
      if (!run) return [404, { error: 'no such run' }];
      if (run.status !== 'cancelled' && run.status !== 'completed') {
        run.polls += 1;
        run.status = run.polls >= state.settings.steps ? 'completed' : 'running';
      }
      return [200, runView(run)];
    }
    match = path.match(/^\/v1\/runs\/([^/?]+)\/stop$/);
    if (match && method === 'POST') {
      const run = state.runs.get(decodeURIComponent(match[1]));
      if (!run) return [404, { error: 'no such run' }];
      if (run.status !== 'completed') run.status = 'cancelled';
      return [200, { run_id: run.id, stopping: true }];
    }
    if (path === '/api/jobs?include_disabled=true' && method === 'GET')
      return [200, { jobs: [...state.jobs.values()] }];
    if (path === '/api/jobs' && method === 'POST') {
      const id = `job-${++state.counter}`;
      const job = { id, name: body.name, prompt: body.prompt, schedule: body.schedule, enabled: true, runs: 0 };
      state.jobs.set(id, job);
      return [200, { job }];
    }
    match = path.match(/^\/api\/jobs\/([A-Za-z0-9_-]+)(\/[a-z]+)?(\?include_disabled=true)?$/);
    if (match) {
      const job = state.jobs.get(match[1]);
      if (!job) return [404, { error: 'no such job' }];
      const action = match[2];
      if (!action && method === 'GET') return [200, { job }];
      if (!action && method === 'DELETE') {
        state.jobs.delete(job.id);
        return [200, { deleted: job.id }];
      }
      if (method === 'POST' && action === '/pause') job.enabled = false;
      else if (method === 'POST' && action === '/resume') job.enabled = true;
      else if (method === 'POST' && action === '/run') job.runs += 1;
      else return [404, { error: 'unknown' }];
      return [200, { job }];
    }
    return [404, { error: 'not found' }];
  }

  function screen(method, path, body) {
    if (method === 'GET' && path === '/screen/status') return [200, { ...state.screen }];
    const match = path.match(/^\/screen\/(start|observe|take|release)$/);
    if (method === 'POST' && match) {
      const action = match[1];
      if (action === 'start') state.screen.state = 'running';
      if (action === 'take') state.screen.controller = 'owner';
      if (action === 'release') state.screen.controller = null;
      return [200, { ok: true, action, ticket: randomBytes(32).toString('base64url'), received: body }];
    }
    return [404, { error: 'not found' }];
  }

  function handler(kind) {
    return (request, response) => {
      pending.add(response);
      response.on('close', () => pending.delete(response));
      const chunks = [];
      request.on('data', (chunk) => chunks.push(chunk));
      request.on('end', () => {
        const raw = Buffer.concat(chunks).toString('utf8');
        const path = request.url;
        if (kind === 'runtime' && path.startsWith('/__fake/')) return control(request.method, path, raw, response);
        let body = null;
        try { body = raw ? JSON.parse(raw) : null; } catch { body = raw; }
        state.requests.push({ service: kind, method: request.method, path, headers: request.headers, body, raw });
        const fault = take(`${kind}:${request.method} ${path}`);
        const answer = () => {
          if (fault) {
            switch (fault.kind) {
              case 'redirect': return send(response, fault.status ?? 302, { moved: true }, { Location: 'http://127.0.0.1:1/elsewhere' });
              case 'huge': {
                const text = `{"pad": "${'x'.repeat(2000001 - 11)}"}`;
                return send(response, 200, text);
              }
              case 'exact': {
                const text = `{"pad": "${'x'.repeat(2000000 - 11)}"}`;
                return send(response, 200, text);
              }
              case 'array': return send(response, 200, [1, 2, 3]);
              // An object nested `depth` levels deep: {"a": {"a": ... {} ...}}.
              case 'deep': return send(response, 200, `${'{"a": '.repeat(fault.depth - 1)}{}${'}'.repeat(fault.depth - 1)}`);
              case 'html500': {
                const html = '<html><body><h1>Internal Server Error</h1></body></html>';
                response.writeHead(500, { 'Content-Type': 'text/html', 'Content-Length': Buffer.byteLength(html) });
                return response.end(html);
              }
              case 'garbage': return send(response, 200, '{"unclosed": ');
              case 'status': return send(response, fault.status ?? 500, fault.body ?? { error: 'refused' });
              case 'hangup': return response.socket.destroy();
              case 'bad_run_id': return send(response, 200, { run_id: 'not a valid id!', status: 'started' });
              case 'body': return send(response, 200, fault.body);
              default: break;
            }
          }
          if (kind === 'runtime' && request.method === 'POST' && path === '/v1/runs') {
            const key = request.headers['idempotency-key'];
            let run = key ? state.runs.get(state.keys.get(key)) : null;
            if (!run) {
              run = { id: `run-${++state.counter}`, input: body?.input, status: state.settings.startStatus, polls: 0 };
              state.runs.set(run.id, run);
              if (key) state.keys.set(key, run.id);
            }
            // "lose": the run is made but its answer never arrives.
            if (fault?.kind === 'lose') return response.socket.destroy();
            return send(response, 200, { run_id: run.id, status: run.status });
          }
          const [status, value] = kind === 'runtime' ? runtime(request.method, path, body) : screen(request.method, path, body);
          send(response, status, value);
        };
        if (fault?.delay_ms) {
          const timer = setTimeout(() => { if (!response.destroyed) answer(); }, fault.delay_ms);
          response.on('close', () => clearTimeout(timer));
        } else answer();
      });
    };
  }

  function control(method, path, raw, response) {
    const body = raw ? JSON.parse(raw) : {};
    if (method === 'GET' && path === '/__fake/requests') return send(response, 200, { requests: state.requests });
    if (method === 'GET' && path === '/__fake/runs') return send(response, 200, { runs: [...state.runs.values()] });
    if (method === 'POST' && path === '/__fake/fault') {
      // A fault names "<service>:<METHOD> <path>" fragments, such as "runtime:POST /v1/runs".
      state.faults.push(body);
      return send(response, 200, { faults: state.faults.length });
    }
    if (method === 'POST' && path === '/__fake/set') {
      Object.assign(state.settings, body);
      return send(response, 200, { settings: state.settings });
    }
    if (method === 'POST' && path === '/__fake/forget') {
      state.requests.length = 0;
      return send(response, 200, { forgotten: true });
    }
    if (method === 'POST' && path === '/__fake/reset') {
      state.requests.length = 0;
      state.faults.length = 0;
      state.runs.clear();
      state.keys.clear();
      state.jobs.clear();
      return send(response, 200, { reset: true });
    }
    return send(response, 404, { error: 'unknown control' });
  }

  async function listen(server, wanted) {
    const deadline = Date.now() + 60000;
    for (;;) {
      try {
        await new Promise((resolve, reject) => {
          server.once('error', reject);
          server.listen(wanted, '127.0.0.1', () => { server.off('error', reject); resolve(); });
        });
        return server.address().port;
      } catch (error) {
        if (error.code !== 'EADDRINUSE' || Date.now() > deadline) throw error;
        await new Promise((resolve) => setTimeout(resolve, 250));
      }
    }
  }

  const runtimeServer = createServer(handler('runtime'));
  const screenServer = createServer(handler('screen'));
  const runtimePort = await listen(runtimeServer, port);
  const screenBound = screenPort === null ? null : await listen(screenServer, screenPort);

  return {
    port: runtimePort,
    url: `http://127.0.0.1:${runtimePort}`,
    screenPort: screenBound,
    // The screen service's HTTP server, for a test that adds WebSocket upgrades to it.
    screenServer,
    state,
    requests: state.requests,
    fault: (fault) => state.faults.push(fault),
    set: (settings) => Object.assign(state.settings, settings),
    close: async () => {
      for (const response of pending) response.socket?.destroy();
      const closing = [runtimeServer, screenBound === null ? null : screenServer].filter(Boolean);
      await Promise.all(closing.map((server) => new Promise((resolve) => {
        server.closeAllConnections?.();
        server.close(() => resolve());
      })));
    },
  };
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const argument = (name) => {
    const index = process.argv.indexOf(name);
    return index < 0 ? null : Number(process.argv[index + 1]);
  };
  const fake = await startFakeRuntime({ port: argument('--port') ?? 0, screenPort: argument('--screen-port') });
  process.stdout.write(`ready ${fake.port} ${fake.screenPort ?? 0}\n`);
  process.stdin.resume();
  process.stdin.on('end', async () => {
    await fake.close();
    process.exit(0);
  });
}
