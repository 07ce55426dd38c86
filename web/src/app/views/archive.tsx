// Archived records, paged like the record list, each with a way back to the live records.
import { useEffect, useState } from 'preact/hooks';
import { api, type RecordData, type SearchResponse, type SearchResult } from '../api';
import { ErrorNote, Loading, Time } from '../components';
import { href } from '../router';
import { say } from '../state';

const PAGE = 50;
const FIELDS = ['id', 'title', 'kind', 'updated_at', 'created_at', 'revision'];

export function ArchiveView() {
  const [results, setResults] = useState<SearchResult[] | null>(null);
  const [total, setTotal] = useState(0);
  const [cursor, setCursor] = useState<string | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [busy, setBusy] = useState('');

  const load = async (next: string | null) => {
    try {
      const page = await api.tool<SearchResponse>('list_records', {
        limit: PAGE, sort: 'updated', fields: FIELDS, filters: { archived: true }, ...(next ? { cursor: next } : {}),
      });
      setResults((old) => (next && old ? [...old, ...page.results] : page.results));
      setTotal(page.total);
      setCursor(page.next_cursor);
      setError(null);
    } catch (e) {
      setError(e);
      if (!next) setResults([]);
    }
  };
  useEffect(() => {
    document.title = 'Archive · Tessalin';
    void load(null);
  }, []);

  const restore = async (result: SearchResult) => {
    setBusy(result.id);
    try {
      await api.post<RecordData>('/api/restore', { identifier: result.id, revision: result.revision });
      say('Restored to the live records.');
      await load(null);
    } catch (e) {
      setError(e);
    } finally {
      setBusy('');
    }
  };

  return (
    <section class="view" aria-labelledby="archive-title">
      <div class="view-head">
        <h1 id="archive-title">Archive</h1>
        <p class="count" role="status">{results ? `${total} archived` : ''}</p>
      </div>
      <p class="muted">Archived records keep their content and history. Agents and searches do not see them until they are restored.</p>
      <ErrorNote error={error} />
      {!results ? <Loading /> : results.length === 0 ? <p class="empty">The archive is empty.</p> : (
        <ol class="results">
          {results.map((result) => (
            <li key={result.id} class="result archived-row">
              <a class="result-title" href={href(`record/${result.id}`)} dir="auto">{result.title}</a>
              <div class="meta">
                {result.kind ? <span class="chip kind">{result.kind}</span> : null}
                <span class="muted">Last changed <Time value={result.updated_at ?? result.created_at} /></span>
                <button type="button" class="small" disabled={busy === result.id} onClick={() => void restore(result)}
                  aria-label={`Restore ${result.title}`}>Restore</button>
              </div>
            </li>
          ))}
        </ol>
      )}
      {cursor ? <div class="more"><button type="button" onClick={() => void load(cursor)}>Show more ({total - (results?.length ?? 0)} left)</button></div> : null}
    </section>
  );
}
