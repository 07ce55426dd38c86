// The credential vault: created and unlocked with its own master passphrase, locked by the owner or
// after a while without use. Secrets are fetched only when the owner asks (reveal, copy, download,
// edit, history) and are dropped from the page again when hidden or closed; the list never holds
// them. Agent access has its own tab (agent-access.tsx).
import { useEffect, useState } from 'preact/hooks';
import { copyText } from '../../shared/copy';
import { ApiError } from '../api';
import { Confirm, Dialog, ErrorNote, Loading, shortRevision } from '../components';
import { formatSize, readBase64, saveBase64 } from '../files';
import { href } from '../router';
import {
  changePassphrase, conflict, endedBecause, lastUse, lock, missing, recover, refreshStatus, secureCall, stale, status, takeListing,
  unlock, unlocked,
} from '../secure-session';
import { say } from '../state';
import { AgentAccessPanel } from './agent-access';

export interface ItemSummary {
  id: string;
  title: string;
  username: string;
  kind: 'credential' | 'file';
  archived: boolean;
  revision: string;
}

interface ItemVersion extends ItemSummary {
  secret: string;
  note: string;
  file_name: string;
  file_base64: string;
}

interface Item extends ItemVersion {
  history: ItemVersion[];
}

const MIN_PASSPHRASE = 12;
// Items drawn at once; the rest follow on request or are found by the filter.
const PAGE_ITEMS = 50;

// A hint, not a rule: how long a guesser would need, judged from length, the kinds of characters
// and obvious repetition. The vault itself requires only twelve characters.
export function passphraseStrength(text: string): { score: number; label: string } {
  const length = [...text].length;
  if (length === 0) return { score: 0, label: '' };
  if (length < MIN_PASSPHRASE) return { score: 0, label: `Too short: at least ${MIN_PASSPHRASE} characters` };
  let pool = 0;
  if (/[a-z]/.test(text)) pool += 26;
  if (/[A-Z]/.test(text)) pool += 26;
  if (/[0-9]/.test(text)) pool += 10;
  if (/[^A-Za-z0-9\s]/.test(text)) pool += 33;
  if (/\s/.test(text)) pool += 1;
  if (/[^\u0000-\u007f]/.test(text)) pool += 40;
  const distinct = new Set(text).size;
  const bits = Math.log2(Math.max(pool, 2)) * Math.min(length, distinct * 3);
  if (bits < 50) return { score: 1, label: 'Weak: add more words or characters' };
  if (bits < 70) return { score: 2, label: 'Fair: a few more words would help' };
  if (bits < 90) return { score: 3, label: 'Good' };
  return { score: 4, label: 'Strong' };
}

function StrengthHint({ text, id }: { text: string; id: string }) {
  const { score, label } = passphraseStrength(text);
  return (
    <div class="strength" id={id} aria-live="polite">
      <meter min={0} max={4} low={2} high={3} optimum={4} value={score} aria-label="Passphrase strength" />
      <span class="small">{label || `At least ${MIN_PASSPHRASE} characters; several unrelated words work well.`}</span>
    </div>
  );
}

function CreateVault() {
  const [passphrase, setPassphrase] = useState('');
  const [repeat, setRepeat] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const submit = async (event: Event) => {
    event.preventDefault();
    if (passphrase !== repeat) {
      setError(new Error('The two passphrases differ.'));
      return;
    }
    setBusy(true);
    setError(null);
    try {
      await unlock(passphrase, true);
      setPassphrase('');
      setRepeat('');
      say('Credential vault created and unlocked.');
    } catch (e) {
      setError(e);
    } finally {
      setBusy(false);
    }
  };
  return (
    <section class="panel narrow-panel" aria-labelledby="create-title">
      <h2 id="create-title">Create the credential vault</h2>
      <p>Passwords, API keys and small files are kept encrypted in one file of this vault. Its master passphrase is separate from your account password and cannot be recovered: keep it somewhere safe.</p>
      <form class="stack" onSubmit={submit}>
        <label>Master passphrase
          <input type="password" autocomplete="new-password" required minLength={MIN_PASSPHRASE} maxLength={1024} value={passphrase}
            aria-describedby="create-strength" onInput={(e) => setPassphrase((e.target as HTMLInputElement).value)} />
        </label>
        <StrengthHint text={passphrase} id="create-strength" />
        <label>Master passphrase again
          <input type="password" autocomplete="new-password" required value={repeat} onInput={(e) => setRepeat((e.target as HTMLInputElement).value)} />
        </label>
        <ErrorNote error={error} />
        <div class="actions"><button type="submit" class="primary" disabled={busy}>{busy ? 'Creating…' : 'Create vault'}</button></div>
      </form>
    </section>
  );
}

