// Small pieces shared by the views.
import { diffLines } from 'diff';
import type { ComponentChildren } from 'preact';
import { useEffect, useRef } from 'preact/hooks';

export function formatTime(text: string | undefined): string {
  if (!text) return '';
  const date = new Date(text);
  if (Number.isNaN(date.getTime())) return text;
  return date.toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'short' });
}

export function Time({ value }: { value: string | undefined }) {
  if (!value) return null;
  return <time dateTime={value} title={value}>{formatTime(value)}</time>;
}

export function Tags({ tags }: { tags: string[] | undefined }) {
  if (!tags?.length) return null;
  return (
    <ul class="tags" aria-label="Tags">
      {tags.map((tag) => <li key={tag} dir="auto">{tag}</li>)}
    </ul>
  );
}

export function ErrorNote({ error }: { error: unknown }) {
  if (!error) return null;
  const text = error instanceof Error ? error.message : String(error);
  return <p class="error" role="alert" dir="auto">{text}</p>;
}

export function Loading({ label = 'Loading…' }: { label?: string }) {
  return <p class="loading" role="status">{label}</p>;
}

export function shortRevision(revision: string | undefined): string {
  return revision ? revision.slice(0, 10) : '';
}

// A modal dialog. It opens as soon as it is shown, keeps focus inside, and closes on Escape.
export function Dialog(props: { title: string; onClose: () => void; children: ComponentChildren; wide?: boolean }) {
  const ref = useRef<HTMLDialogElement>(null);
  useEffect(() => {
    const dialog = ref.current;
    if (dialog && !dialog.open) dialog.showModal();
    return () => dialog?.close();
  }, []);
  return (
    <dialog ref={ref} class={props.wide ? 'wide' : ''} aria-labelledby="dialog-title"
      onCancel={(event) => { event.preventDefault(); props.onClose(); }}>
      <h2 id="dialog-title">{props.title}</h2>
      {props.children}
    </dialog>
  );
}

export function Confirm(props: { title: string; children: ComponentChildren; confirm: string; danger?: boolean; busy?: boolean;
  onConfirm: () => void; onCancel: () => void }) {
  return (
    <Dialog title={props.title} onClose={props.onCancel}>
      <div class="dialog-body">{props.children}</div>
      <div class="actions">
        <button type="button" onClick={props.onCancel}>Cancel</button>
        <button type="button" class={props.danger ? 'danger' : 'primary'} disabled={props.busy} onClick={props.onConfirm}>{props.confirm}</button>
      </div>
    </Dialog>
  );
}

interface DiffRow {
  kind: 'add' | 'del' | 'ctx' | 'gap';
  text: string;
}

const CONTEXT = 3;

// A line diff of two texts, with long unchanged stretches folded.
export function diffRows(before: string, after: string): DiffRow[] {
  const rows: DiffRow[] = [];
  // Both texts end in a line feed, so a last line without one still compares equal.
  for (const part of diffLines(`${before}\n`, `${after}\n`)) {
    const lines = part.value.replace(/\n$/, '').split('\n');
    const kind = part.added ? 'add' : part.removed ? 'del' : 'ctx';
    for (const line of lines) rows.push({ kind, text: line });
  }
  const folded: DiffRow[] = [];
  let i = 0;
  while (i < rows.length) {
    if (rows[i].kind !== 'ctx') {
      folded.push(rows[i++]);
      continue;
    }
    let j = i;
    while (j < rows.length && rows[j].kind === 'ctx') j++;
    const run = rows.slice(i, j);
    const head = i === 0 ? 0 : CONTEXT;
    const tail = j === rows.length ? 0 : CONTEXT;
    if (run.length > head + tail + 1) {
      folded.push(...run.slice(0, head));
      folded.push({ kind: 'gap', text: `${run.length - head - tail} unchanged lines` });
      folded.push(...run.slice(run.length - tail));
    } else {
      folded.push(...run);
    }
    i = j;
  }
  return folded;
}

export function DiffView(props: { before: string; after: string; beforeLabel: string; afterLabel: string }) {
  const rows = diffRows(props.before, props.after);
  const changed = rows.some((row) => row.kind === 'add' || row.kind === 'del');
  return (
    <figure class="diff">
      <figcaption>
        <span class="del-label">− {props.beforeLabel}</span> <span class="add-label">+ {props.afterLabel}</span>
      </figcaption>
      {changed ? (
        <div class="diff-lines" role="table" tabIndex={0} aria-label={`Changes from ${props.beforeLabel} to ${props.afterLabel}`}>
          {rows.map((row, index) => (
            <div key={index} role="row" class={`diff-line ${row.kind}`}>
              <span role="cell" class="sign" aria-label={row.kind === 'add' ? 'added' : row.kind === 'del' ? 'removed' : 'unchanged'}>
                {row.kind === 'add' ? '+' : row.kind === 'del' ? '−' : ' '}
              </span>
              <span role="cell" class="text" dir="auto">{row.kind === 'gap' ? `… ${row.text} …` : row.text || '\u00a0'}</span>
            </div>
          ))}
        </div>
      ) : <p class="muted">No differences.</p>}
    </figure>
  );
}

// A record as one text: its metadata as JSON, then its body, for whole-record comparisons.
export function recordText(record: Record<string, unknown>): string {
  const { body, revision: _revision, ...meta } = record;
  return `${JSON.stringify(meta, null, 2)}\n---\n${String(body ?? '')}`;
}
