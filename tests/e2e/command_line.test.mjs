// The command line as a shell uses it: exit statuses, what goes to standard output and what to
// standard error.
import assert from 'node:assert/strict';
import { readdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import { freshFolder, runCli, vaultLayout } from './support.mjs';

const USAGE_START = 'usage: tessalin [-h] [--vault VAULT]\n';

describe('command line', () => {
  test('usage errors give status 2 and the usage on standard error', () => {
    const vault = freshFolder('usage');
    const cases = [
      [],
      ['frobnicate'],
      ['--vault', vault, 'read'],
      ['--vault', vault, 'ingest'],
      ['web', '--port', 'eighty'],
      ['server'],
      ['remote-serve', '--server', 'http://127.0.0.1:1'],
    ];
    for (const args of cases) {
      const result = runCli(args);
      assert.equal(result.status, 2, args.join(' '));
      assert.equal(result.stdout, '', args.join(' '));
      assert.ok(result.stderr.startsWith(USAGE_START), `${args.join(' ')}: ${result.stderr}`);
    }
  });

  test('read refuses a bad identifier and a missing record with status 1', () => {
    const vault = freshFolder('read');
    const cases = [
      { identifier: 'a.b', stderr: 'Invalid ID\n' },
      { identifier: 'x'.repeat(101), stderr: 'Invalid ID\n' },
      {
        identifier: 'absent',
        stderr: `No such file or directory: '${path.join(vault, 'records', 'absent.md')}'\n`,
      },
    ];
    for (const c of cases) {
      assert.deepEqual(
        runCli(['--vault', vault, 'read', c.identifier]),
        { status: 1, stdout: '', stderr: c.stderr },
        c.identifier,
      );
    }
  });

  test('ingest prints the record, read prints it again, search finds it', () => {
    const vault = freshFolder('ingest');
    const file = path.join(freshFolder('ingest-input'), 'note.json');
    writeFileSync(
      file,
      JSON.stringify({ title: 'دفترچه', body: 'یادداشت کوتاه', source: 'cli', tags: ['a'] }),
    );

    const ingested = runCli(['--vault', vault, 'ingest', file]);
    assert.equal(ingested.status, 0, ingested.stderr);
    assert.equal(ingested.stderr, '');
    const record = JSON.parse(ingested.stdout);
    assert.equal(ingested.stdout, `${vaultLayout(record)}\n`);
    assert.deepEqual(
      { title: record.title, body: record.body, source: record.source, tags: record.tags },
      { title: 'دفترچه', body: 'یادداشت کوتاه', source: 'cli', tags: ['a'] },
    );

    // Ingesting the same file again prints the same record and writes nothing new.
    assert.deepEqual(runCli(['--vault', vault, 'ingest', file]), ingested);
    assert.deepEqual(readdirSync(path.join(vault, 'records')), [`${record.id}.md`]);
    assert.deepEqual(runCli(['--vault', vault, 'read', record.id]), ingested);

    const found = runCli(['--vault', vault, 'search', 'دفترچه']);
    assert.deepEqual(found, { status: 0, stdout: `${vaultLayout([record])}\n`, stderr: '' });
  });

  test('ingest of a file that is not a record object gives status 1 and creates nothing', () => {
    const vault = freshFolder('refuse');
    const inputs = freshFolder('refuse-input');
    const cases = [
      { name: 'array', text: '[{"title": "t", "body": "b", "source": "s"}]' },
      { name: 'no-source', text: '{"title": "t", "body": "b"}' },
      { name: 'blank-title', text: '{"title": " ", "body": "b", "source": "s"}' },
      { name: 'not-json', text: '{"title": ' },
    ];
    for (const c of cases) {
      const file = path.join(inputs, `${c.name}.json`);
      writeFileSync(file, c.text);
      const result = runCli(['--vault', vault, 'ingest', file]);
      assert.equal(result.status, 1, c.name);
      assert.equal(result.stdout, '', c.name);
      assert.ok(result.stderr.length > 1 && result.stderr.endsWith('\n'), c.name);
    }
    assert.equal(
      runCli(['--vault', vault, 'ingest', path.join(inputs, 'blank-title.json')]).stderr,
      'Title and source must be nonempty; body is required except for people\n',
    );
    assert.deepEqual(readdirSync(path.join(vault, 'records')), []);
  });

  test('serve with standard input already closed writes nothing and exits 0', () => {
    const vault = freshFolder('serve');
    const result = runCli(['--vault', vault, 'serve']);
    assert.deepEqual({ status: result.status, stdout: result.stdout }, { status: 0, stdout: '' });
  });
});
