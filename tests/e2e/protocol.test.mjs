// The stdio protocol spoken line by line, as a hand-written client would: framing, the handshake
// states, ids, errors and the exact bytes of the answers.
import assert from 'node:assert/strict';
import { readdirSync } from 'node:fs';
import path from 'node:path';
import { after, describe, test } from 'node:test';

import {
  INITIALIZE_RESULT,
  LineSession,
  SAMPLE_DEFINITIONS,
  TOOL_NAMES,
  endOpenSessions,
  expectedAnnotations,
  freshFolder,
  oneLine,
  toolError,
} from './support.mjs';

after(endOpenSessions);

const pong = (id) => oneLine({ jsonrpc: '2.0', id, result: {} });
const failure = (id, code, message) => oneLine({ jsonrpc: '2.0', id, error: { code, message } });
const PARSE_ERROR = failure(null, -32700, 'Parse error');
const INVALID_REQUEST = failure(null, -32600, 'Invalid request');
const initializeFirst = (id) => failure(id, -32000, 'Initialize first');

const request = (id, method, params) =>
  JSON.stringify({ jsonrpc: '2.0', id, method, ...(params === undefined ? {} : { params }) });
const notification = (method, params) =>
  JSON.stringify({ jsonrpc: '2.0', method, ...(params === undefined ? {} : { params }) });
const toolCall = (id, name, args) => request(id, 'tools/call', { name, arguments: args });
const success = (id, value) =>
  oneLine({
    jsonrpc: '2.0',
    id,
    result: {
      content: [{ type: 'text', text: oneLine(value) }],
      structuredContent: Array.isArray(value) ? { records: value } : value,
    },
  });
const toolFailure = (id, error) =>
  oneLine({
    jsonrpc: '2.0',
    id,
    result: {
      isError: true,
      content: [{ type: 'text', text: oneLine(error, { ascii: true }) }],
      structuredContent: { error },
    },
  });

// Closes the session and checks what every session must leave behind: a clean exit, no answer
// nobody asked for, and a standard output made only of protocol lines in the program's one-line
// form.
async function finish(session) {
  const end = await session.close();
  assert.deepEqual(
    { code: end.code, signal: end.signal, unread: end.unread },
    { code: 0, signal: null, unread: [] },
  );
  assert.ok(end.stdout.endsWith('\n'), 'standard output ends with a line feed');
  for (const line of end.stdout.slice(0, -1).split('\n')) {
    const message = JSON.parse(line);
    assert.equal(message.jsonrpc, '2.0', line);
    assert.equal(line, oneLine(message), 'each answer is written in the one-line form');
  }
  return end;
}

describe('handshake states', () => {
  test('ping answers at any time; other methods wait for initialize and notifications/initialized', async () => {
    const session = new LineSession(freshFolder('states'));
    assert.equal(await session.exchange(request(1, 'ping')), pong(1));
    // The ping's answer is the very first output: nothing is written before a request.
    assert.equal(session.stdout.toString('utf8'), `${pong(1)}\n`);

    assert.equal(await session.exchange(request(2, 'tools/list')), initializeFirst(2));
    assert.equal(await session.exchange(request(3, 'resources/list')), initializeFirst(3));

    // notifications/initialized before initialize leaves the server not ready.
    session.write(notification('notifications/initialized'));
    assert.equal(await session.exchange(request(4, 'tools/list')), initializeFirst(4));

    // An initialize without an id is a notification: not answered, and it does not initialise.
    session.write(notification('initialize', {}));
    session.write(notification('notifications/initialized'));
    assert.equal(await session.exchange(request(5, 'ping')), pong(5));
    assert.equal(await session.exchange(request(6, 'tools/list')), initializeFirst(6));

    const initialized = oneLine({ jsonrpc: '2.0', id: 7, result: INITIALIZE_RESULT });
    assert.equal(
      await session.exchange(request(7, 'initialize', { protocolVersion: '1999-01-01', capabilities: {} })),
      initialized,
    );
    // Initialised but not ready until notifications/initialized arrives.
    assert.equal(await session.exchange(request(8, 'tools/list')), initializeFirst(8));
    // notifications/initialized is never answered, even when it carries an id.
    session.write(request(9, 'notifications/initialized'));
    assert.equal(await session.exchange(request(10, 'ping')), pong(10));

    const listed = JSON.parse(await session.exchange(request(11, 'tools/list')));
    assert.deepEqual(
      listed.result.tools.map((tool) => tool.name),
      TOOL_NAMES,
    );
    assert.equal(
      await session.exchange(request(12, 'resources/list')),
      failure(12, -32601, 'Method not found'),
    );

    // A second initialize answers again and the server stays ready.
    assert.equal(
      await session.exchange(request(13, 'initialize', {})),
      oneLine({ jsonrpc: '2.0', id: 13, result: INITIALIZE_RESULT }),
    );
    assert.equal(
      (await session.request({ jsonrpc: '2.0', id: 14, method: 'tools/list' })).result.tools.length,
      56,
    );
    await finish(session);
  });

  test('tools/list lists every definition with its members in order', async () => {
    const session = new LineSession(freshFolder('list'));
    await session.ready();
    const line = await session.exchange(request('list', 'tools/list', {}));
    const answer = JSON.parse(line);
    assert.deepEqual(Object.keys(answer), ['jsonrpc', 'id', 'result']);
    assert.deepEqual(Object.keys(answer.result), ['tools']);
    const { tools } = answer.result;
    assert.equal(tools.length, 56);
    assert.equal(tools[0].name, 'search');
    assert.equal(tools[55].name, 'capabilities');
    for (const tool of tools) {
      assert.deepEqual(Object.keys(tool), ['name', 'description', 'inputSchema', 'annotations'], tool.name);
      assert.deepEqual(
        Object.keys(tool.inputSchema),
        ['type', 'properties', 'required', 'additionalProperties'],
        tool.name,
      );
      assert.deepEqual(Object.keys(tool.annotations), ['readOnlyHint', 'destructiveHint', 'openWorldHint']);
      assert.deepEqual(tool.annotations, expectedAnnotations(tool.name), tool.name);
    }
    for (const [name, definition] of Object.entries(SAMPLE_DEFINITIONS)) {
      const listedTool = tools.find((tool) => tool.name === name);
      assert.equal(oneLine(listedTool), oneLine(definition), name);
    }
    await finish(session);
  });
});

