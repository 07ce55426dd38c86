// The HTTPS test rig for Node tests (the C++ tests have https_rig.hpp): certificates made by
// tests/support/https_rig.sh and stunnel4 tunnels in front of plain loopback servers. Node reads
// NODE_EXTRA_CA_CERTS only when it starts, so the runner makes the certificates first
// (`https_rig.sh certs DIR`) and starts node with NODE_EXTRA_CA_CERTS=DIR/ca.pem; the program
// under test is given SSL_CERT_FILE=DIR/ca.pem.
import { spawn, spawnSync } from 'node:child_process';
import { createServer, connect } from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const SCRIPT = path.join(path.dirname(fileURLToPath(import.meta.url)), 'https_rig.sh');

export function makeCertificates(dir) {
  const made = spawnSync('bash', [SCRIPT, 'certs', dir], { stdio: ['ignore', 'inherit', 'inherit'] });
  if (made.status !== 0) throw new Error('https_rig.sh could not make the test certificates');
  return { authority: path.join(dir, 'ca.pem') };
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function accepts(port) {
  return new Promise((resolve) => {
    const socket = connect(port, '127.0.0.1');
    socket.on('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.on('error', () => resolve(false));
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// TLS on a new loopback port (or the given one) in front of 127.0.0.1:backend; resolves once it
// accepts connections. stop() ends stunnel and waits for it.
export async function startTunnel(dir, backend, { port: wanted } = {}) {
  for (let attempt = 0; attempt < 5; attempt += 1) {
    const port = wanted ?? (await freePort());
    const child = spawn('bash', [SCRIPT, 'tunnel', dir, String(port), String(backend)], {
      stdio: ['ignore', 'inherit', 'inherit'],
    });
    let exited = false;
    const ended = new Promise((resolve) => child.on('exit', () => { exited = true; resolve(); }));
    for (let wait = 0; wait < 200 && !exited; wait += 1) {
      if (await accepts(port)) {
        return {
          port,
          origin: `https://127.0.0.1:${port}`,
          stop: async () => {
            if (!exited) child.kill('SIGTERM');
            await ended;
          },
        };
      }
      await sleep(25);
    }
    if (!exited) child.kill('SIGTERM');
    await ended;
  }
  throw new Error('stunnel4 did not start; is it installed (scripts/install-deps)?');
}
