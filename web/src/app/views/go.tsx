// Where a wiki link leads. The link names a record by title, alias or identifier; the view finds
// the one record it means and opens it, lists the candidates when several records fit, and offers
// to write the record when none does.
import { useEffect, useState } from 'preact/hooks';
import { ApiError, api, ID_PATTERN, recordPath, type SearchResponse, type SearchResult } from '../api';
import { ErrorNote, Loading } from '../components';
import { href, navigate } from '../router';

// A close stand-in for the server's folding: compatibility forms, case, Arabic letter variants,
// marks and the zero-width non-joiner, white space.
export function fold(text: string): string {
  return text.normalize('NFKC').toLowerCase()
    .replace(/[\u064a\u0649]/g, '\u06cc').replace(/\u0643/g, '\u06a9')
    .replace(/[\u0660-\u0669]/g, (d) => String(d.charCodeAt(0) - 0x0660))
    .replace(/[\u06f0-\u06f9]/g, (d) => String(d.charCodeAt(0) - 0x06f0))
    .replace(/[\u064b-\u065f\u0670\u200c]/g, '')
    .replace(/\s+/g, ' ').trim();
}

export function GoView({ target }: { target: string }) {
  const [candidates, setCandidates] = useState<SearchResult[] | null>(null);
  const [mentions, setMentions] = useState<SearchResult[]>([]);
  const [error, setError] = useState<unknown>(null);
  const name = target.replace(/^\.\//, '').replace(/^records\//, '').replace(/\.md$/i, '');

  useEffect(() => {
    let live = true;
    (async () => {
      if (ID_PATTERN.test(name)) {
        try {
          await api.get(recordPath(name));
          if (live) navigate(`record/${name}`, undefined, true);
          return;
        } catch (e) {
          if (!(e instanceof ApiError) || e.status !== 404) throw e;
        }
      }
      const quoted = `"${name.replace(/"/g, ' ')}"`;
      const answer = await api.tool<SearchResponse>('search', { query: quoted, limit: 20, fields: ['id', 'title', 'aliases', 'kind'] });
      const wanted = fold(name);
      const exact = answer.results.filter((r) => fold(r.title) === wanted
        || ((r as unknown as { aliases?: string[] }).aliases ?? []).some((a) => fold(a) === wanted));
      if (!live) return;
      if (exact.length === 1) {
        navigate(`record/${exact[0].id}`, undefined, true);
        return;
      }
      setCandidates(exact);
      setMentions(answer.results.filter((r) => !exact.includes(r)));
    })().catch((e) => live && setError(e));
    return () => {
      live = false;
    };
  }, [target]);

  return (
    <section class="view" aria-labelledby="go-title">
      <h1 id="go-title">Link to <q dir="auto">{name}</q></h1>
      <ErrorNote error={error} />
      {!candidates && !error ? <Loading label="Finding the record…" /> : null}
      {candidates && candidates.length === 0 ? (
        <div class="empty">
          <p>No record has this title yet.</p>
          <a class="button primary" href={href('new', { title: name })}>Write it</a>
        </div>
      ) : null}
      {candidates && candidates.length ? (
        <>
          <p>Several records have this title:</p>
          <ul class="plain">
            {candidates.map((r) => <li key={r.id}><a href={href(`record/${r.id}`)} dir="auto">{r.title}</a> <span class="muted">{r.kind}</span></li>)}
          </ul>
        </>
      ) : null}
      {mentions.length ? (
        <>
          <h2>Records that mention it</h2>
          <ul class="plain">
            {mentions.map((r) => <li key={r.id}><a href={href(`record/${r.id}`)} dir="auto">{r.title}</a> <span class="muted">{r.kind}</span></li>)}
          </ul>
        </>
      ) : null}
    </section>
  );
}