function UnlockForm({ elsewhere }: { elsewhere: boolean }) {
  const [passphrase, setPassphrase] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const submit = async (event: Event) => {
    event.preventDefault();
    setBusy(true);
    setError(null);
    try {
      await unlock(passphrase, false);
      setPassphrase('');
    } catch (e) {
      setError(e);
    } finally {
      setBusy(false);
    }
  };
  return (
    <section class="panel narrow-panel" aria-labelledby="unlock-title">
      <h2 id="unlock-title">Unlock the credential vault</h2>
      {endedBecause.value ? <p class="notice" role="status">{endedBecause.value}</p> : null}
      {elsewhere ? <p class="notice warn">The vault is open in another browser or tab. Unlocking here ends that session and any agent access.</p> : null}
      <form class="stack" onSubmit={submit}>
        <label>Master passphrase
          <input type="password" autocomplete="current-password" required value={passphrase} onInput={(e) => setPassphrase((e.target as HTMLInputElement).value)} />
        </label>
        <ErrorNote error={error} />
        <div class="actions"><button type="submit" class="primary" disabled={busy || !passphrase}>{busy ? 'Unlocking…' : 'Unlock'}</button></div>
      </form>
    </section>
  );
}

// Both this desktop's copy and the server's copy changed (a desktop connected to a server): the
// owner keeps one of them; the other is kept aside on this desktop, never deleted. Both choices
// lock the vault, so it is unlocked again on the copy kept.
function RecoveryPanel({ message }: { message: string }) {
  const [busy, setBusy] = useState('');
  const [error, setError] = useState<unknown>(null);
  const choose = async (keep: 'server' | 'local') => {
    setBusy(keep);
    setError(null);
    try {
      await recover(keep);
      say(keep === 'server' ? "Kept the server's copy. Unlock the vault to continue." : "Kept this desktop's copy. Unlock the vault to continue.");
    } catch (e) {
      setError(e);
    } finally {
      setBusy('');
    }
  };
  return (
    <section class="panel narrow-panel recovery" aria-labelledby="recovery-title">
      <h2 id="recovery-title">Choose which copy of the vault to keep</h2>
      <p class="notice warn" role="alert" dir="auto">{message}</p>
      <p dir="auto">The credential vault was changed on this desktop while another device changed the copy on the server. Keep one of the two; the other is not deleted.</p>
      <div class="stack">
        <div>
          <button type="button" class="primary" disabled={!!busy} aria-describedby="keep-server-note" onClick={() => void choose('server')}>
            {busy === 'server' ? 'Keeping…' : "Keep the server's copy"}
          </button>
          <p dir="auto" class="small" id="keep-server-note">The copy on the server, with the other device's changes, becomes the vault on this desktop. This desktop's own changes are kept aside on this desktop (in its mirror folder, as .secure-vault.enc.previous), not deleted.</p>
        </div>
        <div>
          <button type="button" disabled={!!busy} aria-describedby="keep-local-note" onClick={() => void choose('local')}>
            {busy === 'local' ? 'Keeping…' : "Keep this desktop's copy"}
          </button>
          <p dir="auto" class="small" id="keep-local-note">This desktop's copy replaces the one on the server. The server's copy, with the other device's changes, is kept aside on this desktop (as .secure-vault.enc.previous) and by the server as its previous copy, not deleted.</p>
        </div>
      </div>
      <ErrorNote error={error} />
      <p dir="auto" class="small muted">Either way the vault is locked afterwards; unlock it to go on.</p>
    </section>
  );
}

