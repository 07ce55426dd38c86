// The record list: search or listing with filters and sort, one page at a time through the
// server's cursors. The filters live in the address, so a filtered list can be bookmarked and
// the back button returns to it.
import { useEffect, useRef, useState } from 'preact/hooks';
import { ApiError, api, type SearchResponse, type SearchResult } from '../api';
import { ErrorNote, Loading, Tags, Time } from '../components';
import { href, navigate, route } from '../router';
import { collectionName, collections, kinds, STATUSES } from '../state';

const PAGE = 50;
const FIELDS = ['id', 'title', 'kind', 'collection', 'tags', 'source', 'certainty', 'status', 'updated_at', 'created_at', 'revision'];
const FILTER_KEYS = ['collection', 'kind', 'status', 'created_after', 'created_before', 'updated_after', 'updated_before'];

interface Query {
  q: string;
  sort: string;
  filters: Record<string, unknown>;
}

function readQuery(params: URLSearchParams): Query {
  const filters: Record<string, unknown> = {};
  for (const key of FILTER_KEYS) {
    const value = params.get(key);
    if (value) filters[key] = value;
  }
  const tags = (params.get('tags') ?? '').split(',').map((t) => t.trim()).filter(Boolean);
  if (tags.length) filters.tags = tags;
  const q = params.get('q') ?? '';
  return { q, sort: params.get('sort') ?? (q ? 'relevance' : 'title'), filters };
}

async function fetchPage(query: Query, cursor: string | null): Promise<SearchResponse> {
  const args: Record<string, unknown> = { limit: PAGE, sort: query.sort, fields: FIELDS };
  if (Object.keys(query.filters).length) args.filters = query.filters;
  if (cursor) args.cursor = cursor;
  if (query.q) return api.tool<SearchResponse>('search', { query: query.q, ...args });
  return api.tool<SearchResponse>('list_records', args);
}

function Filters({ params }: { params: URLSearchParams }) {
  const [open, setOpen] = useState(FILTER_KEYS.some((k) => params.get(k)) || !!params.get('tags'));
  const apply = (event: Event) => {
    event.preventDefault();
    const form = new FormData(event.currentTarget as HTMLFormElement);
    const next: Record<string, string | undefined> = { q: params.get('q') ?? undefined };
    for (const [key, value] of form.entries()) if (typeof value === 'string' && value.trim()) next[key] = value.trim();
    navigate('records', next);
  };
  const value = (key: string) => params.get(key) ?? '';
  const q = params.get('q') ?? '';
  return (
    <form class="filters" onSubmit={apply} aria-label="Filters and order">
      <div class="filter-row">
        <label>Sort
          <select name="sort" value={value('sort') || (q ? 'relevance' : 'title')} onChange={(e) => (e.currentTarget.form as HTMLFormElement).requestSubmit()}>
            {q ? <option value="relevance">Best match</option> : null}
            <option value="title">Title</option>
            <option value="updated">Recently updated</option>
            <option value="created">Recently created</option>
          </select>
        </label>
        <button type="button" class="quiet" aria-expanded={open} aria-controls="filter-fields" onClick={() => setOpen(!open)}>
          {open ? 'Hide filters' : 'Filters'}
        </button>
      </div>
      <fieldset id="filter-fields" hidden={!open}>
        <legend class="visually-hidden">Filters</legend>
        <label>Collection
          <select name="collection" value={value('collection')}>
            <option value="">Any</option>
            {collections.value.map((c) => <option key={c.id} value={c.id}>{c.name}</option>)}
          </select>
        </label>
        <label>Kind
          <select name="kind" value={value('kind')}>
            <option value="">Any</option>
            {kinds().map((k) => <option key={k} value={k}>{k}</option>)}
          </select>
        </label>
        <label>Status
          <select name="status" value={value('status')}>
            <option value="">Any</option>
            {STATUSES.map((s) => <option key={s} value={s}>{s}</option>)}
          </select>
        </label>
        <label>Tags (comma separated, all must match)
          <input name="tags" dir="auto" value={value('tags')} />
        </label>
        <label>Created from <input type="date" name="created_after" value={value('created_after')} /></label>
        <label>Created until <input type="date" name="created_before" value={value('created_before')} /></label>
        <label>Updated from <input type="date" name="updated_after" value={value('updated_after')} /></label>
        <label>Updated until <input type="date" name="updated_before" value={value('updated_before')} /></label>
        <div class="actions">
          <button type="submit" class="primary">Apply filters</button>
          <a class="button" href={href('records', q ? { q } : undefined)}>Clear</a>
        </div>
      </fieldset>
    </form>
  );
}

