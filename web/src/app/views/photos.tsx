// Photos of any record: thumbnails, adding a picked image with its source and licence, choosing
// the profile photo and removing one. Removing keeps the image's bytes in the vault; the record's
// next photo then becomes its profile.
import { useEffect, useState } from 'preact/hooks';
import { ApiError, api, recordPath, type Attachment, type RecordData } from '../api';
import { Confirm, ErrorNote, Loading } from '../components';
import { readBase64 } from '../files';
import { href, navigate } from '../router';
import { actor, say } from '../state';
import { PickRecord } from './pick-record';

interface Photo extends Attachment {
  is_profile: boolean;
  thumbnail: string;
}

interface PhotoList {
  photos: Photo[];
  profile_image: string | null;
  hint: string;
}

const PHOTO_TYPES = 'image/png,image/jpeg,image/webp,image/gif';

// A record changed elsewhere is read again; the owner is told why nothing happened.
function explain(error: unknown): Error {
  if (error instanceof ApiError && error.conflict) {
    return new Error(`${error.message} The record was read again; try once more.`);
  }
  return error as Error;
}

function AddPhoto(props: { record: RecordData; onAdded: (record: RecordData) => void }) {
  const [file, setFile] = useState<File | null>(null);
  const [source, setSource] = useState('');
  const [license, setLicense] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const [key, setKey] = useState(0);
  const submit = async (event: Event) => {
    event.preventDefault();
    if (!file) return;
    setBusy(true);
    setError(null);
    try {
      const data = await readBase64(file);
      const added = await api.tool<{ record: RecordData }>('photo_add', {
        identifier: props.record.id, revision: props.record.revision, data_base64: data, name: file.name, source, license,
      });
      say(`Photo ${file.name} added.`);
      setFile(null);
      setSource('');
      setLicense('');
      setKey(key + 1);
      props.onAdded(added.record);
    } catch (e) {
      setError(explain(e));
      if (e instanceof ApiError && e.conflict) props.onAdded(await api.get<RecordData>(recordPath(props.record.id)));
    } finally {
      setBusy(false);
    }
  };
  return (
    <form class="stack add-photo" onSubmit={submit} aria-labelledby="add-photo-title">
      <h3 id="add-photo-title">Add a photo</h3>
      <label>Image file (PNG, JPEG, WebP or GIF)
        <input key={key} type="file" accept={PHOTO_TYPES} required
          onChange={(event) => setFile((event.target as HTMLInputElement).files?.[0] ?? null)} />
      </label>
      <div class="grid-2">
        <label>Where it comes from
          <input dir="auto" value={source} placeholder="e.g. company website, own photo" onInput={(e) => setSource((e.target as HTMLInputElement).value)} />
        </label>
        <label>Licence
          <input dir="auto" value={license} placeholder="unspecified" onInput={(e) => setLicense((e.target as HTMLInputElement).value)} />
        </label>
      </div>
      <ErrorNote error={error} />
      <div class="actions">
        <button type="submit" class="primary" disabled={!file || busy}>{busy ? 'Adding…' : 'Add photo'}</button>
      </div>
    </form>
  );
}

