// Importing Markdown, JSON and CSV files from a folder or a manifest on this machine: first a
// preview that changes nothing and lists what each file would become, then the apply, which checks
// every file and record again and reports each item. A record edited in the vault since its last
// import is never overwritten: the preview calls it a conflict and the apply leaves it alone.
import { useEffect, useRef, useState } from 'preact/hooks';
import { api } from '../api';
import { ErrorNote } from '../components';
import { remoteMode } from '../remote';
import { href } from '../router';
import { collections, say } from '../state';

interface PlanItem {
  source: string;
  path: string;
  relative: string;
  id: string;
  title: string;
  tags: string[];
  collection: string | null;
  action: string;
  revision: string | null;
  snippet: string;
}

interface FileError {
  path: string;
  row?: number;
  status: string;
  reason: string;
}

interface Missing {
  source: string;
  id: string;
  action: string;
}

interface Preview {
  plan_id: string;
  items: PlanItem[];
  errors: FileError[];
  missing_sources: Missing[];
}

interface Applied {
  plan_id: string;
  results: { id: string; status: string; reason?: string }[];
  errors: FileError[];
  missing_sources: Missing[];
}

const WRITES = new Set(['create', 'update', 'unchanged']);

const ACTION_WORDS: Record<string, string> = {
  create: 'new record',
  update: 'update',
  unchanged: 'unchanged',
  conflict: 'conflict: edited in the vault',
  archived: 'record is archived',
  'missing-record': 'record is missing',
};

function rowOf(source: string): string {
  const at = source.lastIndexOf('#row=');
  return at < 0 ? '' : source.slice(at + 5);
}

function counts(values: string[]): [string, number][] {
  const map = new Map<string, number>();
  for (const value of values) map.set(value, (map.get(value) ?? 0) + 1);
  return [...map.entries()];
}

function Elapsed({ since }: { since: number }) {
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    const timer = window.setInterval(() => setNow(Date.now()), 500);
    return () => window.clearInterval(timer);
  }, []);
  return <>{Math.floor((now - since) / 1000)} s</>;
}

function Problems({ errors, missing }: { errors: FileError[]; missing: Missing[] }) {
  return (
    <>
      {errors.length ? (
        <section aria-labelledby="import-errors-title">
          <h2 id="import-errors-title">Files left out ({errors.length})</h2>
          <table class="data-table">
            <thead><tr><th scope="col">File</th><th scope="col">Row</th><th scope="col">Why</th></tr></thead>
            <tbody>
              {errors.map((e, i) => (
                <tr key={i}><td><code dir="ltr" class="wrap">{e.path}</code></td><td>{e.row ?? ''}</td><td><span class={`chip ${e.status === 'error' ? 'warn' : ''}`}>{e.status}</span> <span dir="auto">{e.reason}</span></td></tr>
              ))}
            </tbody>
          </table>
        </section>
      ) : null}
      {missing.length ? (
        <section aria-labelledby="import-missing-title">
          <h2 id="import-missing-title">Sources that disappeared ({missing.length})</h2>
          <p class="muted">These files were imported before and are gone now. Their records stay as they are.</p>
          <ul class="plain">
            {missing.map((m) => <li key={m.source}><code dir="ltr" class="wrap">{m.source}</code> → <a href={href(`record/${m.id}`)}>{m.id}</a></li>)}
          </ul>
        </section>
      ) : null}
    </>
  );
}

