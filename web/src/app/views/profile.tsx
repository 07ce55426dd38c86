// The owner's own profile: a person record like any other, edited here with its revision. The
// owner decides whether the chat agent may read it, can put the first-run prompt away, and can
// change the account password (which signs out every browser).
import { signal } from '@preact/signals';
import { useEffect, useRef, useState } from 'preact/hooks';
import { ApiError, api, signingOutEverywhere } from '../api';
import { ErrorNote, Loading } from '../components';
import { listOf } from '../files';
import { href } from '../router';
import { say } from '../state';
import { type Contact, ContactFields, contactFrom } from './people';

interface Details {
  biography?: string;
  interests?: string[];
  goals?: string[];
  preferences?: string;
  location?: string;
  timezone?: string;
  language?: string;
  use_in_chat?: boolean;
}

export interface Profile {
  configured: boolean;
  onboarding_needed?: boolean;
  user?: { id: string; username: string };
  record_id?: string;
  revision?: string;
  display_name?: string;
  contact?: Contact;
  details?: Details;
  notes?: string;
  source?: string;
}

// Whether the first-run prompt is still wanted; read once by the frame, cleared when dismissed.
export const onboarding = signal(false);

export async function loadOnboarding(): Promise<void> {
  try {
    const profile = await api.get<Profile>('/api/account/profile');
    onboarding.value = !!profile.configured && !!profile.onboarding_needed;
  } catch {
    onboarding.value = false;
  }
}

async function dismiss(): Promise<void> {
  await api.post('/api/account/onboarding');
  onboarding.value = false;
}

// The first-run prompt, shown above every view until the owner puts it away.
export function OnboardingNote() {
  const [error, setError] = useState<unknown>(null);
  if (!onboarding.value) return null;
  return (
    <aside class="notice onboarding" aria-label="Getting started">
      <p>Tell Tessalin who you are: your <a href={href('profile')}>profile</a> is a person record in your vault, and you choose whether the chat agent may read it.</p>
      <ErrorNote error={error} />
      <button type="button" class="small" onClick={() => dismiss().catch(setError)}>Dismiss</button>
    </aside>
  );
}

// The fields of the form as the route takes them.
interface Draft {
  display_name: string;
  contact: Contact;
  details: Omit<Details, 'use_in_chat'>;
  notes: string;
}

function draftOf(profile: Profile): Draft {
  const { use_in_chat: _consent, ...details } = profile.details ?? {};
  return { display_name: profile.display_name ?? '', contact: profile.contact ?? {}, details, notes: profile.notes ?? '' };
}

function readForm(form: HTMLFormElement): Draft {
  const data = new FormData(form);
  const text = (name: string) => String(data.get(name) ?? '');
  return {
    display_name: text('display_name').trim(),
    contact: contactFrom(data),
    details: {
      biography: text('biography'),
      interests: listOf(text('interests')),
      goals: listOf(text('goals')),
      preferences: text('preferences'),
      location: text('location').trim(),
      timezone: text('timezone').trim(),
      language: text('language').trim(),
    },
    notes: text('notes'),
  };
}

const same = (a: unknown, b: unknown) => JSON.stringify(a ?? null) === JSON.stringify(b ?? null);

// After a conflict: the owner's own changes (draft against the version the form started from)
// laid over the current version, field by field, so nothing typed is lost and nothing changed
// elsewhere is undone unseen.
function rebase(base: Draft, draft: Draft, current: Draft): Draft {
  const pick = <T,>(mine: T, was: T, now: T) => (same(mine, was) ? now : mine);
  const details = { ...current.details } as Record<string, unknown>;
  for (const key of new Set([...Object.keys(draft.details), ...Object.keys(base.details)])) {
    details[key] = pick((draft.details as Record<string, unknown>)[key], (base.details as Record<string, unknown>)[key], details[key]);
  }
  return {
    display_name: pick(draft.display_name, base.display_name, current.display_name),
    contact: pick(draft.contact, base.contact, current.contact),
    details: details as Draft['details'],
    notes: pick(draft.notes, base.notes, current.notes),
  };
}

