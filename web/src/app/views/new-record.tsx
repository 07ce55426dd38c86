// Writing a new record by hand. The vault stores new knowledge by content: sending the same
// content again returns the record that already holds it.
import { useEffect, useRef, useState } from 'preact/hooks';
import { api, type RecordData } from '../api';
import { ErrorNote } from '../components';
import { navigate, route } from '../router';
import { actor, CERTAINTIES, collections, kinds, say, STATUSES } from '../state';

export function NewRecordView() {
  const [error, setError] = useState<unknown>(null);
  const [busy, setBusy] = useState(false);
  const title = useRef<HTMLInputElement>(null);
  const initialTitle = route.value.query.get('title') ?? '';
  useEffect(() => {
    document.title = 'New record · Tessalin';
    title.current?.focus();
  }, []);
  const submit = async (event: Event) => {
    event.preventDefault();
    const form = new FormData(event.currentTarget as HTMLFormElement);
    const text = (name: string) => String(form.get(name) ?? '').trim();
    const tags = text('tags').split(',').map((t) => t.trim()).filter(Boolean);
    const body: Record<string, unknown> = {
      title: text('title'),
      body: String(form.get('body') ?? ''),
      source: text('source'),
      kind: text('kind'),
      certainty: text('certainty'),
      status: text('status'),
      tags,
      actor: actor.value,
    };
    if (text('collection')) body.collection = text('collection');
    setBusy(true);
    setError(null);
    try {
      const record = await api.post<RecordData>('/api/records', body);
      say('Record saved.');
      navigate(`record/${record.id}`);
    } catch (e) {
      setError(e);
    } finally {
      setBusy(false);
    }
  };
  return (
    <section class="view narrow" aria-labelledby="new-title">
      <h1 id="new-title">New record</h1>
      <form class="stack" onSubmit={submit}>
        <label>Title <input ref={title} name="title" dir="auto" required value={initialTitle} /></label>
        <label>Body (Markdown; link other records with [[their title]])
          <textarea name="body" dir="auto" rows={12} />
        </label>
        <label>Source: where this knowledge comes from
          <input name="source" dir="auto" required value="owner via web interface" />
        </label>
        <div class="grid-3">
          <label>Kind
            <select name="kind" value="research">{(kinds().length ? kinds() : ['research']).map((k) => <option key={k} value={k}>{k}</option>)}</select>
          </label>
          <label>Certainty
            <select name="certainty" value="reported">{CERTAINTIES.map((c) => <option key={c} value={c}>{c}</option>)}</select>
          </label>
          <label>Status
            <select name="status" value="active">{STATUSES.map((s) => <option key={s} value={s}>{s}</option>)}</select>
          </label>
        </div>
        <label>Collection
          <select name="collection">
            <option value="">None</option>
            {collections.value.map((c) => <option key={c.id} value={c.id}>{c.name}</option>)}
          </select>
        </label>
        <label>Tags (comma separated) <input name="tags" dir="auto" /></label>
        <ErrorNote error={error} />
        <div class="actions">
          <button type="submit" class="primary" disabled={busy}>{busy ? 'Saving…' : 'Save record'}</button>
          <button type="button" onClick={() => window.history.back()}>Cancel</button>
        </div>
      </form>
    </section>
  );
}