// The vault is open on this desktop while another device changed the server's copy: it is locked
// and reopened on the new copy (nothing on this desktop is unsynchronised).
function StalePanel({ message }: { message: string }) {
  const [error, setError] = useState<unknown>(null);
  return (
    <section class="panel narrow-panel" aria-labelledby="stale-title">
      <h2 id="stale-title">The vault changed on another device</h2>
      <p class="notice warn" role="alert" dir="auto">{message}</p>
      <div class="actions">
        <button type="button" class="primary" onClick={() => void lock().then(() => setError(null)).catch(setError)}>Lock the vault</button>
      </div>
      <ErrorNote error={error} />
    </section>
  );
}

function clock(seconds: number): string {
  const s = Math.max(0, Math.ceil(seconds));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

// Unlocked: how long until the vault locks itself, and the lock button.
function UnlockedBar() {
  const [now, setNow] = useState(performance.now());
  const current = status.value;
  useEffect(() => {
    const timer = window.setInterval(() => setNow(performance.now()), 1000);
    return () => window.clearInterval(timer);
  }, []);
  const granted = !!current?.agent_access.enabled;
  const idle = current?.idle_seconds ?? 300;
  const left = Math.min(idle, idle - (Math.max(now, lastUse.value) - lastUse.value) / 1000);
  useEffect(() => {
    if (!granted && left <= 0) void refreshStatus().catch(() => undefined);
  }, [granted, left <= 0, Math.floor(left / 5)]);
  return (
    <div class="vault-state" role="group" aria-label="Vault state">
      <span class="chip good">Unlocked</span>
      <span class="muted" aria-live="off">
        {granted ? 'Stays unlocked while agent access is active.' : <>Locks after <span class="countdown" data-seconds={Math.max(0, Math.ceil(left))}>{clock(left)}</span> without use.</>}
      </span>
      <button type="button" onClick={() => void lock().catch((e) => say((e as Error).message, 'error'))}>Lock now</button>
    </div>
  );
}

function SecretField(props: { name: string; value: string; label: string; onInput: (value: string) => void; generate?: boolean }) {
  const [shown, setShown] = useState(false);
  return (
    <div class="secret-field">
      <label>{props.label}
        {shown
          ? <input name={props.name} type="text" autocomplete="off" spellcheck={false} dir="ltr" value={props.value} onInput={(e) => props.onInput((e.target as HTMLInputElement).value)} />
          : <input name={props.name} type="password" autocomplete="off" dir="ltr" value={props.value} onInput={(e) => props.onInput((e.target as HTMLInputElement).value)} />}
      </label>
      <button type="button" class="small" aria-pressed={shown} onClick={() => setShown(!shown)}>{shown ? 'Hide' : 'Show'}</button>
      {props.generate ? (
        <button type="button" class="small" onClick={() => {
          const bytes = crypto.getRandomValues(new Uint8Array(24));
          props.onInput(btoa(String.fromCharCode(...bytes)).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, ''));
        }}>Generate</button>
      ) : null}
    </div>
  );
}

interface Fields {
  title: string;
  username: string;
  secret: string;
  note: string;
  file_name: string;
  file_base64: string;
}

const EMPTY: Fields = { title: '', username: '', secret: '', note: '', file_name: '', file_base64: '' };

function fieldsOf(item: Item): Fields {
  return { title: item.title, username: item.username, secret: item.secret, note: item.note, file_name: item.file_name, file_base64: item.file_base64 };
}

