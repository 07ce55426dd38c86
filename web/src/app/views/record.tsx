// One record: its metadata, rendered body, relations, attachments and history, with editing,
// organizing, archiving and restoring. An archived record is shown read-only with a way back.
import { Fragment } from 'preact';
import { useEffect, useMemo, useState } from 'preact/hooks';
import { ApiError, api, recordPath, type Attachment, type RecordData } from '../api';
import { Confirm, Dialog, ErrorNote, Loading, Tags, Time, shortRevision } from '../components';
import { renderMarkdown } from '../markdown';
import { href, navigate } from '../router';
import { actor, collectionName, collections, kinds, say, schema, STATUSES } from '../state';
import { Editor, storedDraft } from './editor';
import { HistoryPanel } from './history';

const ALL_FIELDS = ['id', 'title', 'kind', 'collection', 'tags', 'source', 'sources', 'certainty', 'status', 'created_at',
  'updated_at', 'revision', 'aliases', 'properties', 'evidence', 'relations', 'body', 'contact', 'profile_image',
  'user_profile', 'event_at', 'observed_at', 'valid_from', 'valid_until', 'schema_version'];

interface Loaded {
  record: RecordData;
  archived: boolean;
}

// A live record comes from the record route; one that is not live may be in the archive.
export async function loadRecord(id: string): Promise<Loaded> {
  try {
    return { record: await api.get<RecordData>(recordPath(id)), archived: false };
  } catch (error) {
    if (!(error instanceof ApiError) || error.status !== 404) throw error;
    const batch = await api.tool<{ records: RecordData[] }>('read_many', { identifiers: [id], fields: ALL_FIELDS, include_archived: true });
    const found = batch.records?.[0];
    if (found) return { record: found, archived: true };
    const archive = await api.get<{ records: RecordData[] }>('/api/archive');
    const inArchive = archive.records.find((r) => r.id === id);
    if (inArchive) return { record: inArchive, archived: true };
    throw new ApiError(404, 'This record does not exist, or its identifier is mistyped.');
  }
}

function Body({ body }: { body: string }) {
  const html = useMemo(() => renderMarkdown(body), [body]);
  if (!body.trim()) return <p class="muted">This record has no body.</p>;
  return <div class="markdown" dir="auto" dangerouslySetInnerHTML={{ __html: html }} />;
}

function Value({ value }: { value: unknown }) {
  if (value === null || value === undefined || value === '') return <span class="muted">—</span>;
  if (typeof value === 'string') return <span dir="auto">{value}</span>;
  return <code class="json" dir="ltr">{JSON.stringify(value)}</code>;
}

function Details({ record }: { record: RecordData }) {
  const properties = Object.entries(record.properties ?? {});
  const contact = Object.entries(record.contact ?? {}).filter(([, v]) => (Array.isArray(v) ? v.length : v));
  return (
    <section class="panel" aria-labelledby="details-title">
      <h2 id="details-title">Details</h2>
      <dl class="details">
        <dt>Kind</dt><dd>{record.kind ?? '—'}</dd>
        <dt>Collection</dt><dd dir="auto">{record.collection ? collectionName(record.collection) : <span class="muted">none</span>}</dd>
        <dt>Status</dt><dd>{record.status ?? 'active'}</dd>
        <dt>Certainty</dt><dd>{record.certainty ?? '—'}</dd>
        <dt>Source</dt><dd dir="auto" class="wrap">{record.source}</dd>
        {record.sources?.length ? <><dt>All sources</dt><dd><ul class="plain">{record.sources.map((s) => <li key={s} dir="auto" class="wrap">{s}</li>)}</ul></dd></> : null}
        <dt>Created</dt><dd><Time value={record.created_at} />{record.created_by ? <> by <span dir="auto">{record.created_by}</span></> : null}</dd>
        {record.updated_at ? <><dt>Updated</dt><dd><Time value={record.updated_at} />{record.updated_by ? <> by <span dir="auto">{record.updated_by}</span></> : null}</dd></> : null}
        {record.aliases?.length ? <><dt>Earlier titles</dt><dd><ul class="plain">{record.aliases.map((a) => <li key={a} dir="auto">{a}</li>)}</ul></dd></> : null}
        {properties.map(([key, value]) => <Fragment key={`p-${key}`}><dt dir="auto">{key}</dt><dd><Value value={value} /></dd></Fragment>)}
        {contact.map(([key, value]) => <Fragment key={`c-${key}`}><dt>{key}</dt><dd><Value value={Array.isArray(value) ? value.join(', ') : value} /></dd></Fragment>)}
        <dt>Identifier</dt><dd><code dir="ltr" class="wrap">{record.id}</code></dd>
        <dt>Revision</dt><dd><code dir="ltr" title={record.revision}>{shortRevision(record.revision)}</code></dd>
      </dl>
      <Tags tags={record.tags} />
    </section>
  );
}