describe('framing and message errors', () => {
  test('lines that are not JSON answer -32700 with a null id', async () => {
    const session = new LineSession(freshFolder('parse'));
    const cases = [
      '',
      '   ',
      '{not json',
      '{"jsonrpc": "2.0", "id": 5, "method": "ping"',
      'ping',
      '{"a": 1,}',
    ];
    for (const text of cases) {
      assert.equal(await session.exchange(text), PARSE_ERROR, JSON.stringify(text));
    }
    // Bytes that are not UTF-8 are not JSON text either.
    session.write(Buffer.from([0x7b, 0x22, 0xff, 0xfe, 0x22, 0x3a, 0x31, 0x7d, 0x0a]), { raw: true });
    assert.equal(await session.nextLine(), PARSE_ERROR);
    // A line ending in CR LF is still one JSON text.
    session.write(`${request(6, 'ping')}\r\n`, { raw: true });
    assert.equal(await session.nextLine(), pong(6));
    await finish(session);
  });

  test('messages that are not requests answer -32600 with a null id, once', async () => {
    const session = new LineSession(freshFolder('invalid'));
    const cases = [
      // A batch is refused as a whole: one error, none of its requests run.
      `[${request(1, 'ping')}, ${request(2, 'ping')}]`,
      '[]',
      '"ping"',
      '42',
      'null',
      'true',
      // The id is not taken until the message is known to be a request.
      JSON.stringify({ id: 3, method: 'ping' }),
      JSON.stringify({ jsonrpc: '1.0', id: 3, method: 'ping' }),
      JSON.stringify({ jsonrpc: 2, id: 3, method: 'ping' }),
      JSON.stringify({ jsonrpc: '2.0', id: 3, method: 7 }),
      JSON.stringify({ jsonrpc: '2.0', id: 3 }),
      JSON.stringify({ jsonrpc: '2.0', method: null }),
    ];
    for (const text of cases) {
      assert.equal(await session.exchange(text), INVALID_REQUEST, text);
    }
    assert.equal(await session.exchange(request(4, 'ping')), pong(4));
    await finish(session);
  });

  test('params that are not an object answer -32602 with the id', async () => {
    const session = new LineSession(freshFolder('params'));
    const cases = [
      { id: 1, params: [] },
      { id: 'text-id', params: 'x' },
      { id: 3, params: 7 },
      { id: 4, params: null },
      { id: null, params: [1] },
    ];
    for (const { id, params } of cases) {
      assert.equal(
        await session.exchange(JSON.stringify({ jsonrpc: '2.0', id, method: 'ping', params })),
        failure(id, -32602, 'Invalid params'),
        JSON.stringify(params),
      );
    }
    // params are checked before a message is known to be a notification, so even one without an
    // id is answered, with a null id.
    assert.equal(
      await session.exchange(notification('notifications/initialized', [1])),
      failure(null, -32602, 'Invalid params'),
    );
    await finish(session);
  });

  test('ids come back as given; a null id is answered, a missing one is not', async () => {
    const session = new LineSession(freshFolder('ids'));
    const ids = [0, -1, 9007199254740991, 'a', 'شناسه', '', null];
    for (const id of ids) {
      assert.equal(await session.exchange(request(id, 'ping')), pong(id), JSON.stringify(id));
    }
    // Notifications of any method are neither answered nor acted upon; the ping that follows is
    // the only answer.
    session.write(notification('ping'));
    session.write(notification('tools/list'));
    session.write(notification('no/such/method', { x: 1 }));
    assert.equal(await session.exchange(request('after', 'ping')), pong('after'));
    assert.equal(await session.exchange(request(null, 'tools/list')), initializeFirst(null));
    await finish(session);
  });

  test('a tools/call without an id is neither answered nor run', async () => {
    const vault = freshFolder('quiet');
    const session = new LineSession(vault);
    await session.ready();
    session.write(
      notification('tools/call', {
        name: 'ingest',
        arguments: { title: 'Quiet', body: 'Never stored.', source: 'test' },
      }),
    );
    assert.equal(await session.exchange(request(1, 'ping')), pong(1));
    assert.deepEqual(readdirSync(path.join(vault, 'records')), []);
    await finish(session);
  });

  test('standard input closed at once: no output, status 0', async () => {
    const session = new LineSession(freshFolder('silent'));
    const end = await session.close();
    assert.deepEqual(
      { code: end.code, signal: end.signal, stdout: end.stdout },
      { code: 0, signal: null, stdout: '' },
    );
  });
});