// Adding or editing an item. The vault replaces every field of an item at once, so an edit reads
// the whole item first and sends all fields back.
function ItemEditor(props: { summary: ItemSummary | null; kind: 'credential' | 'file'; onClose: () => void; onSaved: () => void }) {
  const [fields, setFields] = useState<Fields | null>(props.summary ? null : { ...EMPTY });
  const [base, setBase] = useState<Fields>(EMPTY);
  const [revision, setRevision] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const [conflict, setConflict] = useState(false);
  const kind = props.summary?.kind ?? props.kind;
  const limit = status.value?.file_limit_bytes ?? 10485760;
  useEffect(() => {
    if (!props.summary) return;
    secureCall<Item>('read', { identifier: props.summary.id }).then((item) => {
      setFields(fieldsOf(item));
      setBase(fieldsOf(item));
      setRevision(item.revision);
    }).catch(setError);
  }, []);
  const set = (key: keyof Fields) => (value: string) => setFields((old) => (old ? { ...old, [key]: value } : old));
  const pickFile = async (file: File | undefined) => {
    if (!file) return;
    if (file.size > limit) {
      setError(new Error(`File must have a name and be at most ${formatSize(limit)}`));
      return;
    }
    setError(null);
    const data = await readBase64(file);
    setFields((old) => (old ? { ...old, file_name: file.name, file_base64: data } : old));
  };
  const save = async (event: Event) => {
    event.preventDefault();
    if (!fields) return;
    setBusy(true);
    setError(null);
    try {
      const body: Record<string, unknown> = { ...fields };
      if (props.summary) {
        body.identifier = props.summary.id;
        body.revision = revision;
      }
      await secureCall('put', body);
      say(props.summary ? 'Item saved.' : 'Item added.');
      setFields(null);
      props.onSaved();
    } catch (e) {
      setError(e);
      setConflict(e instanceof ApiError && e.status === 409);
    } finally {
      setBusy(false);
    }
  };
  // After a conflict: the current item with the owner's own changes laid over it, field by field.
  const reread = async () => {
    if (!props.summary || !fields) return;
    try {
      const item = await secureCall<Item>('read', { identifier: props.summary.id });
      const now = fieldsOf(item);
      const merged = { ...now };
      for (const key of Object.keys(EMPTY) as (keyof Fields)[]) if (fields[key] !== base[key]) merged[key] = fields[key];
      setFields(merged);
      setBase(now);
      setRevision(item.revision);
      setConflict(false);
      setError(null);
    } catch (e) {
      setError(e);
    }
  };
  const close = () => {
    setFields(null);
    props.onClose();
  };
  const title = props.summary ? `Edit ${props.summary.title}` : kind === 'file' ? 'Add a file' : 'Add a credential';
  return (
    <Dialog title={title} onClose={close} wide>
      {!fields ? (error ? <ErrorNote error={error} /> : <Loading label="Reading the item…" />) : (
        <form class="stack" onSubmit={save}>
          <label>Title<input name="title" dir="auto" required maxLength={250} value={fields.title} onInput={(e) => set('title')((e.target as HTMLInputElement).value)} /></label>
          <label>User name<input name="username" dir="auto" autocomplete="off" maxLength={1000} value={fields.username} onInput={(e) => set('username')((e.target as HTMLInputElement).value)} /></label>
          {kind === 'credential' || fields.secret
            ? <SecretField name="secret" label="Secret (password, key, token)" value={fields.secret} onInput={set('secret')} generate /> : null}
          {kind === 'file' ? (
            <div class="stack">
              <label>{fields.file_name ? 'Replace the file' : 'File'} (at most {formatSize(limit)})
                <input type="file" required={!fields.file_name} onChange={(e) => void pickFile((e.target as HTMLInputElement).files?.[0])} />
              </label>
              {fields.file_name ? <p class="muted small">Stored: <span dir="auto">{fields.file_name}</span>, {formatSize(Math.floor(fields.file_base64.length * 3 / 4))}</p> : null}
            </div>
          ) : null}
          <label>Private note<textarea class="prose" name="note" rows={3} dir="auto" value={fields.note} onInput={(e) => set('note')((e.target as HTMLTextAreaElement).value)} /></label>
          <ErrorNote error={error} />
          <div class="actions">
            <button type="button" onClick={close}>Cancel</button>
            {conflict ? <button type="button" onClick={() => void reread()}>Read it again, keep my changes</button> : null}
            <button type="submit" class="primary" disabled={busy}>{props.summary ? 'Save' : 'Add'}</button>
          </div>
        </form>
      )}
    </Dialog>
  );
}

