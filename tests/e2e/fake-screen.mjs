// A fake screen service for the WebSocket tunnel tests: an HTTP server on loopback whose upgrade
// requests behave by their path, and which records every upgrade request's head as received.
//
// As a program: node fake-screen.mjs [--port N]; prints "ready <port>" once listening. Its
// standard input closing ends it. Plain GET "/__fake/requests" answers the recorded heads
// {requests: [{method, url, version, lines}]} ("lines": "Name: value" in the order received), and
// "/__fake/open" the number of upgraded sockets still open.
//
// Upgrade paths (the query is ignored unless said):
//   /screen/ws, /echo   a real WebSocket (npm ws): on open sends binary frames (a 1x1 PNG, a 1x1 JPEG,
//                       a 320x200 PNG, then bytes that are no picture) and a text message, and
//                       echoes every message
//   /with-head          101 and one binary frame "first" written in the same packet as the head
//   /raw-echo           101, then every byte received is written back as it is (no framing)
//   /status-200         an HTTP 200 answer
//   /wrong-accept       101 with a Sec-WebSocket-Accept that does not match
//   /no-word            a status line with one word
//   /huge-head          101 and then header lines without end
//   /close              the socket closes without an answer
//
// acceptScreenUpgrades(server) adds the same upgrades to another HTTP server (the fake runtime's
// screen service, for the browser test) and returns {requests, open, closeAll}.
import { createServer } from 'node:http';
import { createHash } from 'node:crypto';
import { deflateSync } from 'node:zlib';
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


// A PNG of width x height: a colour gradient with a band, so a drawn frame is plain to see.
const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const length = Buffer.alloc(4);
  length.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([length, body, crc]);
}
export function gradientPng(width, height) {
  const rows = [];
  for (let y = 0; y < height; y++) {
    const row = Buffer.alloc(1 + width * 3);
    for (let x = 0; x < width; x++) {
      const band = y > height * 0.4 && y < height * 0.6;
      row[1 + x * 3] = band ? 240 : Math.round((x / width) * 255);
      row[2 + x * 3] = band ? 240 : Math.round((y / height) * 255);
      row[3 + x * 3] = band ? 240 : 160;
    }
    rows.push(row);
  }
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8;
  header[9] = 2;
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', deflateSync(Buffer.concat(rows))),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}
const SCREEN = gradientPng(320, 200);

export function acceptScreenUpgrades(server) {
  const requests = [];
  const open = new Set();
  const wss = new WebSocketServer({ noServer: true });
  wss.on('connection', (ws) => {
    ws.send(PNG);
    ws.send(JPEG);
    ws.send(SCREEN);
    ws.send(Buffer.from('\x00\x01no picture'));
    ws.send('<img src=x onerror="window.__pwned = 1">');
    ws.on('message', (data, binary) => ws.send(data, { binary }));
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
  return {
    requests,
    open,
    closeAll: () => {
      for (const ws of wss.clients) ws.close(1000, 'the runtime closed its screen');
    },
    close: () => {
      for (const socket of open) socket.destroy();
      wss.close();
    },
  };
}

export async function startFakeScreen({ port = 0 } = {}) {
  let screen = null;
  const server = createServer((request, response) => {
    const body =
      request.url === '/__fake/requests' ? { requests: screen.requests } : request.url === '/__fake/open' ? { open: screen.open.size } : null;
    response.writeHead(body ? 200 : 404, { 'Content-Type': 'application/json' });
    response.end(JSON.stringify(body ?? { error: 'not found' }));
  });
  screen = acceptScreenUpgrades(server);
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', resolve);
  });
  return {
    port: server.address().port,
    close: async () => {
      screen.close();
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
