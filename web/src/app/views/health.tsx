// The vault's health in words a person can act on: what is indexed, what could not be read and
// what to do about it.
import { useEffect, useState } from 'preact/hooks';
import { api, type Health, type SearchResponse } from '../api';
import { ErrorNote, Loading, Time } from '../components';
import { href } from '../router';
import { pendingCount } from '../state';

export function HealthView() {
  const [health, setHealth] = useState<Health | null>(null);
  const [issues, setIssues] = useState<SearchResponse['issues']>([]);
  const [error, setError] = useState<unknown>(null);
  const load = async () => {
    try {
      const [report, scan] = await Promise.all([
        api.get<Health>('/api/health'),
        api.tool<SearchResponse>('list_records', { limit: 1, fields: ['id'], filters: { archived: 'all' } }),
      ]);
      setHealth(report);
      setIssues(scan.issues);
      setError(null);
    } catch (e) {
      setError(e);
    }
  };
  useEffect(() => {
    document.title = 'Health · Tessalin';
    void load();
  }, []);
  if (error) return <section class="view"><h1>Health</h1><ErrorNote error={error} /></section>;
  if (!health) return <section class="view"><h1>Health</h1><Loading /></section>;
  const ok = health.status === 'ok';
  return (
    <section class="view narrow" aria-labelledby="health-title">
      <div class="view-head">
        <h1 id="health-title">Health</h1>
        <button type="button" onClick={() => void load()}>Check again</button>
      </div>
      <p class={`health-status ${ok ? 'ok' : 'degraded'}`} role="status">
        {ok ? 'Every record file can be read.' : `${health.unreadable_records} record ${health.unreadable_records === 1 ? 'file cannot' : 'files cannot'} be read.`}
      </p>
      <dl class="details">
        <dt>Live records</dt><dd>{health.active_records.toLocaleString()} <a href={href('records')}>Browse</a></dd>
        <dt>Archived records</dt><dd>{health.archived_records.toLocaleString()} <a href={href('archive')}>Browse</a></dd>
        <dt>Waiting for review</dt><dd>{pendingCount.value ?? '—'} <a href={href('review')}>Review</a></dd>
        <dt>Checked</dt><dd><Time value={health.checked_at} /></dd>
        <dt>Index</dt><dd>kept in memory and refreshed from the files as they change</dd>
        <dt>Search</dt><dd>by words and quoted phrases{health.semantic_search ? ', and by meaning' : ' (no search by meaning)'}</dd>
        <dt>Automatic capture</dt><dd>{health.automatic_capture ? 'on' : 'off: agents store only what they are asked to store'}</dd>
        <dt>Limits for agents</dt><dd>{health.limits.page_size} results a page, {health.limits.batch_size} records a batch read, {health.limits.read_chars.toLocaleString()} characters a read, {health.limits.query_chars.toLocaleString()} characters a query</dd>
        <dt>Vault version</dt><dd><code class="wrap">{health.version}</code></dd>
        <dt>Agents</dt><dd><a href="/connect">Connect an agent to this vault</a></dd>
      </dl>
      {issues.length ? (
        <section aria-labelledby="issues-title">
          <h2 id="issues-title">Files that could not be read</h2>
          <p>These files are left out of searches, the graph and agents' reads until they are fixed. Open each in a text editor: its first part must be valid JSON between two lines of three dashes, with an <code>id</code> equal to the file name, and the file must be under 8 MB.</p>
          <table>
            <thead><tr><th scope="col">File</th><th scope="col">Problem</th></tr></thead>
            <tbody>
              {issues.map((issue) => (
                <tr key={`${issue.folder}/${issue.id}`}><td><code dir="ltr">{issue.folder}/{issue.id}.md</code></td><td>{issue.message}</td></tr>
              ))}
            </tbody>
          </table>
          {health.unreadable_records > issues.length ? <p class="muted">The first {issues.length} of {health.unreadable_records} are listed.</p> : null}
        </section>
      ) : null}
    </section>
  );
}