function HistoryDialog(props: { summary: ItemSummary; onClose: () => void }) {
  const [versions, setVersions] = useState<ItemVersion[] | null>(null);
  const [shown, setShown] = useState<string>('');
  const [error, setError] = useState<unknown>(null);
  useEffect(() => {
    secureCall<Item>('read', { identifier: props.summary.id })
      .then((item) => setVersions([...item.history].reverse()))
      .catch(setError);
  }, []);
  const close = () => {
    setVersions(null);
    props.onClose();
  };
  return (
    <Dialog title={`Earlier versions of ${props.summary.title}`} onClose={close} wide>
      <ErrorNote error={error} />
      {!versions ? (!error ? <Loading /> : null) : versions.length === 0 ? <p>This item has not been changed since it was added.</p> : (
        <ol class="plain history-versions">
          {versions.map((version, index) => (
            <li key={version.revision}>
              <strong dir="auto">{version.title}</strong> <code class="muted" title={version.revision}>{shortRevision(version.revision)}</code>
              {version.archived ? <span class="chip">archived</span> : null}
              <dl class="details compact">
                <dt>User name</dt><dd dir="auto">{version.username || '—'}</dd>
                {version.file_name ? <><dt>File</dt><dd dir="auto">{version.file_name}</dd></> : null}
                {version.kind === 'credential' ? (
                  <><dt>Secret</dt><dd>{shown === version.revision
                    ? <><code class="secret" dir="ltr">{version.secret || '(empty)'}</code> <button type="button" class="small" onClick={() => setShown('')}>Hide</button></>
                    : <button type="button" class="small" aria-label={`Reveal the secret of version ${versions.length - index}`} onClick={() => setShown(version.revision)}>Reveal</button>}</dd></>
                ) : null}
                {version.note ? <><dt>Note</dt><dd dir="auto" class="wrap">{version.note}</dd></> : null}
              </dl>
            </li>
          ))}
        </ol>
      )}
      <div class="actions"><button type="button" onClick={close}>Close</button></div>
    </Dialog>
  );
}

function ItemRow(props: { item: ItemSummary; onEdit: () => void; onHistory: () => void; onChanged: () => void }) {
  const { item } = props;
  const [revealed, setRevealed] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const [archiving, setArchiving] = useState(false);
  const run = async (work: () => Promise<void>) => {
    setBusy(true);
    setError(null);
    try {
      await work();
    } catch (e) {
      setError(e);
    } finally {
      setBusy(false);
    }
  };
  const read = () => secureCall<Item>('read', { identifier: item.id });
  const reveal = () => run(async () => setRevealed((await read()).secret));
  const copy = () => run(async () => {
    const done = await copyText((await read()).secret);
    say(done ? `The secret of ${item.title} is on the clipboard.` : 'The browser refused the clipboard.', done ? 'info' : 'error');
  });
  const download = () => run(async () => {
    const full = await read();
    saveBase64(full.file_name, full.file_base64);
  });
  const archive = (archived: boolean) => run(async () => {
    await secureCall('archive', { identifier: item.id, revision: item.revision, archived });
    setArchiving(false);
    say(archived ? `${item.title} archived.` : `${item.title} is back in the list.`);
    props.onChanged();
  });
  const name = item.title;
  return (
    <li class={`secure-item${item.archived ? ' archived' : ''}`}>
      <div class="secure-item-head">
        <span class="chip kind">{item.kind}</span>
        <strong dir="auto">{item.title}</strong>
        {item.username ? <span class="muted" dir="auto">{item.username}</span> : null}
        {item.archived ? <span class="chip">archived</span> : null}
      </div>
      {revealed !== null ? (
        <div class="revealed">
          <code class="secret" dir="ltr">{revealed || '(empty)'}</code>
          <button type="button" class="small" onClick={() => setRevealed(null)}>Hide</button>
        </div>
      ) : null}
      <ErrorNote error={error} />
      <div class="actions">
        {item.kind === 'credential' ? (
          <>
            {revealed === null ? <button type="button" class="small" disabled={busy} aria-label={`Reveal the secret of ${name}`} onClick={() => void reveal()}>Reveal</button> : null}
            <button type="button" class="small" disabled={busy} aria-label={`Copy the secret of ${name}`} onClick={() => void copy()}>Copy</button>
          </>
        ) : <button type="button" class="small" disabled={busy} aria-label={`Download ${name}`} onClick={() => void download()}>Download</button>}
        <button type="button" class="small" disabled={busy} aria-label={`Edit ${name}`} onClick={props.onEdit}>Edit</button>
        <button type="button" class="small" disabled={busy} aria-label={`History of ${name}`} onClick={props.onHistory}>History</button>
        {item.archived
          ? <button type="button" class="small" disabled={busy} aria-label={`Un-archive ${name}`} onClick={() => void archive(false)}>Un-archive</button>
          : <button type="button" class="small" disabled={busy} aria-label={`Archive ${name}`} onClick={() => setArchiving(true)}>Archive</button>}
      </div>
      {archiving ? (
        <Confirm title={`Archive ${name}?`} confirm="Archive" busy={busy} onCancel={() => setArchiving(false)} onConfirm={() => void archive(true)}>
          <p>The item is hidden from the list and from agents' lists, and can be brought back at any time.</p>
        </Confirm>
      ) : null}
    </li>
  );
}