function ProfileForm(props: { profile: Profile; onSaved: (profile: Profile) => void }) {
  const [base, setBase] = useState<Draft>(draftOf(props.profile));
  const [revision, setRevision] = useState(props.profile.revision ?? '');
  const [shown, setShown] = useState<Draft>(draftOf(props.profile));
  const [formKey, setFormKey] = useState(0);
  const [source, setSource] = useState('user:profile-editor');
  const [error, setError] = useState<unknown>(null);
  const [conflict, setConflict] = useState(false);
  const [busy, setBusy] = useState(false);
  const formElement = useRef<HTMLFormElement>(null);

  const save = async (event: Event) => {
    event.preventDefault();
    const draft = readForm(event.currentTarget as HTMLFormElement);
    setBusy(true);
    setError(null);
    try {
      const saved = await api.post<Profile>('/api/account/profile', { revision, source, ...draft });
      const next = draftOf(saved);
      setBase(next);
      setShown(next);
      setRevision(saved.revision ?? '');
      setFormKey(formKey + 1);
      setConflict(false);
      props.onSaved(saved);
      say('Profile saved.');
    } catch (e) {
      setError(e);
      setConflict(e instanceof ApiError && e.status === 409);
    } finally {
      setBusy(false);
    }
  };

  const reload = async () => {
    if (!formElement.current) return;
    const draft = readForm(formElement.current);
    try {
      const current = await api.get<Profile>('/api/account/profile');
      const now = draftOf(current);
      setShown(rebase(base, draft, now));
      setBase(now);
      setRevision(current.revision ?? '');
      setFormKey(formKey + 1);
      setConflict(false);
      setError(null);
      props.onSaved(current);
      say('The current profile is loaded with your changes on top. Check them and save again.');
    } catch (e) {
      setError(e);
    }
  };

  const details = shown.details;
  return (
    <form key={formKey} ref={formElement} class="stack" onSubmit={save} aria-labelledby="profile-form-title">
      <h2 id="profile-form-title">About you</h2>
      <label>Display name<input name="display_name" dir="auto" required maxLength={250} defaultValue={shown.display_name} /></label>
      <ContactFields contact={shown.contact} />
      <label>Biography<textarea class="prose" name="biography" rows={3} dir="auto" defaultValue={details.biography ?? ''} /></label>
      <div class="grid-2">
        <label>Interests (one a line)<textarea class="prose" name="interests" rows={3} dir="auto" defaultValue={(details.interests ?? []).join('\n')} /></label>
        <label>Goals (one a line)<textarea class="prose" name="goals" rows={3} dir="auto" defaultValue={(details.goals ?? []).join('\n')} /></label>
      </div>
      <label>Preferences<textarea class="prose" name="preferences" rows={2} dir="auto" defaultValue={details.preferences ?? ''} /></label>
      <div class="grid-3">
        <label>Location<input name="location" dir="auto" defaultValue={details.location ?? ''} /></label>
        <label>Time zone<input name="timezone" dir="ltr" placeholder="Europe/Berlin" defaultValue={details.timezone ?? ''} /></label>
        <label>Language<input name="language" dir="auto" defaultValue={details.language ?? ''} /></label>
      </div>
      <label>Notes<textarea class="prose" name="notes" rows={4} dir="auto" defaultValue={shown.notes} /></label>
      <label>Where this information comes from
        <input dir="auto" required value={source} onInput={(e) => setSource((e.target as HTMLInputElement).value)} />
      </label>
      <ErrorNote error={error} />
      <div class="actions">
        <button type="submit" class="primary" disabled={busy}>Save profile</button>
        {conflict ? <button type="button" onClick={() => void reload()}>Load the current profile and keep my changes</button> : null}
      </div>
    </form>
  );
}

function ChatConsent(props: { profile: Profile; onChange: (profile: Profile) => void }) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);
  // The switch shows the owner's choice while it is being saved, and the stored one after.
  const [wanted, setWanted] = useState<boolean | null>(null);
  const enabled = wanted ?? !!props.profile.details?.use_in_chat;
  const change = async (value: boolean) => {
    setWanted(value);
    setBusy(true);
    setError(null);
    try {
      props.onChange(await api.post<Profile>('/api/account/chat-context', { revision: props.profile.revision, enabled: value }));
      say(value ? 'The chat agent may now read your profile.' : 'The chat agent no longer reads your profile.');
    } catch (e) {
      setError(e);
      if (e instanceof ApiError && e.status === 409) props.onChange(await api.get<Profile>('/api/account/profile'));
    } finally {
      setWanted(null);
      setBusy(false);
    }
  };
  return (
    <section class="panel" aria-labelledby="consent-title">
      <h2 id="consent-title">Chat</h2>
      <label class="switch">
        <input type="checkbox" role="switch" checked={enabled} disabled={busy} onChange={(e) => void change((e.target as HTMLInputElement).checked)} />
        <span>Let the chat agent read my profile</span>
      </label>
      <p class="muted small">{enabled ? 'Every chat turn starts with your profile as context, and it is listed among the sources.' : 'The chat agent does not see your profile.'}</p>
      <ErrorNote error={error} />
    </section>
  );
}

