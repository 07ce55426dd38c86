// An agent's session through the official MCP client: the handshake, the tool listing and a
// realistic round of store work, each answer checked against the record files on disk. With
// TSL_E2E_MCP_HTTP=1 the same session runs against a live `tessalin server` over "/mcp" with an MCP
// token, on the tenant's vault: both front ends give the same answers.
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

import { HTTP_INSTRUCTIONS, httpClient, issueToken, makeUser, onlyTenantVault, signIn, startCentral } from './central.mjs';
import {
  INSTRUCTIONS,
  PROGRAM,
  SAMPLE_DEFINITIONS,
  TIMESTAMP,
  TOOL_NAMES,
  VAULT,
  applyUnifiedDiff,
  expectedAnnotations,
  oneLine,
  sha256,
  toolError,
  vaultLayout,
} from './support.mjs';

const OVER_HTTP = process.env.TSL_E2E_MCP_HTTP === '1';
let client;
let stderr = '';
// The client reports lines it cannot read (anything on standard output that is not a protocol
// message) here instead of failing a call.
let clientErrors = [];
// The vault the answers are checked against: the local one, or the tenant's on the server.
let vault = VAULT;
let central;

before(async () => {
  if (OVER_HTTP) {
    central = await startCentral();
    makeUser(central.dataRoot, 'agent-owner');
    vault = onlyTenantVault(central.dataRoot);
    const session = await signIn(central, 'agent-owner');
    const opened = await httpClient(central.origin, await issueToken(central, session));
    client = opened.client;
    clientErrors = opened.errors;
    return;
  }
  const transport = new StdioClientTransport({
    command: PROGRAM,
    args: ['--vault', VAULT, 'serve'],
    stderr: 'pipe',
  });
  transport.stderr.on('data', (chunk) => {
    stderr += chunk.toString('utf8');
  });
  client = new Client({ name: 'tessalin-e2e', version: '1.0.0' });
  client.onerror = (error) => clientErrors.push(error.message);
  try {
    await client.connect(transport);
  } catch (error) {
    throw new Error(`connecting to tessalin serve failed: ${error.message}; stderr: ${stderr}`);
  }
});

after(async () => {
  await client?.close();
  await central?.stop();
});

// A tool call that must succeed: its text is the result on one line, and its structured content
// the result itself (arrays under `records`).
async function call(name, args) {
  const result = await client.callTool({ name, arguments: args });
  assert.notEqual(result.isError, true, `${name} failed: ${result.content?.[0]?.text}; stderr: ${stderr}`);
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, 'text');
  const value = JSON.parse(result.content[0].text);
  assert.equal(result.content[0].text, oneLine(value));
  assert.deepEqual(result.structuredContent, Array.isArray(value) ? { records: value } : value);
  return value;
}

// A tool call that must fail: the same error shape in text (ASCII only) and structured content.
async function callError(name, args) {
  const result = await client.callTool({ name, arguments: args });
  assert.equal(result.isError, true, `${name} unexpectedly succeeded`);
  const { error } = result.structuredContent;
  assert.deepEqual(result.structuredContent, { error });
  assert.deepEqual(result.content, [{ type: 'text', text: oneLine(error, { ascii: true }) }]);
  return error;
}

const fileOf = (folder, id) => path.join(vault, folder, `${id}.md`);
const without = (record, ...names) =>
  Object.fromEntries(Object.entries(record).filter(([key]) => !names.includes(key)));

// A record as handed out must be its file: the revision is the digest of the file's text and the
// file is the metadata in the vault layout, the separator and the body.
function assertOnDisk(folder, record) {
  const text = readFileSync(fileOf(folder, record.id), 'utf8');
  assert.equal(record.revision, sha256(text));
  assert.equal(text, `---\n${vaultLayout(without(record, 'body', 'revision'))}\n---\n${record.body}`);
}

// The identifier ingest derives from content with default metadata.
function contentId({
  title,
  body,
  source,
  kind = 'research',
  tags = [],
  links = [],
  certainty = 'reported',
}) {
  const content = [
    title.trim(),
    body.trim(),
    source.trim(),
    kind,
    [...tags].sort(),
    [...links].sort(),
    certainty,
  ];
  return `entry-${sha256(oneLine(content))}`;
}

const INGESTED_KEYS = [
  'id',
  'kind',
  'title',
  'source',
  'created_at',
  'certainty',
  'tags',
  'links',
  'collection',
  'properties',
  'status',
  'evidence',
  'relations',
  'created_by',
  'schema_version',
  'body',
  'revision',
];

