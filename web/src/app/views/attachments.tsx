// Attachments: every file in the vault, or the files of one record with adding (a managed copy of
// an uploaded file), downloading (through the attachment route, which checks the bytes first) and
// removing (the record lets go of the file; its bytes stay in the vault).
import { useEffect, useState } from 'preact/hooks';
import { ApiError, api, recordPath, type Attachment, type RecordData } from '../api';
import { Confirm, ErrorNote, Loading, Time } from '../components';
import { formatSize, readBase64 } from '../files';
import { href, navigate } from '../router';
import { say } from '../state';
import { remoteMode } from '../remote';
import { PickRecord } from './pick-record';

interface Full extends Attachment {
  sources?: string[];
  names?: string[];
}

const MAX_ATTACHMENT = 20 * 1024 * 1024;

export function attachmentUrl(id: string): string {
  return `/api/attachment/${encodeURIComponent(id)}`;
}

function Table(props: { items: Full[]; onRemove?: (item: Full) => void }) {
  return (
    <table class="data-table">
      <caption class="visually-hidden">Attachments</caption>
      <thead>
        <tr><th scope="col">File</th><th scope="col">Type and size</th><th scope="col">Source and licence</th><th scope="col">Added</th><th scope="col"><span class="visually-hidden">Actions</span></th></tr>
      </thead>
      <tbody>
        {props.items.map((item) => (
          <tr key={item.id}>
            <td>
              {item.health === 'available'
                ? <a href={attachmentUrl(item.id)} download={item.name} dir="auto">{item.name}</a>
                : <span dir="auto">{item.name}</span>}
              {item.health !== 'available' ? <> <span class="chip warn">missing or changed</span></> : null}
              {item.mode === 'reference' ? <> <span class="chip">reference</span></> : null}
            </td>
            <td><span class="muted">{item.mime}</span><br />{formatSize(item.size)}</td>
            <td><span dir="auto" class="wrap">{item.source}</span><br /><span class="muted" dir="auto">{item.license}</span></td>
            <td><Time value={item.created_at} /></td>
            <td class="row-actions">
              {item.health === 'available' ? <a class="button small" href={attachmentUrl(item.id)} download={item.name} aria-label={`Download ${item.name}`}>Download</a> : null}
              {props.onRemove ? <button type="button" class="small" aria-label={`Remove ${item.name}`} onClick={() => props.onRemove?.(item)}>Remove</button> : null}
            </td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

// In remote mode a file can also be named by its path on this computer: the desktop host uploads
// it to the server (the bridge's transfers), so a large file need not pass through the page.
function AddAttachment(props: { record: RecordData; onAdded: (record: RecordData) => void }) {
  const remote = remoteMode();
  const [file, setFile] = useState<File | null>(null);
  const [localPath, setLocalPath] = useState('');
  const [source, setSource] = useState('');
  const [license, setLicense] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const [key, setKey] = useState(0);
  const named = localPath.trim();
  const submit = async (event: Event) => {
    event.preventDefault();
    if (!file && !named) return;
    if (!named && file && file.size > MAX_ATTACHMENT) {
      setError(new Error('Attachment exceeds 20 MiB'));
      return;
    }
    setBusy(true);
    setError(null);
    try {
      const what = named ? { path: named } : { data_base64: await readBase64(file as File), name: (file as File).name };
      const answer = await api.tool<{ record: RecordData; attachment: Attachment }>('attachment_add', {
        identifier: props.record.id, revision: props.record.revision, ...what, mode: 'copy', source, license,
      });
      say(`${answer.attachment.name} attached.`);
      setFile(null);
      setLocalPath('');
      setSource('');
      setLicense('');
      setKey(key + 1);
      props.onAdded(answer.record);
    } catch (e) {
      if (e instanceof ApiError && e.conflict) {
        setError(new Error(`${e.message} The record was read again; attach the file once more.`));
        props.onAdded(await api.get<RecordData>(recordPath(props.record.id)));
      } else {
        setError(e);
      }
    } finally {
      setBusy(false);
    }
  };
  return (
    <form class="stack panel" onSubmit={submit} aria-labelledby="add-attachment-title">
      <h2 id="add-attachment-title">Attach a file</h2>
      <p class="muted small">The vault keeps its own copy (at most 20 MiB); the same file attached twice is stored once.{remote ? ' A file named by its path is uploaded to the server by this desktop.' : ''}</p>
      <label>File
        <input key={key} type="file" required={!named} onChange={(event) => setFile((event.target as HTMLInputElement).files?.[0] ?? null)} />
      </label>
      {remote ? (
        <label>Or a file on this computer (absolute path)
          <input dir="ltr" value={localPath} placeholder="/home/me/report.pdf" onInput={(e) => setLocalPath((e.target as HTMLInputElement).value)} />
        </label>
      ) : null}
      <div class="grid-2">
        <label>Where it comes from<input dir="auto" value={source} placeholder="upload" onInput={(e) => setSource((e.target as HTMLInputElement).value)} /></label>
        <label>Licence<input dir="auto" value={license} placeholder="unspecified" onInput={(e) => setLicense((e.target as HTMLInputElement).value)} /></label>
      </div>
      <ErrorNote error={error} />
      <div class="actions"><button type="submit" class="primary" disabled={(!file && !named) || busy}>{busy ? 'Attaching…' : 'Attach file'}</button></div>
    </form>
  );
}

function RecordAttachments({ id }: { id: string }) {
  const [record, setRecord] = useState<RecordData | null>(null);
  const [items, setItems] = useState<Full[] | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [removing, setRemoving] = useState<Full | null>(null);
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    api.get<RecordData>(recordPath(id)).then((r) => {
      setRecord(r);
      document.title = `Attachments of ${r.title} · Tessalin`;
    }).catch(setError);
  }, [id]);
  useEffect(() => {
    if (!record) return;
    api.tool<Full[]>('attachment_list', { identifier: record.id }).then(setItems).catch(setError);
  }, [record?.revision]);
  const remove = async (item: Full) => {
    if (!record) return;
    setBusy(true);
    setError(null);
    try {
      setRecord(await api.tool<RecordData>('attachment_remove', { identifier: record.id, revision: record.revision, attachment_id: item.id }));
      say(`${item.name} detached. Its bytes stay in the vault.`);
    } catch (e) {
      setError(e);
      if (e instanceof ApiError && e.conflict) setRecord(await api.get<RecordData>(recordPath(id)));
    } finally {
      setBusy(false);
      setRemoving(null);
    }
  };
  return (
    <section class="view" aria-labelledby="attachments-title">
      <p class="crumbs"><a href={href('attachments')}>Attachments</a></p>
      <h1 id="attachments-title">{record ? <>Attachments of <a href={href(`record/${record.id}`)} dir="auto">{record.title}</a></> : 'Attachments'}</h1>
      <ErrorNote error={error} />
      {!record || items === null ? (!error ? <Loading /> : null) : (
        <>
          {items.length ? <Table items={items} onRemove={setRemoving} /> : <p class="muted">No files are attached to this record.</p>}
          <AddAttachment record={record} onAdded={setRecord} />
        </>
      )}
      {removing ? (
        <Confirm title="Remove this attachment?" confirm="Remove" busy={busy} onCancel={() => setRemoving(null)} onConfirm={() => void remove(removing)}>
          <p><strong dir="auto">{removing.name}</strong> is detached from this record. The file's bytes stay in the vault and can be attached again.</p>
        </Confirm>
      ) : null}
    </section>
  );
}

function AllAttachments() {
  const [items, setItems] = useState<Full[] | null>(null);
  const [error, setError] = useState<unknown>(null);
  useEffect(() => {
    document.title = 'Attachments · Tessalin';
    api.tool<Full[]>('attachment_list', {}).then(setItems).catch(setError);
  }, []);
  return (
    <section class="view" aria-labelledby="attachments-title">
      <h1 id="attachments-title">Attachments</h1>
      <div class="panel">
        <PickRecord label="Attach files to a record, or see its files" onPick={(r) => navigate(`attachments/${r.id}`)} />
      </div>
      <h2>Every file in the vault</h2>
      <ErrorNote error={error} />
      {items === null ? (!error ? <Loading /> : null) : items.length ? <Table items={items} /> : <p class="muted">The vault holds no attachments yet.</p>}
    </section>
  );
}

export function AttachmentsView({ id }: { id: string }) {
  return id ? <RecordAttachments key={id} id={id} /> : <AllAttachments />;
}