function PasswordChange() {
  const [error, setError] = useState<unknown>(null);
  const [busy, setBusy] = useState(false);
  const [done, setDone] = useState(false);
  const submit = async (event: Event) => {
    event.preventDefault();
    const form = event.currentTarget as HTMLFormElement;
    const data = new FormData(form);
    const current = String(data.get('current_password') ?? '');
    const next = String(data.get('new_password') ?? '');
    if (next !== String(data.get('repeat_password') ?? '')) {
      setError(new Error('The two new passwords differ.'));
      return;
    }
    setBusy(true);
    setError(null);
    try {
      await signingOutEverywhere(() => api.post('/api/account/password', { current_password: current, new_password: next }));
      form.reset();
      setDone(true);
    } catch (e) {
      setError(e);
    } finally {
      setBusy(false);
    }
  };
  if (done) {
    return (
      <section class="panel" aria-labelledby="password-title">
        <h2 id="password-title">Password</h2>
        <p role="status">Password changed. Every browser is signed out, and the credential vault is locked.</p>
        <a class="button primary" href="/">Sign in again</a>
      </section>
    );
  }
  return (
    <section class="panel" aria-labelledby="password-title">
      <h2 id="password-title">Password</h2>
      <form class="stack" onSubmit={submit}>
        <label>Current password<input name="current_password" type="password" autocomplete="current-password" required /></label>
        <label>New password (at least eight characters)<input name="new_password" type="password" autocomplete="new-password" minLength={8} required /></label>
        <label>New password again<input name="repeat_password" type="password" autocomplete="new-password" minLength={8} required /></label>
        <p class="muted small">Changing it signs out every browser, locks the credential vault and forgets the chat's keys and waiting actions.</p>
        <ErrorNote error={error} />
        <div class="actions"><button type="submit" disabled={busy}>Change password</button></div>
      </form>
    </section>
  );
}

export function ProfileView() {
  const [profile, setProfile] = useState<Profile | null>(null);
  const [error, setError] = useState<unknown>(null);
  useEffect(() => {
    document.title = 'Profile · Tessalin';
    api.get<Profile>('/api/account/profile').then(setProfile).catch(setError);
  }, []);
  if (error) return <section class="view"><h1>Profile</h1><ErrorNote error={error} /></section>;
  if (!profile) return <section class="view"><h1>Profile</h1><Loading /></section>;
  if (!profile.configured) return <section class="view"><h1>Profile</h1><p>This vault has no owner account yet.</p></section>;
  return (
    <section class="view" aria-labelledby="profile-title">
      <div class="record-head">
        <div>
          <h1 id="profile-title" dir="auto">{profile.display_name}</h1>
          <p class="muted small">Signed in as <span dir="auto">{profile.user?.username}</span> · <a href={href(`record/${profile.record_id}`)}>Your profile record</a> · <a href={href(`photos/${profile.record_id}`)}>Your photos</a></p>
        </div>
      </div>
      <div class="record-layout">
        <div class="record-main"><ProfileForm profile={profile} onSaved={setProfile} /></div>
        <div class="record-side">
          <ChatConsent profile={profile} onChange={setProfile} />
          {profile.onboarding_needed ? (
            <section class="panel" aria-labelledby="onboarding-title">
              <h2 id="onboarding-title">Getting started</h2>
              <p>The first-run prompt is still shown above every page.</p>
              <button type="button" onClick={() => dismiss().then(() => setProfile({ ...profile, onboarding_needed: false })).catch(setError)}>Dismiss it</button>
            </section>
          ) : null}
          <PasswordChange />
        </div>
      </div>
    </section>
  );
}
