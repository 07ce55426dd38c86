// People: the person records with their contact details. The list searches names and every
// contact detail; a person opens with a form for the name and details and with their photos.
import { useEffect, useRef, useState } from 'preact/hooks';
import { ApiError, api, recordPath, type RecordData, type SearchResponse } from '../api';
import { Dialog, ErrorNote, Loading } from '../components';
import { listOf } from '../files';
import { href, navigate } from '../router';
import { actor, say } from '../state';
import { PhotosPanel } from './photos';

export interface Contact {
  emails?: string[];
  phones?: string[];
  company?: string;
  role?: string;
  website?: string;
  address?: string;
}

interface Person {
  id: string;
  title: string;
  contact?: Contact;
  profile_image?: string | null;
  tags?: string[];
  revision: string;
}

const PAGE = 30;

export function photoUrl(attachment: string, size = 128): string {
  return `/api/photo/${encodeURIComponent(attachment)}?size=${size}`;
}

// The form's texts to a contact object: lists one entry a line (or comma), empty texts left out.
export function contactFrom(form: FormData, prefix = ''): Contact {
  const text = (name: string) => String(form.get(`${prefix}${name}`) ?? '').trim();
  const contact: Contact = {};
  const emails = listOf(text('emails'), true);
  const phones = listOf(text('phones'), true);
  if (emails.length) contact.emails = emails;
  if (phones.length) contact.phones = phones;
  for (const key of ['company', 'role', 'website', 'address'] as const) {
    const value = text(key);
    if (value) contact[key] = value;
  }
  return contact;
}

export function ContactFields({ contact, prefix = '' }: { contact: Contact; prefix?: string }) {
  return (
    <div class="grid-2">
      <label>E-mail addresses (one a line)
        <textarea name={`${prefix}emails`} rows={2} dir="ltr" defaultValue={(contact.emails ?? []).join('\n')} />
      </label>
      <label>Phone numbers (one a line)
        <textarea name={`${prefix}phones`} rows={2} dir="ltr" defaultValue={(contact.phones ?? []).join('\n')} />
      </label>
      <label>Company<input name={`${prefix}company`} dir="auto" defaultValue={contact.company ?? ''} /></label>
      <label>Role<input name={`${prefix}role`} dir="auto" defaultValue={contact.role ?? ''} /></label>
      <label>Website<input name={`${prefix}website`} type="url" dir="ltr" placeholder="https://" defaultValue={contact.website ?? ''} /></label>
      <label>Address<textarea class="prose" name={`${prefix}address`} rows={2} dir="auto" defaultValue={contact.address ?? ''} /></label>
    </div>
  );
}

function NewPerson(props: { onClose: () => void }) {
  const [error, setError] = useState<unknown>(null);
  const [busy, setBusy] = useState(false);
  const submit = async (event: Event) => {
    event.preventDefault();
    const form = new FormData(event.currentTarget as HTMLFormElement);
    setBusy(true);
    setError(null);
    try {
      const person = await api.tool<RecordData>('contact_create', {
        title: String(form.get('title') ?? '').trim(),
        contact: contactFrom(form),
        body: String(form.get('body') ?? ''),
        actor: actor.value,
      });
      say(`${person.title} added to the people.`);
      navigate(`people/${person.id}`);
    } catch (e) {
      setError(e);
      setBusy(false);
    }
  };
  return (
    <Dialog title="New person" onClose={props.onClose} wide>
      <form class="stack" onSubmit={submit}>
        <label>Name<input name="title" dir="auto" required maxLength={250} /></label>
        <ContactFields contact={{}} />
        <label>Notes<textarea class="prose" name="body" rows={3} dir="auto" /></label>
        <ErrorNote error={error} />
        <div class="actions">
          <button type="button" onClick={props.onClose}>Cancel</button>
          <button type="submit" class="primary" disabled={busy}>Add person</button>
        </div>
      </form>
    </Dialog>
  );
}