function Evidence({ record }: { record: RecordData }) {
  if (!record.evidence?.length) return null;
  return (
    <section class="panel" aria-labelledby="evidence-title">
      <h2 id="evidence-title">Evidence</h2>
      <ul class="plain evidence">
        {record.evidence.map((item, index) => (
          <li key={index}>
            <strong dir="auto">{item.title || item.source}</strong>
            {item.title ? <div dir="auto" class="muted wrap">{item.source}</div> : null}
            {item.locator ? <div dir="auto" class="muted wrap">{item.locator}</div> : null}
            {item.interpretation ? <p dir="auto">{item.interpretation}</p> : null}
            {item.availability ? <span class="chip">{item.availability}</span> : null}
          </li>
        ))}
      </ul>
    </section>
  );
}

function Relations({ record, archived, onChange }: { record: RecordData; archived: boolean; onChange: (r: RecordData) => void }) {
  const [titles, setTitles] = useState<Record<string, string>>({});
  const [adding, setAdding] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const relations = record.relations ?? [];
  useEffect(() => {
    const ids = Array.from(new Set(relations.map((r) => r.target))).slice(0, 20);
    if (!ids.length) return;
    api.tool<{ records: { id: string; title: string }[] }>('read_many', { identifiers: ids, fields: ['id', 'title'], include_archived: true })
      .then((batch) => setTitles(Object.fromEntries(batch.records.map((r) => [r.id, r.title]))))
      .catch(() => undefined);
  }, [record.revision]);
  const remove = async (relationId: string) => {
    setError(null);
    try {
      onChange(await api.tool<RecordData>('unrelate', { identifier: record.id, revision: record.revision, relation_id: relationId, actor: actor.value }));
      say('Relation removed.');
    } catch (e) {
      setError(e);
    }
  };
  return (
    <section class="panel" aria-labelledby="relations-title">
      <h2 id="relations-title">Relations</h2>
      {relations.length ? (
        <ul class="plain relations">
          {relations.map((relation) => (
            <li key={relation.id}>
              <span class="chip relation">{relation.type}</span>{' '}
              <a href={href(`record/${relation.target}`)} dir="auto">{titles[relation.target] ?? relation.target}</a>
              {relation.description ? <div class="muted" dir="auto">{relation.description}</div> : null}
              {!archived ? <button type="button" class="quiet small" aria-label={`Remove relation ${relation.type} to ${titles[relation.target] ?? relation.target}`}
                onClick={() => void remove(relation.id)}>Remove</button> : null}
            </li>
          ))}
        </ul>
      ) : <p class="muted">No relations.</p>}
      <ErrorNote error={error} />
      {!archived ? <button type="button" class="small" onClick={() => setAdding(true)}>Add relation</button> : null}
      {adding ? <AddRelation record={record} onClose={() => setAdding(false)} onDone={(r) => { setAdding(false); onChange(r); }} /> : null}
    </section>
  );
}

function AddRelation(props: { record: RecordData; onClose: () => void; onDone: (r: RecordData) => void }) {
  const [query, setQuery] = useState('');
  const [found, setFound] = useState<{ id: string; title: string }[]>([]);
  const [target, setTarget] = useState('');
  const [type, setType] = useState('related_to');
  const [error, setError] = useState<unknown>(null);
  useEffect(() => {
    if (!query.trim()) {
      setFound([]);
      return;
    }
    const timer = window.setTimeout(() => {
      api.tool<{ results: { id: string; title: string }[] }>('search', { query, limit: 8, fields: ['id', 'title'] })
        .then((answer) => setFound(answer.results.filter((r) => r.id !== props.record.id)))
        .catch(() => setFound([]));
    }, 200);
    return () => window.clearTimeout(timer);
  }, [query]);
  const submit = async (event: Event) => {
    event.preventDefault();
    setError(null);
    try {
      props.onDone(await api.tool<RecordData>('relate', {
        identifier: props.record.id, revision: props.record.revision, target_id: target, relation_type: type, source: 'owner via web interface', actor: actor.value,
      }));
      say('Relation added.');
    } catch (e) {
      setError(e);
    }
  };
  return (
    <Dialog title="Add a relation" onClose={props.onClose}>
      <form onSubmit={submit} class="stack">
        <label>Type
          <select value={type} onChange={(e) => setType((e.target as HTMLSelectElement).value)}>
            {(schema.value?.relation_types ?? ['related_to']).map((t) => <option key={t} value={t}>{t}</option>)}
          </select>
        </label>
        <label>Find the other record
          <input type="search" dir="auto" value={query} onInput={(e) => setQuery((e.target as HTMLInputElement).value)} />
        </label>
        <fieldset class="choices">
          <legend class="visually-hidden">Records found</legend>
          {found.map((r) => (
            <label key={r.id} class="choice"><input type="radio" name="target" value={r.id} checked={target === r.id} onChange={() => setTarget(r.id)} /> <span dir="auto">{r.title}</span></label>
          ))}
        </fieldset>
        <ErrorNote error={error} />
        <div class="actions">
          <button type="button" onClick={props.onClose}>Cancel</button>
          <button type="submit" class="primary" disabled={!target}>Add relation</button>
        </div>
      </form>
    </Dialog>
  );
}

