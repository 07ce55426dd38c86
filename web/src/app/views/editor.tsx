// Editing a record's title and body. The save names the revision the edit started from; when the
// file changed on disk meanwhile the server refuses it, and the editor keeps the draft, shows what
// changed on disk and offers to merge the draft's changes into the disk version or to save the
// draft over it. Drafts are also kept in this browser until they are saved, so a closed tab or a
// lost connection loses nothing.
import { diffArrays } from 'diff';
import { useEffect, useRef, useState } from 'preact/hooks';
import { ApiError, api, recordPath, type RecordData } from '../api';
import { DiffView, ErrorNote, Time } from '../components';
import { remoteMode } from '../remote';
import { say } from '../state';

interface Draft {
  title: string;
  body: string;
  base_revision: string;
  base_title: string;
  base_body: string;
  saved_at: string;
}

// The store's refusal of a save from an old revision; in remote mode the other version is the
// server's, and the heading says so.
const CHANGED_ON_DISK = 'This note changed on disk. Your draft has been kept.';

const draftKey = (id: string) => `tessalin.draft.${id}`;

export function storedDraft(id: string): Draft | null {
  try {
    const text = localStorage.getItem(draftKey(id));
    return text ? (JSON.parse(text) as Draft) : null;
  } catch {
    return null;
  }
}

function keepDraft(id: string, draft: Draft): void {
  try {
    localStorage.setItem(draftKey(id), JSON.stringify(draft));
  } catch {
    // Storage full or refused: the draft still lives in the page.
  }
}

export function dropDraft(id: string): void {
  try {
    localStorage.removeItem(draftKey(id));
  } catch {
    // Nothing kept.
  }
}

interface Hunk {
  start: number; // first base line replaced
  end: number; // one past the last base line replaced (start for an insertion)
  lines: string[];
}

// The changes that turn the base's lines into another version's, as replaced ranges of the base.
function hunks(base: string[], other: string[]): Hunk[] {
  const found: Hunk[] = [];
  let position = 0;
  let open: Hunk | null = null;
  for (const part of diffArrays(base, other)) {
    if (!part.added && !part.removed) {
      open = null;
      position += part.count ?? part.value.length;
      continue;
    }
    if (!open) {
      open = { start: position, end: position, lines: [] };
      found.push(open);
    }
    if (part.removed) {
      position += part.count ?? part.value.length;
      open.end = position;
    } else {
      open.lines.push(...part.value);
    }
  }
  return found;
}

const same = (a: Hunk, b: Hunk) => a.start === b.start && a.end === b.end && a.lines.join('\n') === b.lines.join('\n');

function overlap(a: Hunk, b: Hunk): boolean {
  if (same(a, b)) return false;
  if (Math.max(a.start, b.start) < Math.min(a.end, b.end)) return true;
  // Two insertions at one place, or an insertion at the edge of a replaced range, would have to
  // be ordered by a person.
  return a.start === b.start || (a.start === a.end && a.start > b.start && a.start < b.end)
    || (b.start === b.end && b.start > a.start && b.start < a.end);
}

// A three-way merge by lines: the draft's changes and the disk's changes since the base are both
// kept when they touch different lines; null when they touch the same lines.
export function mergeBodies(base: string, draft: string, disk: string): string | null {
  if (draft === base || draft === disk) return disk;
  if (disk === base) return draft;
  const lines = base.split('\n');
  const mine = hunks(lines, draft.split('\n'));
  const theirs = hunks(lines, disk.split('\n'));
  for (const a of mine) for (const b of theirs) if (overlap(a, b)) return null;
  const all = [...theirs, ...mine.filter((a) => !theirs.some((b) => same(a, b)))].sort((a, b) => a.start - b.start || a.end - b.end);
  const out: string[] = [];
  let position = 0;
  for (const hunk of all) {
    out.push(...lines.slice(position, hunk.start), ...hunk.lines);
    position = hunk.end;
  }
  out.push(...lines.slice(position));
  return out.join('\n');
}