describe('tool results on the wire', () => {
  test('results, arrays and failures in their exact form', async () => {
    const vault = freshFolder('wire');
    const session = new LineSession(vault);
    await session.ready();

    assert.equal(await session.exchange(toolCall(1, 'list_proposals', {})), success(1, []));
    // arguments may be left out.
    assert.equal(await session.exchange(request(2, 'tools/call', { name: 'list_archived' })), success(2, []));

    assert.equal(
      await session.exchange(toolCall(3, 'nope', {})),
      toolFailure(3, toolError('invalid_request', 'Unknown tool: nope')),
    );
    assert.equal(
      await session.exchange(toolCall(4, 'archive', {})),
      toolFailure(4, toolError('invalid_request', 'Missing arguments: identifier, revision')),
    );
    assert.equal(
      await session.exchange(toolCall(5, 'read', { identifier: 'a.b' })),
      toolFailure(5, toolError('invalid_request', 'Invalid ID')),
    );
    const missing = path.join(vault, 'records', 'missing.md');
    assert.equal(
      await session.exchange(toolCall(6, 'read', { identifier: 'missing' })),
      toolFailure(6, toolError('not_found', `No such file or directory: '${missing}'`)),
    );
    assert.equal(
      await session.exchange(
        toolCall(7, 'review_proposal', { identifier: 'p', revision: 'r', decision: 'maybe' }),
      ),
      toolFailure(7, toolError('invalid_request', "arguments.decision must be one of ['approve', 'reject']")),
    );
    const wrongShape = JSON.parse(
      await session.exchange(request(8, 'tools/call', { name: 'list_proposals', arguments: [] })),
    );
    assert.equal(wrongShape.result.isError, true);
    assert.equal(wrongShape.result.structuredContent.error.code, 'invalid_request');
    await finish(session);
  });

  test('Persian text stays as itself in results and is escaped only in error text', async () => {
    const vault = freshFolder('persian');
    const session = new LineSession(vault);
    await session.ready();

    const title = 'یادداشت سفر اصفهان';
    const body = 'سفر به اصفهان در بهار ۱۴۰۳؛ میدان نقش‌جهان.';
    const line = await session.exchange(toolCall(1, 'ingest', { title, body, source: 'گفتگو با مریم' }));
    assert.ok(line.includes(title) && line.includes('نقش‌جهان'), 'the letters are written as themselves');
    assert.ok(!line.includes('\\u06'), 'no escapes in a result line');
    const record = JSON.parse(line).result.structuredContent;
    assert.equal(line, success(1, record));
    assert.deepEqual(
      { title: record.title, body: record.body, source: record.source },
      { title, body, source: 'گفتگو با مریم' },
    );
    assert.equal(JSON.parse(line).result.content[0].text.includes(title), true);

    // Failures: the message keeps its letters in structuredContent, but the text member escapes
    // every character outside ASCII, with surrogate pairs beyond the Basic Multilingual Plane.
    const cases = [
      {
        name: 'ابزار',
        message: 'Unknown tool: ابزار',
        text: 'Unknown tool: \\u0627\\u0628\\u0632\\u0627\\u0631',
      },
      { name: 'tool🙂', message: 'Unknown tool: tool🙂', text: 'Unknown tool: tool\\ud83d\\ude42' },
    ];
    let id = 2;
    for (const c of cases) {
      const answerLine = await session.exchange(toolCall(id, c.name, {}));
      assert.equal(answerLine, toolFailure(id, toolError('invalid_request', c.message)), c.name);
      const answer = JSON.parse(answerLine);
      assert.equal(
        answer.result.content[0].text,
        `{"code": "invalid_request", "message": "${c.text}", "action": "Check capabilities and correct the supplied arguments."}`,
      );
      assert.equal(answer.result.structuredContent.error.message, c.message);
      id += 1;
    }
    const unknownArgument = await session.exchange(
      toolCall(id, 'ingest', { title, body, source: 'گفتگو', برچسب: ['x'] }),
    );
    assert.equal(unknownArgument, toolFailure(id, toolError('invalid_request', 'Unknown arguments: برچسب')));
    assert.ok(
      unknownArgument.includes(
        '"text": "{\\"code\\": \\"invalid_request\\", \\"message\\": \\"Unknown arguments: \\\\u0628',
      ),
    );
    await finish(session);
  });
});
