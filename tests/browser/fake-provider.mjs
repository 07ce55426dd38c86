// A fake language-model provider on loopback for the chat's browser tests: it speaks the
// chat-completions shape the chat service sends and reads (a request with model, messages and
// tools; an answer {"choices": [{"message": ...}]}), and answers each request with what the
// test's script makes of it. The server under test reaches it through TSL_PROVIDER_URL.
import { createServer } from 'node:http';

// A tool call as the provider sends it: arguments are JSON text.
export function call(id, name, args) {
  return { id, type: 'function', function: { name, arguments: JSON.stringify(args) } };
}

// The messages after the owner's last one: the tool results of this turn so far.
export function turnResults(body) {
  const messages = body.messages ?? [];
  let last = messages.length - 1;
  while (last >= 0 && messages[last].role !== 'user') last--;
  return messages.slice(last + 1).filter((m) => m.role === 'tool').map((m) => ({ id: m.tool_call_id, value: JSON.parse(m.content) }));
}

// The text of the owner's last message (the runtime system message comes after it).
export function lastQuestion(body) {
  const messages = body.messages ?? [];
  for (let i = messages.length - 1; i >= 0; i--) if (messages[i].role === 'user' && typeof messages[i].content === 'string') return messages[i].content;
  return '';
}

export async function startFakeProvider(script) {
  const requests = [];
  const server = createServer((request, response) => {
    const chunks = [];
    request.on('data', (chunk) => chunks.push(chunk));
    request.on('end', () => {
      let reply;
      try {
        const body = JSON.parse(Buffer.concat(chunks).toString('utf8'));
        requests.push({ headers: request.headers, body });
        reply = { status: 200, body: { choices: [{ message: script(body) }] } };
      } catch (error) {
        reply = { status: 500, body: { error: String(error) } };
      }
      const text = JSON.stringify(reply.body);
      response.writeHead(reply.status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) });
      response.end(text);
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}/chat/completions`,
    requests,
    close: () => new Promise((resolve) => {
      server.closeAllConnections?.();
      server.close(() => resolve());
    }),
  };
}
