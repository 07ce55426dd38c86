// A fake screen service for the WebSocket tunnel tests: an HTTP server on loopback whose upgrade
// requests behave by their path, and which records every upgrade request's head as received.
//
// As a program: node fake-screen.mjs [--port N]; prints "ready <port>" once listening. Its
// standard input closing ends it. Plain GET "/__fake/requests" answers the recorded heads
// {requests: [{method, url, version, lines}]} ("lines": "Name: value" in the order received), and
// "/__fake/open" the number of upgraded sockets still open.
//
// Upgrade paths (the query is ignored unless said):
//   /screen/ws, /echo   a real WebSocket (npm ws): sends two binary frames (a PNG and a JPEG, each
//                       a 1x1 picture) on open, echoes every message, answers the text "take" or
//                       "release" with {"controller": ...} as text
//   /with-head          101 and one binary frame "first" written in the same packet as the head
//   /raw-echo           101, then every byte received is written back as it is (no framing)
//   /status-200         an HTTP 200 answer
//   /wrong-accept       101 with a Sec-WebSocket-Accept that does not match
//   /no-word            a status line with one word
//   /huge-head          101 and then header lines without end
//   /close              the socket closes without an answer
import { createServer } from 'node:http';
import { createHash } from 'node:crypto';
import { WebSocketServer } from 'ws';

const GUID = '258EAFA5-E914-47DA-95CA-C5AB0DC85B11';
const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==',
  'base64');
const JPEG = Buffer.from(
  '/9j/4AAQSkZJRgABAQEASABIAAD/2wBDAAMCAgICAgMCAgIDAwMDBAYEBAQEBAgGBgUGCQgKCgkICQkKDA8MCgsOCwkJDRENDg8QEBEQCgwSExIQEw8QEBD/yQALCAABAAEBAREA/8wABgAQEAX/2gAIAQEAAD8A0s8g/9k=',
  'base64');

function accept(key) {
  return createHash('sha1').update(key + GUID).digest('base64');
}

function frame(payload, opcode = 2) {
  const data = Buffer.from(payload);
  return Buffer.concat([Buffer.from([0x80 | opcode, data.length]), data]);
}

export async function startFakeScreen({ port = 0 } = {}) {
  const requests = [];
  const open = new Set();
  const wss = new WebSocketServer({ noServer: true });
  let controller = null;
  wss.on('connection', (ws) => {
    ws.send(PNG);
    ws.send(JPEG);
    ws.on('message', (data, binary) => {
      const text = binary ? null : data.toString();
      if (text === 'take' || text === 'release') {
        controller = text === 'take' ? 'owner' : null;
        ws.send(JSON.stringify({ controller }));
      } else {
        ws.send(data, { binary });
      }
    });
  });
  const server = createServer((request, response) => {
    const body =
      request.url === '/__fake/requests' ? { requests } : request.url === '/__fake/open' ? { open: open.size } : null;
    response.writeHead(body ? 200 : 404, { 'Content-Type': 'application/json' });
    response.end(JSON.stringify(body ?? { error: 'not found' }));
  });
  server.on('upgrade', (request, socket, head) => {
    const lines = [];
    for (let i = 0; i < request.rawHeaders.length; i += 2) lines.push(`${request.rawHeaders[i]}: ${request.rawHeaders[i + 1]}`);
    requests.push({ method: request.method, url: request.url, version: request.httpVersion, lines });
    open.add(socket);
    socket.on('close', () => open.delete(socket));
    socket.on('error', () => {});
    const path = request.url.split('?')[0];
    const key = request.headers['sec-websocket-key'] ?? '';
    const switched = (value) =>
      `HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${value}\r\n\r\n`;
    if (path === '/screen/ws' || path === '/echo') {
      wss.handleUpgrade(request, socket, head, (ws) => wss.emit('connection', ws, request));
    } else if (path === '/with-head') {
      socket.write(Buffer.concat([Buffer.from(switched(accept(key))), frame('first')]));
    } else if (path === '/raw-echo') {
      socket.write(switched(accept(key)));
      if (head.length) socket.write(head);
      socket.pipe(socket);
    } else if (path === '/status-200') {
      socket.end('HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok');
    } else if (path === '/wrong-accept') {
      socket.end(switched(accept(key + 'x')));
    } else if (path === '/no-word') {
      socket.end(`HTTP/1.1\r\nSec-WebSocket-Accept: ${accept(key)}\r\n\r\n`);
    } else if (path === '/huge-head') {
      socket.write('HTTP/1.1 101 Switching Protocols\r\n');
      const line = `X-Filler: ${'y'.repeat(1000)}\r\n`;
      const timer = setInterval(() => {
        if (socket.destroyed) return clearInterval(timer);
        socket.write(line.repeat(8));
      }, 5);
      socket.on('close', () => clearInterval(timer));
    } else {
      socket.destroy();
    }
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', resolve);
  });
  return {
    port: server.address().port,
    close: async () => {
      for (const socket of open) socket.destroy();
      wss.close();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const at = process.argv.indexOf('--port');
  const fake = await startFakeScreen({ port: at > 0 ? Number(process.argv[at + 1]) : 0 });
  process.stdout.write(`ready ${fake.port}\n`);
  process.stdin.resume();
  process.stdin.on('end', async () => {
    await fake.close();
    process.exit(0);
  });
}