function ItemsPanel() {
  const [items, setItems] = useState<ItemSummary[] | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [archived, setArchived] = useState(false);
  const [editing, setEditing] = useState<{ summary: ItemSummary | null; kind: 'credential' | 'file' } | null>(null);
  const [history, setHistory] = useState<ItemSummary | null>(null);
  const [filter, setFilter] = useState('');
  const [limit, setLimit] = useState(PAGE_ITEMS);
  const load = async () => {
    try {
      setItems((await (takeListing<{ items: ItemSummary[] }>() ?? secureCall<{ items: ItemSummary[] }>('list'))).items);
      setError(null);
    } catch (e) {
      setError(e);
    }
  };
  useEffect(() => {
    void load();
  }, []);
  const words = filter.trim().toLocaleLowerCase();
  const kept = (items ?? []).filter((item) => archived || !item.archived);
  const hidden = (items ?? []).length - kept.length;
  const shown = words ? kept.filter((item) => `${item.title}\n${item.username}`.toLocaleLowerCase().includes(words)) : kept;
  return (
    <section aria-labelledby="items-title">
      <div class="view-head">
        <h2 id="items-title">Items</h2>
        <div class="actions">
          <button type="button" class="primary" onClick={() => setEditing({ summary: null, kind: 'credential' })}>Add credential</button>
          <button type="button" onClick={() => setEditing({ summary: null, kind: 'file' })}>Add file</button>
        </div>
      </div>
      <ErrorNote error={error} />
      {items === null ? (!error ? <Loading /> : null) : (
        <>
          <div class="item-filters">
            {items.length > PAGE_ITEMS ? (
              <input type="search" dir="auto" aria-label="Find items by title or user name" placeholder="Find by title or user name" value={filter}
                onInput={(e) => setFilter((e.target as HTMLInputElement).value)} />
            ) : null}
            <label class="choice">
              <input type="checkbox" checked={archived} onChange={(e) => setArchived((e.target as HTMLInputElement).checked)} /> Show archived items{hidden ? ` (${hidden})` : ''}
            </label>
          </div>
          {shown.length === 0 ? <p class="empty">{words ? 'No item matches.' : items.length ? 'Every item is archived.' : 'The vault is empty. Add a credential or a file.'}</p> : (
            <ul class="plain secure-items" aria-label="Credential vault items">
              {shown.slice(0, limit).map((item) => (
                <ItemRow key={`${item.id}-${item.revision}`} item={item} onChanged={() => void load()}
                  onEdit={() => setEditing({ summary: item, kind: item.kind })} onHistory={() => setHistory(item)} />
              ))}
            </ul>
          )}
          {shown.length > limit ? (
            <div class="more"><button type="button" onClick={() => setLimit(limit + PAGE_ITEMS)}>Show more ({shown.length - limit} left)</button></div>
          ) : null}
        </>
      )}
      {editing ? <ItemEditor summary={editing.summary} kind={editing.kind} onClose={() => setEditing(null)} onSaved={() => { setEditing(null); void load(); }} /> : null}
      {history ? <HistoryDialog summary={history} onClose={() => setHistory(null)} /> : null}
    </section>
  );
}

