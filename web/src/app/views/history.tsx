// A record's saved versions: pick any two to compare, read one, or make one current again. A
// restore is itself a new version, so the content it replaces stays in the history.
import { useEffect, useState } from 'preact/hooks';
import { ApiError, api, type HistoryEntry, type RecordData } from '../api';
import { Confirm, DiffView, ErrorNote, Loading, Time, recordText, shortRevision } from '../components';
import { actor, say } from '../state';

export function HistoryPanel(props: { record: RecordData; onRestored: (record: RecordData) => void }) {
  const { record } = props;
  const [entries, setEntries] = useState<HistoryEntry[] | null>(null);
  const [from, setFrom] = useState('');
  const [to, setTo] = useState('');
  const [versions, setVersions] = useState<Record<string, RecordData>>({});
  const [error, setError] = useState<unknown>(null);
  const [restoring, setRestoring] = useState<HistoryEntry | null>(null);
  const [busy, setBusy] = useState(false);
  const [restoreError, setRestoreError] = useState<unknown>(null);

  useEffect(() => {
    setError(null);
    api.tool<HistoryEntry[] | { records: HistoryEntry[] }>('history_list', { identifier: record.id })
      .then((answer) => {
        const list = Array.isArray(answer) ? answer : answer.records ?? [];
        setEntries(list);
        const current = list.find((e) => e.current) ?? list[0];
        const older = list.find((e) => !e.current);
        setTo(current?.revision ?? '');
        setFrom(older?.revision ?? current?.revision ?? '');
      })
      .catch(setError);
  }, [record.revision]);

  useEffect(() => {
    for (const revision of [from, to]) {
      if (!revision || versions[revision]) continue;
      api.tool<RecordData>('history_read', { identifier: record.id, version: revision })
        .then((version) => setVersions((old) => ({ ...old, [revision]: version })))
        .catch(setError);
    }
  }, [from, to]);

  const restore = async () => {
    if (!restoring) return;
    setBusy(true);
    setRestoreError(null);
    try {
      const updated = await api.tool<RecordData>('history_restore', {
        identifier: record.id, revision: record.revision, version: restoring.revision, actor: actor.value,
      });
      setRestoring(null);
      say('Version restored. The content it replaced is kept in the history.');
      props.onRestored(updated);
    } catch (e) {
      setRestoreError(e instanceof ApiError && e.status === 409 ? new Error(`${e.message} The record changed; reload the history and choose again.`) : e);
    } finally {
      setBusy(false);
    }
  };

  if (error) return <ErrorNote error={error} />;
  if (!entries) return <Loading label="Loading the history…" />;
  const label = (revision: string) => {
    const entry = entries.find((e) => e.revision === revision);
    return entry ? `${entry.current ? 'current' : shortRevision(revision)} (${new Date(entry.updated_at).toLocaleString()})` : shortRevision(revision);
  };
  return (
    <section class="history" aria-labelledby="history-title">
      <h2 id="history-title">History</h2>
      <p class="muted">{entries.length === 1 ? 'This record has not been changed since it was created.' : `${entries.length} versions, newest first. Choose two to compare.`}</p>
      <table class="history-table">
        <caption class="visually-hidden">Versions of this record</caption>
        <thead>
          <tr><th scope="col">Compare from</th><th scope="col">to</th><th scope="col">Version</th><th scope="col">Saved</th><th scope="col">By</th><th scope="col"><span class="visually-hidden">Actions</span></th></tr>
        </thead>
        <tbody>
          {entries.map((entry) => (
            <tr key={entry.revision} class={entry.current ? 'current' : ''}>
              <td><input type="radio" name="from" aria-label={`Compare from ${label(entry.revision)}`} checked={from === entry.revision} onChange={() => setFrom(entry.revision)} /></td>
              <td><input type="radio" name="to" aria-label={`Compare to ${label(entry.revision)}`} checked={to === entry.revision} onChange={() => setTo(entry.revision)} /></td>
              <td><span dir="auto">{entry.title}</span> <code class="muted" title={entry.revision}>{shortRevision(entry.revision)}</code>{entry.current ? <span class="chip">current</span> : null}</td>
              <td><Time value={entry.updated_at} /></td>
              <td dir="auto">{entry.actor}</td>
              <td>{entry.current ? null : <button type="button" class="small" onClick={() => setRestoring(entry)}>Restore…</button>}</td>
            </tr>
          ))}
        </tbody>
      </table>
      {from && to && versions[from] && versions[to] ? (
        <DiffView before={recordText(versions[from])} after={recordText(versions[to])} beforeLabel={label(from)} afterLabel={label(to)} />
      ) : from && to ? <Loading label="Loading the versions…" /> : null}
      {restoring ? (
        <Confirm title="Restore this version?" confirm="Restore version" busy={busy} onCancel={() => { setRestoring(null); setRestoreError(null); }} onConfirm={() => void restore()}>
          <p>The record's title, body and metadata become those of the version saved <Time value={restoring.updated_at} /> (<code>{shortRevision(restoring.revision)}</code>). The current content stays in the history.</p>
          <ErrorNote error={restoreError} />
        </Confirm>
      ) : null}
    </section>
  );
}