export function ResultItem({ result }: { result: SearchResult }) {
  return (
    <li class="result">
      <a class="result-title" href={href(`record/${result.id}`)} dir="auto">{result.title}</a>
      <div class="meta">
        {result.kind ? <span class="chip kind">{result.kind}</span> : null}
        {result.collection ? <span class="chip" dir="auto">{collectionName(result.collection)}</span> : null}
        {result.status && result.status !== 'active' ? <span class="chip status">{result.status}</span> : null}
        {result.archived ? <span class="chip status">archived</span> : null}
        <span class="muted">Updated <Time value={result.updated_at ?? result.created_at} /></span>
      </div>
      {result.snippet ? <p class="snippet" dir="auto">{result.snippet}</p> : null}
      <Tags tags={result.tags} />
    </li>
  );
}

// Arrow keys move between the results' links.
export function arrowNavigation(event: KeyboardEvent): void {
  if (event.key !== 'ArrowDown' && event.key !== 'ArrowUp') return;
  const list = event.currentTarget as HTMLElement;
  const links = Array.from(list.querySelectorAll<HTMLAnchorElement>('a.result-title'));
  const index = links.indexOf(document.activeElement as HTMLAnchorElement);
  if (index < 0) return;
  const next = links[index + (event.key === 'ArrowDown' ? 1 : -1)];
  if (next) {
    event.preventDefault();
    next.focus();
  }
}

export function RecordsView() {
  const params = route.value.query;
  const key = params.toString();
  const [results, setResults] = useState<SearchResult[]>([]);
  const [total, setTotal] = useState(0);
  const [cursor, setCursor] = useState<string | null>(null);
  const [issues, setIssues] = useState(0);
  const [loading, setLoading] = useState(true);
  const [more, setMore] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const [notice, setNotice] = useState('');
  const generation = useRef(0);
  const query = readQuery(params);

  const first = async () => {
    const mine = ++generation.current;
    setLoading(true);
    setError(null);
    try {
      const page = await fetchPage(query, null);
      if (mine !== generation.current) return;
      setResults(page.results);
      setTotal(page.total);
      setCursor(page.next_cursor);
      setIssues(page.issues_count);
    } catch (e) {
      if (mine === generation.current) {
        setError(e);
        setResults([]);
        setTotal(0);
        setCursor(null);
      }
    } finally {
      if (mine === generation.current) setLoading(false);
    }
  };

  useEffect(() => {
    setNotice('');
    document.title = query.q ? `${query.q} · Tessalin` : 'Records · Tessalin';
    void first();
  }, [key]);

  const loadMore = async () => {
    if (!cursor) return;
    const mine = generation.current;
    setMore(true);
    try {
      const page = await fetchPage(query, cursor);
      if (mine !== generation.current) return;
      setResults((old) => [...old, ...page.results]);
      setTotal(page.total);
      setCursor(page.next_cursor);
    } catch (e) {
      if (e instanceof ApiError && e.code === 'stale_cursor') {
        setNotice('The vault changed while you were reading; the list starts again from the top.');
        await first();
      } else {
        setError(e);
      }
    } finally {
      setMore(false);
    }
  };

  return (
    <section class="view records-view" aria-labelledby="records-title">
      <div class="view-head">
        <h1 id="records-title">{query.q ? <>Results for <q dir="auto">{query.q}</q></> : 'Records'}</h1>
        <p class="count" role="status">{loading ? '' : `${total.toLocaleString()} ${total === 1 ? 'record' : 'records'}`}{results.length && results.length < total ? `, showing ${results.length}` : ''}</p>
      </div>
      <Filters params={params} key={key} />
      {notice ? <p class="notice" role="status">{notice}</p> : null}
      <ErrorNote error={error} />
      {issues > 0 ? <p class="notice">{issues} record files could not be read. <a href={href('health')}>See the health page.</a></p> : null}
      {loading ? <Loading /> : results.length === 0 && !error ? (
        <div class="empty">
          <p>{query.q || Object.keys(query.filters).length ? 'No record matches.' : 'The vault has no records yet.'}</p>
          <a class="button primary" href={href('new')}>Create a record</a>
        </div>
      ) : (
        <ol class="results" aria-label="Records" onKeyDown={arrowNavigation}>
          {results.map((result) => <ResultItem key={`${result.id}`} result={result} />)}
        </ol>
      )}
      {cursor && !loading ? (
        <div class="more">
          <button type="button" onClick={() => void loadMore()} disabled={more}>{more ? 'Loading…' : `Show more (${total - results.length} left)`}</button>
        </div>
      ) : null}
    </section>
  );
}