export function PhotosPanel(props: { record: RecordData; onRecord: (record: RecordData) => void }) {
  const { record } = props;
  const [list, setList] = useState<PhotoList | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [removing, setRemoving] = useState<Photo | null>(null);
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    api.tool<PhotoList>('photos_list', { identifier: record.id })
      .then((answer) => {
        setList(answer);
        setError(null);
      })
      .catch(setError);
  }, [record.id, record.revision]);

  const change = async (tool: string, photo: Photo, done: string) => {
    setBusy(true);
    setError(null);
    try {
      const args: Record<string, unknown> = { identifier: record.id, revision: record.revision, attachment_id: photo.id };
      if (tool === 'photo_set_profile') args.actor = actor.value;
      props.onRecord(await api.tool<RecordData>(tool, args));
      say(done);
    } catch (e) {
      setError(explain(e));
      if (e instanceof ApiError && e.conflict) props.onRecord(await api.get<RecordData>(recordPath(record.id)));
    } finally {
      setBusy(false);
      setRemoving(null);
    }
  };

  return (
    <section class="panel photos" aria-labelledby="photos-title">
      <h2 id="photos-title">Photos</h2>
      <ErrorNote error={error} />
      {!list ? <Loading /> : (
        <>
          {list.photos.length === 0 ? <p class="muted" dir="auto">{list.hint}</p> : (
            <ul class="photo-grid" aria-label={`Photos of ${record.title}`}>
              {list.photos.map((photo) => (
                <li key={photo.id} class={photo.is_profile ? 'profile' : ''}>
                  <figure>
                    {photo.health === 'available'
                      ? <img src={photo.thumbnail} alt={photo.name} width="128" height="128" loading="lazy" />
                      : <div class="missing-photo" role="img" aria-label={`${photo.name}: missing or changed`}>missing</div>}
                    <figcaption>
                      <span dir="auto" class="wrap">{photo.name}</span>
                      {photo.is_profile ? <span class="chip good">Profile photo</span> : null}
                      <span class="muted small" dir="auto">{photo.source}{photo.license && photo.license !== 'unspecified' ? ` · ${photo.license}` : ''}</span>
                    </figcaption>
                  </figure>
                  <div class="actions">
                    {!photo.is_profile ? (
                      <button type="button" class="small" disabled={busy} aria-label={`Use ${photo.name} as the profile photo`}
                        onClick={() => void change('photo_set_profile', photo, `${photo.name} is now the profile photo.`)}>Make profile</button>
                    ) : null}
                    <button type="button" class="small" disabled={busy} aria-label={`Remove ${photo.name}`} onClick={() => setRemoving(photo)}>Remove</button>
                  </div>
                </li>
              ))}
            </ul>
          )}
          <AddPhoto record={record} onAdded={props.onRecord} />
        </>
      )}
      {removing ? (
        <Confirm title="Remove this photo?" confirm="Remove photo" busy={busy} onCancel={() => setRemoving(null)}
          onConfirm={() => void change('photo_remove', removing, `${removing.name} removed.`)}>
          <p>The photo <strong dir="auto">{removing.name}</strong> is detached from <span dir="auto">{record.title}</span>. Its bytes stay in the vault and can be attached again.</p>
          {removing.is_profile ? <p>The next photo of this record becomes its profile photo.</p> : null}
        </Confirm>
      ) : null}
    </section>
  );
}

// #/photos: choose a record; #/photos/ID: that record's photos.
export function PhotosView({ id }: { id: string }) {
  const [record, setRecord] = useState<RecordData | null>(null);
  const [error, setError] = useState<unknown>(null);
  useEffect(() => {
    document.title = 'Photos · Tessalin';
    setRecord(null);
    setError(null);
    if (!id) return;
    api.get<RecordData>(recordPath(id)).then((r) => {
      setRecord(r);
      document.title = `Photos of ${r.title} · Tessalin`;
    }).catch(setError);
  }, [id]);
  if (!id) {
    return (
      <section class="view narrow" aria-labelledby="photos-view-title">
        <h1 id="photos-view-title">Photos</h1>
        <p>People, projects and any other record can have photos; one of them is the record's profile photo.</p>
        <PickRecord label="Record to show the photos of" onPick={(r) => navigate(`photos/${r.id}`)} />
      </section>
    );
  }
  return (
    <section class="view narrow" aria-labelledby="photos-view-title">
      <p class="crumbs"><a href={href('photos')}>Photos</a></p>
      <h1 id="photos-view-title">{record ? <>Photos of <a href={href(`record/${record.id}`)} dir="auto">{record.title}</a></> : 'Photos'}</h1>
      <ErrorNote error={error} />
      {record ? <PhotosPanel record={record} onRecord={setRecord} /> : !error ? <Loading /> : null}
    </section>
  );
}