describe('MCP session through the official client', () => {
  test('handshake', () => {
    assert.deepEqual(clientErrors, []);
    assert.deepEqual(client.getServerVersion(), { name: 'tessalin', version: '1.3.0' });
    assert.deepEqual(client.getServerCapabilities(), { tools: {} });
    assert.equal(client.getInstructions(), OVER_HTTP ? HTTP_INSTRUCTIONS : INSTRUCTIONS);
  });

  test('listTools gives the 56 tools in registry order', async () => {
    const { tools } = await client.listTools();
    assert.equal(tools.length, 56);
    assert.equal(tools[0].name, 'search');
    assert.equal(tools[55].name, 'capabilities');
    assert.deepEqual(
      tools.map((tool) => tool.name),
      TOOL_NAMES,
    );
    for (const tool of tools) assert.deepEqual(tool.annotations, expectedAnnotations(tool.name), tool.name);
    for (const [name, definition] of Object.entries(SAMPLE_DEFINITIONS)) {
      assert.deepEqual(
        tools.find((tool) => tool.name === name),
        definition,
        name,
      );
    }
  });

  test('an agent ingests, reads, organizes, proposes, reviews, looks back and archives', async (t) => {
    const trip = {
      title: 'Spring trip planning',
      body: 'Met Maryam about the spring trip.\nShe suggested Isfahan for the second week.',
      source: 'chat with Maryam',
      tags: ['travel', 'family'],
    };
    const persian = {
      title: 'یادداشت سفر اصفهان',
      body: 'سفر به اصفهان در بهار ۱۴۰۳.\nمیدان نقش‌جهان و پل خواجو را ببینیم.',
      source: 'گفتگو با مریم',
    };
    let first;
    let original;
    let organized;
    let proposal;
    let approved;

    await t.test('ingest stores a record named by its content', async () => {
      first = await call('ingest', trip);
      assert.equal(first.id, contentId(trip));
      assert.deepEqual(first.tags, ['travel', 'family']);
      assertOnDisk('records', first);

      original = await call('ingest', { ...persian, links: [first.id] });
      assert.deepEqual(Object.keys(original), INGESTED_KEYS);
      assert.match(original.created_at, TIMESTAMP);
      assert.deepEqual(without(original, 'created_at', 'revision'), {
        id: contentId({ ...persian, links: [first.id] }),
        kind: 'research',
        title: persian.title,
        source: persian.source,
        certainty: 'reported',
        tags: [],
        links: [first.id],
        collection: null,
        properties: {},
        status: 'active',
        evidence: [],
        relations: [],
        created_by: 'local',
        schema_version: 1,
        body: persian.body,
      });
      assertOnDisk('records', original);
    });

    await t.test('the same content again gives the same record', async () => {
      const again = await call('ingest', {
        title: ` ${persian.title} `,
        body: `${persian.body}\n`,
        source: persian.source,
        links: [first.id],
      });
      assert.deepEqual(again, original);
    });

    await t.test('read returns the stored record', async () => {
      assert.deepEqual(await call('read', { identifier: original.id }), original);
    });

    await t.test('organize adds tags with the current revision; a stale revision conflicts', async () => {
      organized = await call('organize', {
        identifier: original.id,
        revision: original.revision,
        tags: ['سفر', ' travel ', 'سفر'],
      });
      assert.deepEqual(Object.keys(organized), [
        ...INGESTED_KEYS.slice(0, -2),
        'updated_by',
        'updated_at',
        'aliases',
        'body',
        'revision',
      ]);
      assert.match(organized.updated_at, TIMESTAMP);
      assert.deepEqual(without(organized, 'updated_at', 'revision'), {
        ...without(original, 'revision'),
        tags: ['سفر', 'travel'],
        updated_by: 'local',
        aliases: [],
      });
      assert.notEqual(organized.revision, original.revision);
      assertOnDisk('records', organized);

      const conflict = await callError('organize', {
        identifier: original.id,
        revision: original.revision,
        tags: ['late'],
      });
      assert.deepEqual(
        conflict,
        toolError('revision_conflict', 'This note changed on disk. Your draft has been kept.'),
      );
      assert.deepEqual(await call('read', { identifier: original.id }), organized);
    });

    await t.test('a proposal is approved with its own revision', async () => {
      const proposedBody = `${persian.body}\nتاریخ: ۱۵ فروردین.`;
      proposal = await call('propose_update', {
        target_id: original.id,
        body: proposedBody,
        reason: 'Add the travel date',
        source: 'trip itinerary',
      });
      assert.match(proposal.id, /^proposal-[0-9a-f]{32}$/);
      assert.match(proposal.created_at, TIMESTAMP);
      assert.deepEqual(without(proposal, 'id', 'created_at', 'revision'), {
        target_id: original.id,
        base_revision: organized.revision,
        title: persian.title,
        reason: 'Add the travel date',
        source: 'trip itinerary',
        status: 'pending',
        created_by: 'local',
        body: proposedBody,
      });
      assertOnDisk('proposals', proposal);
      assert.deepEqual(await call('list_proposals', {}), [proposal]);
      // Proposing leaves the target alone.
      assert.deepEqual(await call('read', { identifier: original.id }), organized);

      assert.deepEqual(
        await callError('review_proposal', {
          identifier: proposal.id,
          revision: organized.revision,
          decision: 'approve',
        }),
        toolError('revision_conflict', 'Proposal changed or already reviewed.'),
      );

      approved = await call('review_proposal', {
        identifier: proposal.id,
        revision: proposal.revision,
        decision: 'approve',
      });
      assert.match(approved.reviewed_at, TIMESTAMP);
      assert.deepEqual(without(approved, 'reviewed_at', 'revision'), {
        ...without(proposal, 'body', 'revision'),
        status: 'approved',
        reviewed_by: 'local',
        body: proposedBody,
      });
      assertOnDisk('proposals', approved);

      const current = await call('read', { identifier: original.id });
      assert.deepEqual(without(current, 'updated_at', 'revision'), {
        ...without(organized, 'updated_at', 'body', 'revision'),
        sources: [persian.source, 'trip itinerary'],
        applied_proposal: proposal.id,
        body: proposedBody,
      });
      assertOnDisk('records', current);

      // A reviewed proposal is never reviewed the other way.
      assert.deepEqual(
        await callError('review_proposal', {
          identifier: proposal.id,
          revision: approved.revision,
          decision: 'reject',
        }),
        toolError('revision_conflict', 'Proposal changed or already reviewed.'),
      );
    });

    await t.test('history lists every version and diffs an old one against the current', async () => {
      const current = await call('read', { identifier: original.id });
      assert.deepEqual(await call('history_list', { identifier: original.id }), [
        {
          revision: current.revision,
          title: persian.title,
          updated_at: current.updated_at,
          actor: 'local',
          current: true,
        },
        {
          revision: organized.revision,
          title: persian.title,
          updated_at: organized.updated_at,
          actor: 'local',
          current: false,
        },
        {
          revision: original.revision,
          title: persian.title,
          updated_at: original.created_at,
          actor: 'local',
          current: false,
        },
      ]);
      assert.deepEqual(
        await call('history_read', { identifier: original.id, version: original.revision }),
        original,
      );

      const diff = await call('history_diff', { identifier: original.id, version: original.revision });
      assert.deepEqual(without(diff, 'diff'), {
        identifier: original.id,
        from_revision: original.revision,
        to_revision: current.revision,
      });
      const lines = diff.diff.split('\n');
      assert.deepEqual(lines.slice(0, 2), [`--- ${original.revision}`, `+++ ${current.revision}`]);
      for (const line of [
        '-  "tags": [],',
        '+  "tags": [',
        '+    "سفر",',
        '+    "travel"',
        `+  "applied_proposal": "${proposal.id}",`,
        `-  "body": ${JSON.stringify(original.body)}`,
        `+  "body": ${JSON.stringify(current.body)}`,
      ]) {
        assert.ok(lines.includes(line), `diff holds ${line}`);
      }
      const layoutLines = (record) => vaultLayout(without(record, 'revision')).split('\n');
      assert.deepEqual(applyUnifiedDiff(layoutLines(original), diff.diff), layoutLines(current));

      assert.deepEqual(await call('history_diff', { identifier: original.id, version: current.revision }), {
        identifier: original.id,
        from_revision: current.revision,
        to_revision: current.revision,
        diff: '',
      });
    });

    await t.test('archive and restore move the record with its revision', async () => {
      const current = await call('read', { identifier: original.id });
      const moving = toolError('revision_conflict', 'Record changed; read it again before moving.');
      assert.deepEqual(
        await callError('archive', { identifier: original.id, revision: organized.revision }),
        moving,
      );

      assert.deepEqual(
        await call('archive', { identifier: original.id, revision: current.revision }),
        current,
      );
      assert.equal(existsSync(fileOf('records', original.id)), false);
      assertOnDisk('archive', current);
      assert.deepEqual(
        await callError('read', { identifier: original.id }),
        toolError('not_found', `No such file or directory: '${fileOf('records', original.id)}'`),
      );
      assert.deepEqual(await call('list_archived', {}), [current]);

      assert.deepEqual(
        await callError('restore', { identifier: original.id, revision: original.revision }),
        moving,
      );
      assert.deepEqual(
        await call('restore', { identifier: original.id, revision: current.revision }),
        current,
      );
      assert.deepEqual(await call('list_archived', {}), []);
      assert.deepEqual(await call('read', { identifier: original.id }), current);
      assertOnDisk('records', current);
    });

    await t.test('unknown tools and bad arguments are tool errors, not protocol errors', async () => {
      // Over HTTP the token's scope is checked first, and an unknown name is outside every scope.
      assert.deepEqual(
        await callError('nope', {}),
        OVER_HTTP
          ? toolError('permission_denied', 'Tool outside token scope')
          : toolError('invalid_request', 'Unknown tool: nope'),
      );
      assert.deepEqual(
        await callError('organize', { identifier: original.id }),
        toolError('invalid_request', 'Missing arguments: revision'),
      );
      assert.deepEqual(
        await callError('ingest', { title: 'x', body: 'y', source: 'z', tags: [1] }),
        toolError('invalid_request', 'arguments.tags[] must be string'),
      );
    });

    await t.test('the client met nothing on standard output but protocol messages', () => {
      assert.deepEqual(clientErrors, []);
    });
  });

  test('an agent searches, pages through the results and reads what it found', async (t) => {
    // Five records hold the word; the one with it in its title ranks first.
    const notes = [
      { title: 'Heliotrope garden plan', body: 'Plant the heliotrope by the east wall.' },
      { title: 'Seed order', body: 'Order heliotrope seeds and basil.' },
      { title: 'Watering', body: 'The HELIOTROPE needs water every second day.' },
      {
        title: 'Balcony',
        body: '# Balcony\nPots along the rail.\n\n## Plan\nMove the heliotrope inside.\nRepot in March.\n\n## Budget\nTwenty euros.',
      },
      { title: 'Visit', body: 'Maryam liked the heliotrope.' },
    ];
    const ids = [];
    for (const note of notes) ids.push((await call('ingest', { ...note, source: 'garden notebook' })).id);
    let firstPage;

    await t.test('one page at a time, each record once, the title match first', async () => {
      firstPage = await call('search', { query: 'heliotrope', limit: 2 });
      assert.equal(firstPage.total, 5);
      assert.equal(firstPage.results.length, 2);
      assert.equal(firstPage.results[0].id, ids[0]);
      assert.deepEqual(firstPage.issues, []);
      assert.equal(typeof firstPage.next_cursor, 'string');
      const seen = firstPage.results.map((r) => r.id);
      let page = firstPage;
      while (page.next_cursor !== null) {
        page = await call('search', { query: 'heliotrope', limit: 2, cursor: page.next_cursor });
        assert.equal(page.version, firstPage.version);
        seen.push(...page.results.map((r) => r.id));
      }
      assert.equal(page.results.length, 1);
      assert.deepEqual([...seen].sort(), [...ids].sort());
      for (const result of firstPage.results) {
        assert.equal(result.revision, (await call('read', { identifier: result.id })).revision);
      }
    });

    await t.test('a cursor of another query or of an older vault is refused', async () => {
      assert.deepEqual(
        await callError('search', { query: 'basil', limit: 2, cursor: firstPage.next_cursor }),
        toolError('invalid_request', 'Invalid cursor or changed query; restart search from the first page'),
      );
      await call('ingest', { title: 'Late note', body: 'More heliotrope.', source: 'garden notebook' });
      assert.deepEqual(
        await callError('search', { query: 'heliotrope', limit: 2, cursor: firstPage.next_cursor }),
        toolError('stale_cursor', 'Stale cursor: vault changed; restart search from the first page'),
      );
      assert.equal((await call('search', { query: 'heliotrope', limit: 2 })).total, 6);
    });

    await t.test('read_many returns the found records and names the missing one', async () => {
      const missing = `entry-${'0'.repeat(64)}`;
      const batch = await call('read_many', { identifiers: [ids[1], ids[2], missing, ids[1]] });
      assert.deepEqual(
        batch.records.map((r) => [r.id, r.body]),
        [
          [ids[1], notes[1].body],
          [ids[2], notes[2].body],
        ],
      );
      assert.deepEqual(batch.errors, [
        { id: missing, code: 'not_found', message: 'Record not found in requested scope' },
      ]);
    });

    await t.test('read_section gives the lines under a heading', async () => {
      const section = await call('read_section', { identifier: ids[3], section: 'Plan' });
      assert.equal(section.id, ids[3]);
      assert.equal(section.body, '## Plan\nMove the heliotrope inside.\nRepot in March.\n');
      assert.equal(section.start_line, 4);
      assert.equal(section.total_lines, 9);
    });
  });
});
