// Backups: the whole vault into one new ZIP file outside it, and a backup restored into a new
// folder after every file has been checked against the backup's manifest. Nothing here can
// overwrite a file or a vault: both steps only ever create.
import { useEffect, useRef, useState } from 'preact/hooks';
import { api } from '../api';
import { ErrorNote } from '../components';
import { formatSize } from '../files';
import { remoteMode } from '../remote';
import { route } from '../router';

interface Exported {
  path: string;
  sha256: string;
  files: number;
  bytes: number;
  external_references: string;
}

interface Restored {
  destination: string;
  files: number;
  verified: boolean;
  external_references: string;
}

function Working({ label }: { label: string }) {
  return (
    <div class="progress" role="status">
      <progress aria-label={label} />
      <span>{label}</span>
    </div>
  );
}

function ExportForm() {
  const [path, setPath] = useState('');
  const [busy, setBusy] = useState(false);
  const [done, setDone] = useState<Exported | null>(null);
  const [error, setError] = useState<unknown>(null);
  const submit = async (event: Event) => {
    event.preventDefault();
    setBusy(true);
    setError(null);
    setDone(null);
    try {
      setDone(await api.tool<Exported>('export_backup', { path: path.trim() }));
    } catch (e) {
      setError(e);
    } finally {
      setBusy(false);
    }
  };
  return (
    <section class="panel" aria-labelledby="export-title">
      <h2 id="export-title">Make a backup</h2>
      <p class="muted">Every file of the vault goes into one ZIP file with a manifest of sizes and SHA-256 digests. Files that attachments only refer to outside the vault are not copied.{remoteMode() ? ' The server makes the backup and this desktop saves it here; an existing file is never replaced.' : ''}</p>
      <form class="stack" onSubmit={submit}>
        <label>{remoteMode() ? 'New ZIP file on this computer (absolute path)' : 'New ZIP file, outside the vault (absolute path)'}
          <input dir="ltr" required value={path} placeholder="/home/me/backups/tessalin.zip" onInput={(e) => setPath((e.target as HTMLInputElement).value)} />
        </label>
        <div class="actions"><button type="submit" class="primary" disabled={busy || !path.trim()}>Make backup</button></div>
      </form>
      {busy ? <Working label="Writing the backup…" /> : null}
      <ErrorNote error={error} />
      {done ? (
        <div class="result-box" role="status">
          <p class="ok-line">Backup written: {done.files.toLocaleString()} files, {formatSize(done.bytes)}.</p>
          <dl class="details">
            <dt>File</dt><dd><code dir="ltr" class="wrap">{done.path}</code></dd>
            <dt>SHA-256</dt><dd><code dir="ltr" class="wrap">{done.sha256}</code></dd>
          </dl>
          <p class="muted small">{done.external_references}</p>
        </div>
      ) : null}
    </section>
  );
}

function RestoreForm() {
  const [path, setPath] = useState('');
  const [destination, setDestination] = useState('');
  const [busy, setBusy] = useState(false);
  const [done, setDone] = useState<Restored | null>(null);
  // The name the copy was restored under; in remote mode the server's own folder means nothing here.
  const [named, setNamed] = useState('');
  const [error, setError] = useState<unknown>(null);
  const submit = async (event: Event) => {
    event.preventDefault();
    setBusy(true);
    setError(null);
    setDone(null);
    try {
      setNamed(destination.trim());
      setDone(await api.tool<Restored>('restore_backup', { path: path.trim(), destination: destination.trim() }));
    } catch (e) {
      setError(e);
    } finally {
      setBusy(false);
    }
  };
  return (
    <section class="panel" id="restore" aria-labelledby="restore-title">
      <h2 id="restore-title">Restore a backup</h2>
      <p class="muted">The backup is checked completely first: every file's size and digest against its manifest. Then it is written into a folder that must not exist yet; this vault is not touched.{remoteMode() ? ' This desktop uploads the ZIP file; the restored copy is a new private folder of your account on the server.' : ''}</p>
      <form class="stack" onSubmit={submit}>
        <label>{remoteMode() ? 'Backup ZIP file on this computer (absolute path)' : 'Backup ZIP file (absolute path)'}
          <input dir="ltr" required value={path} onInput={(e) => setPath((e.target as HTMLInputElement).value)} />
        </label>
        <label>{remoteMode() ? 'Name of the restored copy' : 'New folder to restore into (absolute path)'}
          <input dir="ltr" required value={destination} placeholder={remoteMode() ? 'restored-vault' : '/home/me/restored-vault'} onInput={(e) => setDestination((e.target as HTMLInputElement).value)} />
        </label>
        <div class="actions"><button type="submit" class="primary" disabled={busy || !path.trim() || !destination.trim()}>Verify and restore</button></div>
      </form>
      {busy ? <Working label="Verifying and restoring…" /> : null}
      <ErrorNote error={error} />
      {done ? (
        <div class="result-box" role="status">
          <p class="ok-line">{done.verified ? 'Verified: every file matched the manifest.' : 'Restored without verification.'} {done.files.toLocaleString()} files restored.</p>
          <dl class="details">
            {remoteMode()
              ? <><dt>Restored copy</dt><dd><code dir="auto" class="wrap">{named}</code></dd></>
              : <><dt>New vault folder</dt><dd><code dir="ltr" class="wrap">{done.destination}</code></dd></>}
          </dl>
          <p class="muted small">{done.external_references} {remoteMode()
            ? 'The copy stays on the server beside your vault, which is unchanged.'
            : <>To use it, start Tessalin with <code dir="ltr">--vault</code> naming this folder.</>}</p>
        </div>
      ) : null}
    </section>
  );
}

export function BackupsView() {
  const restoring = route.value.name === 'restore' || route.value.parts[0] === 'restore';
  const restore = useRef<HTMLDivElement>(null);
  useEffect(() => {
    document.title = 'Backups · Tessalin';
    if (restoring) restore.current?.querySelector<HTMLInputElement>('input')?.focus();
  }, [restoring]);
  return (
    <section class="view narrow" aria-labelledby="backups-title">
      <h1 id="backups-title">Backups</h1>
      <ExportForm />
      <div ref={restore}><RestoreForm /></div>
    </section>
  );
}