export function Editor(props: { record: RecordData; onSaved: (record: RecordData) => void; onCancel: () => void }) {
  const { record } = props;
  const saved = storedDraft(record.id);
  const [draft, setDraft] = useState<Draft>(() => ({
    title: record.title,
    body: record.body,
    base_revision: record.revision,
    base_title: record.title,
    base_body: record.body,
    saved_at: new Date().toISOString(),
  }));
  const [offer, setOffer] = useState<Draft | null>(saved && (saved.title !== record.title || saved.body !== record.body) ? saved : null);
  const [conflict, setConflict] = useState<{ message: string; disk: RecordData } | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const [note, setNote] = useState('');
  const titleRef = useRef<HTMLInputElement>(null);
  // Where the other version lives: the vault's files here, the team's server in remote mode.
  const where = remoteMode() ? 'on the server' : 'on disk';

  useEffect(() => titleRef.current?.focus(), []);

  const change = (part: Partial<Draft>) => {
    setDraft((old) => {
      const next = { ...old, ...part, saved_at: new Date().toISOString() };
      keepDraft(record.id, next);
      return next;
    });
  };

  const save = async (current: Draft = draft) => {
    setBusy(true);
    setError(null);
    setNote('');
    try {
      const updated = await api.put<RecordData>(recordPath(record.id), {
        revision: current.base_revision,
        title: current.title,
        body: current.body,
      });
      dropDraft(record.id);
      say('Saved.');
      props.onSaved(updated);
    } catch (e) {
      if (e instanceof ApiError && e.status === 409) {
        try {
          const disk = await api.get<RecordData>(recordPath(record.id));
          setConflict({ message: e.message, disk });
        } catch (readError) {
          setError(readError);
        }
      } else {
        setError(e);
      }
    } finally {
      setBusy(false);
    }
  };

  const rebase = (disk: RecordData, body: string, title: string) => {
    const next: Draft = { title, body, base_revision: disk.revision, base_title: disk.title, base_body: disk.body, saved_at: new Date().toISOString() };
    setDraft(next);
    keepDraft(record.id, next);
    setConflict(null);
    return next;
  };

  const merge = () => {
    if (!conflict) return;
    const { disk } = conflict;
    const body = mergeBodies(draft.base_body, draft.body, disk.body);
    if (body === null) {
      setNote(`Your changes and the changes ${where} touch the same lines, so they cannot be merged automatically. Edit your draft by hand, then choose "Save my draft over it".`);
      return;
    }
    const title = draft.title === draft.base_title ? disk.title : draft.title;
    rebase(disk, body, title);
    setNote(`Merged your changes into the version ${where}. Check the text, then save.`);
  };

  const overwrite = () => {
    if (!conflict) return;
    void save(rebase(conflict.disk, draft.body, draft.title));
  };

  const discard = () => {
    if (!conflict) return;
    dropDraft(record.id);
    props.onSaved(conflict.disk);
  };

  const onKey = (event: KeyboardEvent) => {
    if ((event.ctrlKey || event.metaKey) && event.key.toLowerCase() === 's') {
      event.preventDefault();
      if (!busy && !conflict) void save();
    }
  };

  return (
    <form class="editor" aria-label="Edit record" onKeyDown={onKey} onSubmit={(event) => {
      event.preventDefault();
      void save();
    }}>
      {offer ? (
        <div class="notice" role="status">
          <p>An unsaved draft of this record from <Time value={offer.saved_at} /> is kept in this browser.</p>
          <div class="actions">
            <button type="button" onClick={() => {
              const body = offer.base_revision === record.revision ? offer.body : mergeBodies(offer.base_body, offer.body, record.body) ?? offer.body;
              change({ title: offer.title, body });
              setOffer(null);
            }}>Resume the draft</button>
            <button type="button" class="quiet" onClick={() => {
              dropDraft(record.id);
              setOffer(null);
            }}>Discard it</button>
          </div>
        </div>
      ) : null}
      <label for="edit-title">Title</label>
      <input id="edit-title" ref={titleRef} dir="auto" required value={draft.title}
        onInput={(event) => change({ title: (event.target as HTMLInputElement).value })} />
      <label for="edit-body">Body (Markdown)</label>
      <textarea id="edit-body" dir="auto" rows={18} value={draft.body}
        onInput={(event) => change({ body: (event.target as HTMLTextAreaElement).value })} />
      {conflict ? (
        <section class="conflict" role="alert" aria-labelledby="conflict-title">
          <h2 id="conflict-title">{remoteMode() && conflict.message === CHANGED_ON_DISK ? 'This note changed on the server. Your draft has been kept.' : conflict.message}</h2>
          <p>Someone changed this record while you were editing (saved <Time value={conflict.disk.updated_at ?? conflict.disk.created_at} />
            {conflict.disk.updated_by ? <> by <span dir="auto">{conflict.disk.updated_by}</span></> : null}). Your draft is above, unchanged.</p>
          {conflict.disk.title !== draft.base_title ? (
            <p>The title {where} is now <q dir="auto">{conflict.disk.title}</q>.</p>
          ) : null}
          <h3>What changed {where}</h3>
          <DiffView before={draft.base_body} after={conflict.disk.body} beforeLabel="when you started" afterLabel={`${where} now`} />
          <h3>Your draft compared with the version {where}</h3>
          <DiffView before={conflict.disk.body} after={draft.body} beforeLabel={`${where} now`} afterLabel="your draft" />
          <div class="actions">
            <button type="button" class="primary" onClick={merge}>Merge my changes into it</button>
            <button type="button" onClick={overwrite} disabled={busy}>Save my draft over it</button>
            <button type="button" class="quiet" onClick={discard}>Discard my draft and show the version {where}</button>
          </div>
        </section>
      ) : null}
      {note ? <p class="notice" role="status">{note}</p> : null}
      <ErrorNote error={error} />
      <div class="actions sticky-actions">
        <button type="submit" class="primary" disabled={busy || !!conflict}>{busy ? 'Saving…' : 'Save'}</button>
        <button type="button" onClick={() => {
          if (draft.title !== draft.base_title || draft.body !== draft.base_body) {
            say('Your unsaved changes are kept in this browser; Edit offers them again.');
          } else {
            dropDraft(record.id);
          }
          props.onCancel();
        }}>Cancel</button>
        <span class="muted hint">Ctrl+S saves. The draft is kept in this browser until it is saved.</span>
      </div>
    </form>
  );
}