function PeopleList() {
  const [query, setQuery] = useState('');
  const [people, setPeople] = useState<Person[] | null>(null);
  const [total, setTotal] = useState(0);
  const [cursor, setCursor] = useState<string | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [adding, setAdding] = useState(false);
  const generation = useRef(0);
  const load = async (q: string, from: string | null) => {
    const mine = from ? generation.current : ++generation.current;
    try {
      const args: Record<string, unknown> = { query: q, limit: PAGE };
      if (from) args.cursor = from;
      const page = await api.tool<SearchResponse>('contacts_list', args);
      if (mine !== generation.current) return;
      const found = page.results as unknown as Person[];
      setPeople((old) => (from && old ? [...old, ...found] : found));
      setTotal(page.total);
      setCursor(page.next_cursor);
      setError(null);
    } catch (e) {
      if (mine === generation.current) setError(e);
    }
  };
  useEffect(() => {
    const timer = window.setTimeout(() => void load(query, null), query ? 200 : 0);
    return () => window.clearTimeout(timer);
  }, [query]);
  return (
    <section class="view" aria-labelledby="people-title">
      <div class="view-head">
        <h1 id="people-title">People</h1>
        <button type="button" class="primary" onClick={() => setAdding(true)}>New person</button>
      </div>
      <form role="search" class="people-search" onSubmit={(e) => e.preventDefault()}>
        <label for="people-query" class="visually-hidden">Find people</label>
        <input id="people-query" type="search" dir="auto" placeholder="Find by name, e-mail, phone, company…" value={query}
          onInput={(e) => setQuery((e.target as HTMLInputElement).value)} />
      </form>
      <ErrorNote error={error} />
      {people === null ? <Loading /> : people.length === 0 ? (
        <p class="empty">{query ? 'Nobody matches.' : 'No people yet. Add the people you work with, with their contact details and photos.'}</p>
      ) : (
        <>
          <p class="count" role="status">{total === 1 ? '1 person' : `${total.toLocaleString()} people`}</p>
          <ul class="people" aria-label="People">
            {people.map((person) => {
              const contact = person.contact ?? {};
              const line = [contact.role, contact.company].filter(Boolean).join(', ');
              return (
                <li key={person.id}>
                  {person.profile_image
                    ? <img class="avatar" src={photoUrl(person.profile_image)} alt="" width="48" height="48" loading="lazy" />
                    : <span class="avatar none" aria-hidden="true">{person.title.trim().slice(0, 1).toLocaleUpperCase()}</span>}
                  <div>
                    <a href={href(`people/${person.id}`)} class="result-title" dir="auto">{person.title}</a>
                    {line ? <div class="muted small" dir="auto">{line}</div> : null}
                    {contact.emails?.length ? <div class="small" dir="ltr">{contact.emails.join(', ')}</div> : null}
                  </div>
                </li>
              );
            })}
          </ul>
          {cursor ? <div class="more"><button type="button" onClick={() => void load(query, cursor)}>Show more ({total - people.length} left)</button></div> : null}
        </>
      )}
      {adding ? <NewPerson onClose={() => setAdding(false)} /> : null}
    </section>
  );
}

function PersonView({ id }: { id: string }) {
  const [record, setRecord] = useState<RecordData | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [saveError, setSaveError] = useState<unknown>(null);
  const [busy, setBusy] = useState(false);
  const [formKey, setFormKey] = useState(0);
  useEffect(() => {
    setRecord(null);
    api.get<RecordData>(recordPath(id)).then((r) => {
      setRecord(r);
      document.title = `${r.title} · People · Tessalin`;
    }).catch(setError);
  }, [id]);
  if (error) return <section class="view"><h1>Person</h1><ErrorNote error={error} /><a href={href('people')}>Back to the people</a></section>;
  if (!record) return <section class="view"><Loading /></section>;
  const save = async (event: Event) => {
    event.preventDefault();
    const form = new FormData(event.currentTarget as HTMLFormElement);
    setBusy(true);
    setSaveError(null);
    try {
      const updated = await api.tool<RecordData>('contact_update', {
        identifier: record.id, revision: record.revision, title: String(form.get('title') ?? '').trim(), contact: contactFrom(form), actor: actor.value,
      });
      setRecord(updated);
      setFormKey(formKey + 1);
      say('Contact details saved.');
    } catch (e) {
      setSaveError(e instanceof ApiError && e.conflict
        ? new Error(`${e.message} This person was changed elsewhere; your form is kept. Reload to see the current details.`) : e);
    } finally {
      setBusy(false);
    }
  };
  const isPerson = record.kind === 'person';
  return (
    <section class="view" aria-labelledby="person-title">
      <p class="crumbs"><a href={href('people')}>People</a></p>
      <div class="record-head">
        <div>
          <h1 id="person-title" dir="auto">{record.title}</h1>
          <p class="muted small"><a href={href(`record/${record.id}`)}>Open as a record</a> · <a href={href(`attachments/${record.id}`)}>Attachments</a></p>
        </div>
      </div>
      <div class="record-layout">
        <section class="record-main" aria-labelledby="contact-title">
          <h2 id="contact-title">Name and contact details</h2>
          {isPerson ? (
            <form key={formKey} class="stack" onSubmit={save}>
              <label>Name<input name="title" dir="auto" required maxLength={250} defaultValue={record.title} /></label>
              <ContactFields contact={(record.contact ?? {}) as Contact} />
              <ErrorNote error={saveError} />
              <div class="actions">
                <button type="submit" class="primary" disabled={busy}>Save details</button>
                {saveError ? <button type="button" onClick={() => {
                  setSaveError(null);
                  void api.get<RecordData>(recordPath(id)).then((r) => { setRecord(r); setFormKey(formKey + 1); });
                }}>Reload</button> : null}
              </div>
            </form>
          ) : <p class="notice">This record is a {record.kind}, not a person; contact details belong to people.</p>}
        </section>
        <div class="record-side">
          <PhotosPanel record={record} onRecord={setRecord} />
        </div>
      </div>
    </section>
  );
}

export function PeopleView({ id }: { id: string }) {
  useEffect(() => {
    if (!id) document.title = 'People · Tessalin';
  }, [id]);
  return id ? <PersonView id={id} /> : <PeopleList />;
}
