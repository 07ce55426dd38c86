// Choosing one record by searching for it: the photos, attachments and chat panels work on a record
// the owner names this way.
import { useEffect, useState } from 'preact/hooks';
import { api, type SearchResponse, type SearchResult } from '../api';
import { ErrorNote } from '../components';

export function PickRecord(props: { label: string; onPick: (record: SearchResult) => void; kind?: string; id?: string }) {
  const [query, setQuery] = useState('');
  const [found, setFound] = useState<SearchResult[]>([]);
  const [answered, setAnswered] = useState('');
  const [error, setError] = useState<unknown>(null);
  const inputId = props.id ?? 'pick-record';
  useEffect(() => {
    if (!query.trim()) {
      setFound([]);
      return;
    }
    const timer = window.setTimeout(() => {
      const args: Record<string, unknown> = { query, limit: 8, fields: ['id', 'title', 'kind'] };
      if (props.kind) args.filters = { kind: props.kind };
      api.tool<SearchResponse>('search', args)
        .then((answer) => {
          setFound(answer.results);
          setAnswered(query);
          setError(null);
        })
        .catch(setError);
    }, 200);
    return () => window.clearTimeout(timer);
  }, [query]);
  return (
    <div class="pick-record">
      <label for={inputId}>{props.label}</label>
      <input id={inputId} type="search" dir="auto" autocomplete="off" value={query} placeholder="Type a few words of its title"
        onInput={(event) => setQuery((event.target as HTMLInputElement).value)} />
      <ErrorNote error={error} />
      {found.length ? (
        <ul class="plain picks" aria-label="Records found">
          {found.map((record) => (
            <li key={record.id}>
              <button type="button" class="quiet" onClick={() => props.onPick(record)}>
                <span dir="auto">{record.title}</span>{record.kind ? <span class="chip kind">{record.kind}</span> : null}
              </button>
            </li>
          ))}
        </ul>
      ) : query.trim() && answered === query ? <p class="muted small">No record matches.</p> : null}
    </div>
  );
}