function ChangePassphrase() {
  const [current, setCurrent] = useState('');
  const [next, setNext] = useState('');
  const [repeat, setRepeat] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const submit = async (event: Event) => {
    event.preventDefault();
    if (next !== repeat) {
      setError(new Error('The two new passphrases differ.'));
      return;
    }
    setBusy(true);
    setError(null);
    try {
      await changePassphrase(current, next);
      setCurrent('');
      setNext('');
      setRepeat('');
      say('Master passphrase changed. Agent access, if any, has ended.');
    } catch (e) {
      setError(e);
    } finally {
      setBusy(false);
    }
  };
  return (
    <details class="panel change-passphrase">
      <summary>Change the master passphrase</summary>
      <form class="stack" onSubmit={submit}>
        <label>Current master passphrase<input type="password" autocomplete="current-password" required value={current} onInput={(e) => setCurrent((e.target as HTMLInputElement).value)} /></label>
        <label>New master passphrase<input type="password" autocomplete="new-password" required minLength={MIN_PASSPHRASE} value={next}
          aria-describedby="change-strength" onInput={(e) => setNext((e.target as HTMLInputElement).value)} /></label>
        <StrengthHint text={next} id="change-strength" />
        <label>New master passphrase again<input type="password" autocomplete="new-password" required value={repeat} onInput={(e) => setRepeat((e.target as HTMLInputElement).value)} /></label>
        <ErrorNote error={error} />
        <div class="actions"><button type="submit" disabled={busy}>Change passphrase</button></div>
      </form>
    </details>
  );
}

export function SecureView({ tab }: { tab: string }) {
  const [error, setError] = useState<unknown>(null);
  useEffect(() => {
    document.title = 'Credential vault · Tessalin';
    const check = () => void refreshStatus().then(() => setError(null)).catch(setError);
    check();
    // The status needs no session, so asking for it does not keep the vault awake.
    const timer = window.setInterval(check, 5000);
    return () => window.clearInterval(timer);
  }, []);
  const current = status.value;
  const agents = tab === 'agent';
  let body;
  if (missing.value) body = <p class="notice" role="status">{missing.value}</p>;
  else if (conflict.value) body = <RecoveryPanel message={conflict.value} />;
  else if (stale.value) body = <StalePanel message={stale.value} />;
  else if (!current) body = error ? null : <Loading />;
  else if (!current.initialized) body = <CreateVault />;
  else if (!unlocked.value) body = <UnlockForm elsewhere={!current.locked} />;
  else {
    body = (
      <>
        <UnlockedBar />
        <nav class="tabs" aria-label="Credential vault">
          <a href={href('secure')} aria-current={!agents ? 'page' : undefined}>Items</a>
          <a href={href('secure/agent')} aria-current={agents ? 'page' : undefined}>
            Agent access{current.agent_access.enabled ? <span class="chip good">active</span> : null}
          </a>
        </nav>
        {agents ? <AgentAccessPanel /> : <><ItemsPanel /><ChangePassphrase /></>}
      </>
    );
  }
  return (
    <section class="view" aria-labelledby="secure-title">
      <div class="view-head">
        <h1 id="secure-title">Credential vault</h1>
        {current && current.initialized && !unlocked.value ? <span class="chip">{current.locked ? 'Locked' : 'Open elsewhere'}</span> : null}
      </div>
      <ErrorNote error={error} />
      {body}
    </section>
  );
}