export function ImportView() {
  const [path, setPath] = useState('');
  const [collection, setCollection] = useState('');
  const [preview, setPreview] = useState<Preview | null>(null);
  const [applied, setApplied] = useState<Applied | null>(null);
  const [busy, setBusy] = useState<'' | 'preview' | 'apply'>('');
  const [started, setStarted] = useState(0);
  const [error, setError] = useState<unknown>(null);
  const results = useRef<HTMLHeadingElement>(null);
  useEffect(() => {
    document.title = 'Import · Tessalin';
  }, []);
  useEffect(() => {
    if (applied) results.current?.focus();
  }, [applied]);

  const runPreview = async (event: Event) => {
    event.preventDefault();
    setBusy('preview');
    setStarted(Date.now());
    setError(null);
    setApplied(null);
    setPreview(null);
    try {
      const args: Record<string, unknown> = { path: path.trim() };
      if (collection) args.collection = collection;
      setPreview(await api.tool<Preview>('import_preview', args));
    } catch (e) {
      setError(e);
    } finally {
      setBusy('');
    }
  };

  const apply = async () => {
    if (!preview) return;
    setBusy('apply');
    setStarted(Date.now());
    setError(null);
    try {
      const answer = await api.tool<Applied>('import_apply', { plan_id: preview.plan_id });
      setApplied(answer);
      const failed = answer.results.filter((r) => r.status === 'conflict' || r.status === 'error').length;
      say(failed ? `Import applied; ${failed} ${failed === 1 ? 'item was' : 'items were'} not written.` : 'Import applied.', failed ? 'error' : 'info');
    } catch (e) {
      setError(e);
    } finally {
      setBusy('');
    }
  };

  const writable = preview ? preview.items.filter((item) => WRITES.has(item.action)).length : 0;
  return (
    <section class="view" aria-labelledby="import-title">
      <h1 id="import-title">Import</h1>
      <p>Markdown, JSON and CSV files become records. Name a folder, one file, or a manifest (a JSON file with a <code>files</code> list) on this machine. The preview changes nothing.{remoteMode() ? ' This desktop uploads the files to your server, where they are read.' : ''}</p>
      <form class="panel stack" onSubmit={runPreview}>
        <div class="grid-2">
          <label>Folder, file or manifest (absolute path)
            <input dir="ltr" required value={path} placeholder="/home/me/notes" onInput={(e) => setPath((e.target as HTMLInputElement).value)} />
          </label>
          <label>Into the collection
            <select value={collection} onChange={(e) => setCollection((e.target as HTMLSelectElement).value)}>
              <option value="">None</option>
              {collections.value.map((c) => <option key={c.id} value={c.id}>{c.name}</option>)}
            </select>
          </label>
        </div>
        <div class="actions"><button type="submit" class="primary" disabled={!!busy || !path.trim()}>Preview</button></div>
      </form>
      {busy ? (
        <div class="progress" role="status">
          <progress aria-label={busy === 'preview' ? 'Reading the files' : 'Applying the import'} />
          <span>{busy === 'preview' ? 'Reading the files…' : `Writing ${writable} ${writable === 1 ? 'record' : 'records'}…`} <Elapsed since={started} /></span>
        </div>
      ) : null}
      <ErrorNote error={error} />
      {preview && !applied ? (
        <section aria-labelledby="preview-title">
          <div class="view-head">
            <h2 id="preview-title">Preview</h2>
            <p class="count">{counts(preview.items.map((i) => ACTION_WORDS[i.action] ?? i.action)).map(([name, n]) => `${n} ${name}`).join(' · ') || 'No records'}</p>
          </div>
          {preview.items.length ? (
            <table class="data-table import-plan">
              <thead><tr><th scope="col">File</th><th scope="col">Title</th><th scope="col">Will be</th><th scope="col">Beginning of the text</th></tr></thead>
              <tbody>
                {preview.items.map((item) => (
                  <tr key={item.source} class={`plan-${item.action}`}>
                    <td><code dir="ltr" class="wrap">{item.relative}</code>{rowOf(item.source) ? <span class="muted"> row {rowOf(item.source)}</span> : null}</td>
                    <td dir="auto">{item.revision ? <a href={href(`record/${item.id}`)}>{item.title}</a> : item.title}</td>
                    <td><span class={`chip ${item.action === 'conflict' || !WRITES.has(item.action) ? 'warn' : item.action === 'create' ? 'good' : ''}`}>{ACTION_WORDS[item.action] ?? item.action}</span></td>
                    <td class="snippet-cell" dir="auto">{item.snippet}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          ) : <p class="muted">Nothing to import from there.</p>}
          <Problems errors={preview.errors} missing={preview.missing_sources} />
          <div class="actions">
            <button type="button" class="primary" disabled={!!busy || writable === 0} onClick={() => void apply()}>
              Apply the import ({writable} {writable === 1 ? 'item' : 'items'})
            </button>
            {preview.items.length > writable ? <span class="muted">{preview.items.length - writable} marked items are left alone.</span> : null}
          </div>
        </section>
      ) : null}
      {preview && applied ? (
        <section aria-labelledby="applied-title">
          <div class="view-head">
            <h2 id="applied-title" ref={results} tabIndex={-1}>Result</h2>
            <p class="count">{counts(applied.results.map((r) => r.status)).map(([name, n]) => `${n} ${name}`).join(' · ')}</p>
          </div>
          <table class="data-table import-results">
            <thead><tr><th scope="col">File</th><th scope="col">Record</th><th scope="col">Result</th></tr></thead>
            <tbody>
              {applied.results.map((result, index) => {
                const item = preview.items[index];
                return (
                  <tr key={index}>
                    <td><code dir="ltr" class="wrap">{item?.relative ?? ''}</code>{item && rowOf(item.source) ? <span class="muted"> row {rowOf(item.source)}</span> : null}</td>
                    <td dir="auto">{result.status === 'created' || result.status === 'updated' || result.status === 'unchanged'
                      ? <a href={href(`record/${result.id}`)}>{item?.title ?? result.id}</a> : item?.title ?? result.id}</td>
                    <td><span class={`chip ${result.status === 'conflict' || result.status === 'error' ? 'warn' : 'good'}`}>{result.status}</span>
                      {result.reason ? <> <span dir="auto">{result.reason}</span></> : null}</td>
                  </tr>
                );
              })}
            </tbody>
          </table>
          <Problems errors={applied.errors} missing={applied.missing_sources} />
          <div class="actions"><button type="button" onClick={() => { setPreview(null); setApplied(null); }}>Import something else</button></div>
        </section>
      ) : null}
    </section>
  );
}