function formatSize(size: number): string {
  if (size < 1024) return `${size} B`;
  if (size < 1024 * 1024) return `${(size / 1024).toFixed(1)} KB`;
  return `${(size / 1024 / 1024).toFixed(1)} MB`;
}

function Attachments({ record }: { record: RecordData }) {
  const [items, setItems] = useState<Attachment[] | null>(null);
  const [error, setError] = useState<unknown>(null);
  useEffect(() => {
    if (!record.attachments?.length) {
      setItems([]);
      return;
    }
    api.tool<Attachment[] | { records: Attachment[] }>('attachment_list', { identifier: record.id })
      .then((answer) => setItems(Array.isArray(answer) ? answer : answer.records ?? []))
      .catch(setError);
  }, [record.revision]);
  if (!record.attachments?.length) return null;
  return (
    <section class="panel" aria-labelledby="attachments-title">
      <h2 id="attachments-title">Attachments</h2>
      <ErrorNote error={error} />
      {items === null ? <Loading /> : (
        <ul class="plain attachments">
          {items.map((item) => (
            <li key={item.id}>
              {item.mime.startsWith('image/') && item.health === 'available'
                ? <img class="thumb" src={`/api/attachment/${item.id}`} alt="" loading="lazy" width="48" height="48" /> : null}
              <a href={`/api/attachment/${item.id}`} target="_blank" rel="noopener" dir="auto">{item.name}</a>
              <span class="muted"> {item.mime}, {formatSize(item.size)}</span>
              {item.health !== 'available' ? <span class="chip status">missing or changed</span> : null}
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

function Organize(props: { record: RecordData; onClose: () => void; onDone: (r: RecordData) => void }) {
  const { record } = props;
  const [error, setError] = useState<unknown>(null);
  const [busy, setBusy] = useState(false);
  const submit = async (event: Event) => {
    event.preventDefault();
    const form = new FormData(event.currentTarget as HTMLFormElement);
    const tags = String(form.get('tags') ?? '').split(',').map((t) => t.trim()).filter(Boolean);
    setBusy(true);
    setError(null);
    try {
      const updated = await api.post<RecordData>('/api/organize', {
        identifier: record.id,
        revision: record.revision,
        kind: String(form.get('kind')),
        collection: String(form.get('collection') ?? ''),
        status: String(form.get('status')),
        tags,
        actor: actor.value,
      });
      say('Metadata saved.');
      props.onDone(updated);
    } catch (e) {
      setError(e instanceof ApiError && e.status === 409 ? new Error(`${e.message} Close this dialog to see the current version.`) : e);
    } finally {
      setBusy(false);
    }
  };
  return (
    <Dialog title="Organize" onClose={props.onClose}>
      <form onSubmit={submit} class="stack">
        <label>Kind
          <select name="kind" value={record.kind}>{kinds().map((k) => <option key={k} value={k}>{k}</option>)}</select>
        </label>
        <label>Collection
          <select name="collection" value={record.collection ?? ''}>
            <option value="">None</option>
            {collections.value.map((c) => <option key={c.id} value={c.id}>{c.name}</option>)}
          </select>
        </label>
        <label>Status
          <select name="status" value={record.status ?? 'active'}>{STATUSES.map((s) => <option key={s} value={s}>{s}</option>)}</select>
        </label>
        <label>Tags (comma separated)
          <input name="tags" dir="auto" value={(record.tags ?? []).join(', ')} />
        </label>
        <ErrorNote error={error} />
        <div class="actions">
          <button type="button" onClick={props.onClose}>Cancel</button>
          <button type="submit" class="primary" disabled={busy}>Save metadata</button>
        </div>
      </form>
    </Dialog>
  );
}

export function RecordView({ id, tab }: { id: string; tab: string }) {
  const [loaded, setLoaded] = useState<Loaded | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [dialog, setDialog] = useState<'' | 'organize' | 'archive' | 'restore'>('');
  const [busy, setBusy] = useState(false);
  const [moveError, setMoveError] = useState<unknown>(null);
  const editing = tab === 'edit';

  // The view is keyed by the identifier (see main.tsx), so it never shows another record's text
  // under this one's address; an answer that comes after the view moved on is dropped all the same.
  useEffect(() => {
    let current = true;
    setError(null);
    setLoaded(null);
    loadRecord(id).then((next) => {
      if (!current) return;
      setLoaded(next);
      document.title = `${next.record.title} · Tessalin`;
    }, (e: unknown) => {
      if (!current) return;
      setError(e);
      setLoaded(null);
    });
    return () => {
      current = false;
    };
  }, [id]);

  if (error) return <section class="view"><h1>Record</h1><ErrorNote error={error} /><a href={href('records')}>Back to the records</a></section>;
  if (!loaded) return <section class="view"><Loading /></section>;
  const { record, archived } = loaded;
  const setRecord = (r: RecordData) => setLoaded({ record: r, archived });

  const move = async (to: 'archive' | 'restore') => {
    setBusy(true);
    setMoveError(null);
    try {
      const moved = await api.post<RecordData>(`/api/${to}`, { identifier: record.id, revision: record.revision });
      setLoaded({ record: moved, archived: to === 'archive' });
      setDialog('');
      say(to === 'archive' ? 'Archived. It can be restored from the archive.' : 'Restored to the live records.');
    } catch (e) {
      setMoveError(e);
    } finally {
      setBusy(false);
    }
  };

  const draft = storedDraft(record.id);
  return (
    <article class="view record-view" aria-labelledby="record-title" data-record={record.id}>
      <header class="record-head">
        <div>
          <p class="crumbs"><a href={href(archived ? 'archive' : 'records')}>{archived ? 'Archive' : 'Records'}</a></p>
          <h1 id="record-title" dir="auto">{record.title}</h1>
          <div class="meta">
            {record.kind ? <span class="chip kind">{record.kind}</span> : null}
            {record.collection ? <span class="chip" dir="auto">{collectionName(record.collection)}</span> : null}
            <span class="chip status">{record.status ?? 'active'}</span>
            {record.certainty ? <span class="chip">{record.certainty}</span> : null}
            {archived ? <span class="chip warn">archived</span> : null}
          </div>
        </div>
        <div class="actions record-actions">
          {archived ? (
            <button type="button" class="primary" onClick={() => setDialog('restore')}>Restore</button>
          ) : (
            <>
              <a class="button primary" href={href(`record/${record.id}/edit`)} aria-current={editing ? 'page' : undefined}>Edit{draft ? ' (draft kept)' : ''}</a>
              <button type="button" onClick={() => setDialog('organize')}>Organize</button>
              <a class="button" href={href(`record/${record.id}/history`)} aria-current={tab === 'history' ? 'page' : undefined}>History</a>
              <a class="button" href={href(`graph/${record.id}`)}>Local graph</a>
              <button type="button" onClick={() => setDialog('archive')}>Archive</button>
            </>
          )}
        </div>
      </header>
      {archived ? <p class="notice">This record is archived: it is kept, but agents and searches do not see it. Restore it to edit it again.</p> : null}
      {record.restored_from ? <p class="muted small">Restored from version <code>{shortRevision(record.restored_from)}</code>.</p> : null}
      <div class="record-layout">
        <div class="record-main">
          {editing && !archived ? (
            <Editor key={record.id} record={record} onSaved={(r) => { setRecord(r); navigate(`record/${r.id}`); }} onCancel={() => navigate(`record/${record.id}`)} />
          ) : tab === 'history' && !archived ? (
            <HistoryPanel record={record} onRestored={(r) => setRecord(r)} />
          ) : (
            <Body body={record.body} />
          )}
        </div>
        <aside class="record-side" aria-label="About this record">
          <Details record={record} />
          <Relations record={record} archived={archived} onChange={setRecord} />
          <Attachments record={record} />
          <Evidence record={record} />
        </aside>
      </div>
      {dialog === 'organize' ? <Organize record={record} onClose={() => setDialog('')} onDone={(r) => { setDialog(''); setRecord(r); }} /> : null}
      {dialog === 'archive' || dialog === 'restore' ? (
        <Confirm title={dialog === 'archive' ? 'Archive this record?' : 'Restore this record?'} confirm={dialog === 'archive' ? 'Archive' : 'Restore'}
          busy={busy} onCancel={() => { setDialog(''); setMoveError(null); }} onConfirm={() => void move(dialog)}>
          <p dir="auto"><strong>{record.title}</strong></p>
          <p>{dialog === 'archive' ? 'Archived records are kept with their history and can be restored at any time.' : 'The record returns to the live records, unchanged.'}</p>
          <ErrorNote error={moveError} />
        </Confirm>
      ) : null}
    </article>
  );
}
