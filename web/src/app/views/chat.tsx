// The chat with the vault's agent. Conversations live in tabs and are stored on the server as one
// whole state with a revision: every change saves the whole state, and a save refused because
// another window saved first is reported, with a reload that merges both windows' conversations
// and keeps the message being written. Answers are sanitised Markdown with their sources as
// links; the agent's writes arrive as actions that show exactly what would run, and, for a change
// to an existing record, how that record would change, until the owner approves or rejects them.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { ApiError, api, recordPath, type RecordData } from '../api';
import { DiffView, ErrorNote, Loading, recordText, shortRevision } from '../components';
import { renderMarkdown } from '../markdown';
import { href, navigate, route } from '../router';
import { refreshPending, say } from '../state';
import { PickRecord } from './pick-record';

interface Source {
  id: string;
  title: string;
}

interface Activity {
  tool: string;
  status: string;
}

interface ActionPreview {
  id: string;
  tool: string;
  arguments: Record<string, unknown>;
  status: string;
}

interface PanelOffer {
  panel: string;
  identifier?: string;
}

interface Decision {
  status: string;
  tool?: string;
  result?: unknown;
  error?: string;
  decided_at: string;
}

interface Answer {
  content: string;
  sources: Source[];
  provider: string;
  model: string;
  activity: Activity[];
  actions: ActionPreview[];
  ui_actions: PanelOffer[];
}

export interface Message {
  role: 'user' | 'assistant';
  content: string;
  at?: string;
  sources?: Source[];
  activity?: Activity[];
  actions?: ActionPreview[];
  ui_actions?: PanelOffer[];
  decisions?: Record<string, Decision>;
  provider?: string;
  model?: string;
}

export interface Thread {
  id: string;
  title: string;
  messages: Message[];
  created_at?: string;
  [key: string]: unknown;
}

export interface HistoryState {
  revision: number;
  threads: Thread[];
  tabs: string[];
  active: string | null;
}

interface Provider {
  id: string;
  name: string;
  model: string;
  configured: boolean;
}

type Scope = 'none' | 'selected' | 'search';

const MAX_MESSAGES = 40;
const MAX_CHARACTERS = 100000;
const MAX_MESSAGE = 16000;

// Where each panel the agent may offer lives in the application.
export const PANELS: Record<string, { label: string; path: (id?: string) => string }> = {
  people: { label: 'People', path: (id) => (id ? `people/${id}` : 'people') },
  photos: { label: 'Photos', path: (id) => (id ? `photos/${id}` : 'photos') },
  attachments: { label: 'Attachments', path: (id) => (id ? `attachments/${id}` : 'attachments') },
  import: { label: 'Import', path: () => 'import' },
  backup: { label: 'Backups', path: () => 'backup' },
  restore_backup: { label: 'Restore a backup', path: () => 'backup/restore' },
  secure: { label: 'Credential vault', path: () => 'secure' },
  profile: { label: 'Profile', path: () => 'profile' },
};

const draftKey = (thread: string) => `tessalin.chat-draft.${thread}`;

function readDraft(thread: string): string {
  try {
    return localStorage.getItem(draftKey(thread)) ?? '';
  } catch {
    return '';
  }
}

// The message being written is kept in this browser until it is sent, so a reload or a failure
// loses nothing. (Provider keys are never kept anywhere in the page.)
function keepDraft(thread: string, text: string): void {
  try {
    if (text) localStorage.setItem(draftKey(thread), text);
    else localStorage.removeItem(draftKey(thread));
  } catch {
    // Not kept; the text still lives in the page.
  }
}

function newId(): string {
  return `chat-${crypto.randomUUID()}`;
}

function titleFrom(text: string): string {
  const line = text.trim().split('\n', 1)[0];
  return line.length > 60 ? `${line.slice(0, 57)}…` : line || 'New conversation';
}

// The conversation as the provider takes it: role and content only, at most 40 messages and
// 100,000 characters, ending with the owner's message.
export function forProvider(messages: Message[]): { role: string; content: string }[] {
  const kept: { role: string; content: string }[] = [];
  let total = 0;
  for (let i = messages.length - 1; i >= 0 && kept.length < MAX_MESSAGES; i--) {
    const message = messages[i];
    if (!message.content) continue;
    const content = message.content.length > MAX_MESSAGE ? message.content.slice(0, MAX_MESSAGE) : message.content;
    if (total + content.length > MAX_CHARACTERS) break;
    total += content.length;
    kept.unshift({ role: message.role, content });
  }
  while (kept.length && kept[0].role !== 'user') kept.shift();
  return kept;
}

function isPrefix(a: Message[], b: Message[]): boolean {
  return a.length <= b.length && a.every((m, i) => m.role === b[i].role && m.content === b[i].content);
}

// Both windows' conversations after a conflict: the stored state, plus what only this window
// has. A conversation that went on in this window after the stored one replaces it; one that
// went another way in each window is kept twice.
export function mergeStates(stored: HistoryState, mine: HistoryState): HistoryState {
  const threads = stored.threads.map((t) => ({ ...t }));
  const tabs = [...stored.tabs];
  for (const local of mine.threads) {
    const index = threads.findIndex((t) => t.id === local.id);
    if (index < 0) {
      threads.push(local);
      if (mine.tabs.includes(local.id) && !tabs.includes(local.id)) tabs.push(local.id);
    } else if (isPrefix(threads[index].messages, local.messages)) {
      threads[index] = { ...threads[index], ...local };
    } else if (!isPrefix(local.messages, threads[index].messages)) {
      const copy = { ...local, id: newId(), title: `${local.title} (from another window)`.slice(0, 250) };
      threads.push(copy);
      tabs.push(copy.id);
    }
  }
  // This window stays where it was: on its conversation, or on a new one not begun yet.
  const active = mine.active === null || threads.some((t) => t.id === mine.active) ? mine.active : stored.active;
  return { revision: stored.revision, threads, tabs, active };
}

function Sources({ sources }: { sources: Source[] }) {
  if (!sources.length) return null;
  return (
    <div class="sources">
      <span class="muted small">Sources</span>
      <ul class="plain">
        {sources.map((source) => <li key={source.id}><a href={href(`record/${source.id}`)} dir="auto">{source.title}</a></li>)}
      </ul>
    </div>
  );
}

function ActivityList({ activity }: { activity: Activity[] }) {
  if (!activity.length) return null;
  return (
    <details class="activity">
      <summary>{activity.length} tool {activity.length === 1 ? 'call' : 'calls'}{activity.some((a) => a.status === 'failed') ? ', some failed' : ''}</summary>
      <ol class="plain">
        {activity.map((entry, index) => (
          <li key={index}><code>{entry.tool}</code> <span class={`chip ${entry.status === 'failed' ? 'warn' : entry.status === 'completed' ? 'good' : ''}`}>{entry.status.replace(/_/g, ' ')}</span></li>
        ))}
      </ol>
    </details>
  );
}

const RECORD_FIELDS = ['tags', 'kind', 'collection', 'properties', 'status', 'evidence', 'relations', 'contact'];

interface Preview {
  note: string;
  before?: string;
  after?: string;
  beforeLabel?: string;
  afterLabel?: string;
  stale?: boolean;
  record?: { id: string; title: string };
}

// What the action would do to what exists now, worked out from the record as it is now.
async function previewOf(action: ActionPreview): Promise<Preview> {
  const args = action.arguments;
  const id = typeof args.identifier === 'string' ? args.identifier : typeof args.target_id === 'string' && action.tool === 'propose_update' ? args.target_id : '';
  if (action.tool === 'user_profile_update') {
    const profile = await api.get<Record<string, unknown>>('/api/account/profile');
    const before = { display_name: profile.display_name, contact: profile.contact, details: profile.details, notes: profile.notes };
    const after = {
      display_name: args.display_name ?? before.display_name,
      contact: args.contact ?? before.contact,
      details: { ...(before.details as object), ...(args.details as object) },
      notes: args.notes ?? before.notes,
    };
    return {
      note: 'Changes your profile.', before: JSON.stringify(before, null, 2), after: JSON.stringify(after, null, 2),
      beforeLabel: 'profile now', afterLabel: 'after approval', stale: args.revision !== profile.revision,
    };
  }
  if (!id) {
    if (action.tool === 'ingest' || action.tool === 'contact_create') return { note: 'Creates a new record (or returns the identical one that exists).' };
    return { note: 'Changes no existing record.' };
  }
  let current: RecordData;
  try {
    current = await api.get<RecordData>(recordPath(id));
  } catch (error) {
    if (error instanceof ApiError && error.status === 404) {
      return { note: action.tool === 'restore' ? 'Brings the archived record back.' : 'The record this action names is not live (archived or missing); approving it will fail.' };
    }
    throw error;
  }
  const record = { id: current.id, title: current.title };
  const stale = typeof args.revision === 'string' && args.revision !== current.revision;
  const whole = (after: Record<string, unknown>, note: string): Preview => ({
    note, record, stale, before: recordText(current), after: recordText(after), beforeLabel: 'record now', afterLabel: 'after approval',
  });
  switch (action.tool) {
    case 'organize': {
      const after: Record<string, unknown> = { ...current };
      for (const key of RECORD_FIELDS) if (key in args) after[key] = args[key];
      return whole(after, 'Changes the record\'s metadata; its text stays.');
    }
    case 'contact_update':
      return whole({ ...current, title: args.title ?? current.title, contact: args.contact ?? current.contact }, 'Changes the person\'s name or contact details.');
    case 'propose_update':
      return {
        note: 'Creates a proposal to review; the record itself changes only when the proposal is approved.', record, stale: false,
        before: current.body, after: String(args.body ?? ''), beforeLabel: 'current text', afterLabel: 'proposed text',
      };
    case 'history_restore': {
      const version = await api.tool<RecordData>('history_read', { identifier: id, version: args.version });
      return whole({ ...version, revision: current.revision }, 'Restores an earlier version; the current one stays in the history.');
    }
    case 'relate': {
      const relation = { type: args.relation_type ?? 'related_to', target: args.target_id, source: args.source, description: args.description };
      return whole({ ...current, relations: [...(current.relations ?? []), relation] }, 'Adds a relation.');
    }
    case 'unrelate':
      return whole({ ...current, relations: (current.relations ?? []).filter((r) => r.id !== args.relation_id) }, 'Removes a relation.');
    case 'photo_set_profile':
      return whole({ ...current, profile_image: args.attachment_id }, 'Chooses the profile photo.');
    case 'photo_remove':
    case 'attachment_remove':
      return whole({ ...current, attachments: (current.attachments ?? []).filter((a) => a !== args.attachment_id) }, 'Detaches a file; its bytes stay in the vault.');
    case 'archive':
      return { note: 'Moves the record to the archive (it can be restored).', record, stale };
    case 'restore':
      return { note: 'The record is live already; restoring it will fail.', record, stale };
    default:
      return { note: 'Changes this record.', record, stale };
  }
}

// A tool's answer as the conversation keeps it: whole when small, else the record it names.
const KEPT_RESULT = 4000;
function compact(result: unknown): unknown {
  if (result === undefined || JSON.stringify(result).length <= KEPT_RESULT) return result;
  const value = result as Record<string, unknown>;
  if (value && typeof value.id === 'string') return { id: value.id, title: value.title, revision: value.revision, shortened: true };
  return { shortened: true };
}

function Outcome({ decision }: { decision: Decision }) {
  if (decision.status === 'rejected') return <p class="outcome" role="status"><span class="chip">rejected</span> Nothing was changed.</p>;
  if (decision.status === 'completed') {
    const result = decision.result as Record<string, unknown> | undefined;
    const id = result && typeof result.id === 'string' ? result.id : '';
    const title = result && typeof result.title === 'string' ? result.title : '';
    return (
      <div class="outcome" role="status">
        <p><span class="chip good">done</span> {id && title ? <>Result: <a href={href(`record/${id}`)} dir="auto">{title}</a>{typeof result?.revision === 'string' ? <> at revision <code>{shortRevision(result.revision)}</code></> : null}</> : 'The change was made.'}</p>
        <details><summary>What the tool answered</summary><pre class="json" dir="ltr" tabIndex={0}>{JSON.stringify(decision.result, null, 2)}</pre></details>
      </div>
    );
  }
  return <p class="outcome error" role="alert" dir="auto"><span class="chip warn">{decision.status === 'failed' ? 'failed' : 'not run'}</span> {decision.error}</p>;
}

function ChatAction(props: { action: ActionPreview; decision?: Decision; onDecided: (decision: Decision) => void }) {
  const { action, decision } = props;
  const [preview, setPreview] = useState<Preview | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    if (decision) return;
    previewOf(action).then(setPreview).catch(setError);
  }, [action.id, !!decision]);
  const decide = async (choice: 'approve' | 'reject') => {
    setBusy(true);
    setError(null);
    try {
      const answer = await api.post<{ status: string; tool: string; result?: unknown; error?: string }>('/api/chat/action', { id: action.id, decision: choice });
      props.onDecided({ ...answer, result: compact(answer.result), decided_at: new Date().toISOString() });
      if (answer.status === 'completed') void refreshPending().catch(() => undefined);
    } catch (e) {
      // An action decided elsewhere, expired or forgotten at sign-out cannot be decided again.
      if (e instanceof ApiError && e.status === 400) props.onDecided({ status: 'unavailable', tool: action.tool, error: e.message, decided_at: new Date().toISOString() });
      else setError(e);
    } finally {
      setBusy(false);
    }
  };
  const headingId = `action-${action.id}`;
  return (
    <article class="chat-action" aria-labelledby={headingId}>
      <h3 id={headingId}>
        <span class="muted small">Action </span><code>{action.tool}</code>
        {preview?.record ? <> on <a href={href(`record/${preview.record.id}`)} dir="auto">{preview.record.title}</a></> : null}
      </h3>
      {!decision ? <p class="muted small">Not run yet. Approving runs exactly this:</p> : null}
      <pre class="json arguments" dir="ltr" tabIndex={0}>{JSON.stringify(action.arguments, null, 2)}</pre>
      {!decision ? (
        <>
          {!preview && !error ? <Loading label="Reading the record as it is now…" /> : null}
          {preview ? <p>{preview.note}</p> : null}
          {preview?.stale ? <p class="notice warn">The record changed after this action was prepared. Approving it will fail with a revision conflict instead of overwriting that change.</p> : null}
          {preview?.before !== undefined && preview.after !== undefined
            ? <DiffView before={preview.before} after={preview.after} beforeLabel={preview.beforeLabel ?? 'now'} afterLabel={preview.afterLabel ?? 'after'} /> : null}
          <ErrorNote error={error} />
          <div class="actions">
            <button type="button" class="primary" disabled={busy} onClick={() => void decide('approve')}>Approve</button>
            <button type="button" disabled={busy} onClick={() => void decide('reject')}>Reject</button>
          </div>
        </>
      ) : <Outcome decision={decision} />}
    </article>
  );
}

function AssistantMessage(props: { message: Message; onDecided: (id: string, decision: Decision) => void }) {
  const { message } = props;
  const html = useMemo(() => renderMarkdown(message.content), [message.content]);
  return (
    <>
      <div class="markdown" dir="auto" dangerouslySetInnerHTML={{ __html: html }} />
      <Sources sources={message.sources ?? []} />
      <ActivityList activity={message.activity ?? []} />
      {(message.actions ?? []).map((action) => (
        <ChatAction key={action.id} action={action} decision={message.decisions?.[action.id]} onDecided={(d) => props.onDecided(action.id, d)} />
      ))}
      {message.ui_actions?.length ? (
        <div class="actions panel-offers">
          {message.ui_actions.map((offer, index) => {
            const panel = PANELS[offer.panel];
            if (!panel) return null;
            return <button key={index} type="button" onClick={() => navigate(panel.path(offer.identifier))}>Open {panel.label}</button>;
          })}
        </div>
      ) : null}
    </>
  );
}

function ProviderPanel(props: { providers: Provider[] | null; missing: string; onChange: (providers: Provider[]) => void }) {
  const provider = props.providers?.[0];
  const [open, setOpen] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);
  if (props.missing) return <p class="notice" role="status">{props.missing}</p>;
  if (!provider) return null;
  const submit = async (event: Event) => {
    event.preventDefault();
    const form = event.currentTarget as HTMLFormElement;
    const data = new FormData(form);
    setBusy(true);
    setError(null);
    try {
      const answer = await api.post<{ providers: Provider[] }>('/api/chat/configure', {
        provider: provider.id, api_key: String(data.get('api_key') ?? ''), model: String(data.get('model') ?? '').trim() || provider.model,
      });
      form.reset();
      setOpen(false);
      props.onChange(answer.providers);
      say('Key set for this server session. It is kept in the server\'s memory only.');
    } catch (e) {
      form.reset();
      setError(e instanceof ApiError && e.status === 404 ? new Error('This server does not take provider keys from the browser yet. Set the provider key on the server instead.') : e);
    } finally {
      setBusy(false);
    }
  };
  return (
    <div class="provider">
      <span class={`chip ${provider.configured ? 'good' : 'warn'}`}>{provider.name}: {provider.configured ? 'ready' : 'no key'}</span>
      <span class="muted small">{provider.model}</span>
      <button type="button" class="small quiet" aria-expanded={open || !provider.configured} onClick={() => setOpen(!open)}>{provider.configured ? 'Use another key' : 'Enter a key'}</button>
      {open || !provider.configured ? (
        <form class="key-form" onSubmit={submit} autocomplete="off">
          <label>API key for {provider.name}
            <input name="api_key" type="password" autocomplete="off" spellcheck={false} required maxLength={512} dir="ltr" />
          </label>
          <label>Model<input name="model" dir="ltr" placeholder={provider.model} maxLength={100} /></label>
          <button type="submit" disabled={busy}>Use this key</button>
          <p class="muted small">The key goes to the server's memory only, until you sign out; this page keeps no copy.</p>
          <ErrorNote error={error} />
        </form>
      ) : null}
    </div>
  );
}

export function ChatView() {
  const [history, setHistory] = useState<HistoryState | null>(null);
  const [providers, setProviders] = useState<Provider[] | null>(null);
  const [missing, setMissing] = useState('');
  const [loadError, setLoadError] = useState<unknown>(null);
  const [conflict, setConflict] = useState(false);
  const [saveError, setSaveError] = useState<unknown>(null);
  const [turnError, setTurnError] = useState<unknown>(null);
  const [sending, setSending] = useState(false);
  const [draft, setDraft] = useState('');
  const [scope, setScope] = useState<Scope>(route.value.query.get('selected') ? 'selected' : 'none');
  const [selected, setSelected] = useState<{ id: string; title: string } | null>(null);
  const state = useRef<HistoryState | null>(null);
  const saving = useRef<Promise<void> | null>(null);
  const again = useRef(false);
  const input = useRef<HTMLTextAreaElement>(null);
  const log = useRef<HTMLDivElement>(null);

  const active = history?.threads.find((t) => t.id === history.active) ?? null;
  const draftThread = history?.active ?? 'new';

  useEffect(() => {
    document.title = 'Chat · Tessalin';
    Promise.all([api.get<HistoryState>('/api/chat/threads'), api.get<{ providers: Provider[] }>('/api/chat/status')])
      .then(([stored, status]) => {
        state.current = stored;
        setHistory(stored);
        setProviders(status.providers);
        setDraft(readDraft(stored.active ?? 'new'));
      })
      .catch((e) => {
        if (e instanceof ApiError && (e.status === 503 || e.status === 404)) setMissing('Chat is not available in this server yet.');
        else setLoadError(e);
      });
    const id = route.value.query.get('selected');
    if (id) api.get<RecordData>(recordPath(id)).then((r) => setSelected({ id: r.id, title: r.title })).catch(() => undefined);
  }, []);

  useEffect(() => {
    log.current?.scrollTo({ top: log.current.scrollHeight });
  }, [active?.messages.length, history?.active]);

  // Saves the whole state; changes made while a save runs are saved right after it. A conflict
  // stops saving until the owner reloads.
  const save = (): Promise<void> => {
    if (saving.current) {
      again.current = true;
      return saving.current;
    }
    const run = async () => {
      do {
        again.current = false;
        const current = state.current;
        if (!current) return;
        try {
          const answer = await api.post<{ revision: number }>('/api/chat/threads', current);
          state.current = { ...state.current!, revision: answer.revision };
          setHistory(state.current);
          setSaveError(null);
        } catch (e) {
          if (e instanceof ApiError && e.status === 409) setConflict(true);
          else setSaveError(e);
          again.current = false;
        }
      } while (again.current);
    };
    saving.current = run().finally(() => {
      saving.current = null;
    });
    return saving.current;
  };

  const change = (next: HistoryState, persist = true) => {
    state.current = next;
    setHistory(next);
    if (persist && !conflict) void save();
  };

  const switchTo = (id: string | null) => {
    if (!state.current) return;
    if (!sending) keepDraft(draftThread, draft);
    const tabs = id && !state.current.tabs.includes(id) ? [...state.current.tabs, id] : state.current.tabs;
    change({ ...state.current, tabs, active: id });
    setDraft(readDraft(id ?? 'new'));
    setTurnError(null);
    window.setTimeout(() => input.current?.focus(), 0);
  };

  const closeTab = (id: string) => {
    if (!state.current) return;
    const tabs = state.current.tabs.filter((t) => t !== id);
    const activeNow = state.current.active === id ? tabs[tabs.length - 1] ?? null : state.current.active;
    if (state.current.active === id) setDraft(readDraft(activeNow ?? 'new'));
    change({ ...state.current, tabs, active: activeNow });
  };

  const remove = (id: string) => {
    if (!state.current) return;
    const threads = state.current.threads.filter((t) => t.id !== id);
    const tabs = state.current.tabs.filter((t) => t !== id);
    change({ ...state.current, threads, tabs, active: state.current.active === id ? tabs[tabs.length - 1] ?? null : state.current.active });
    keepDraft(id, '');
  };

  const reload = async () => {
    try {
      const stored = await api.get<HistoryState>('/api/chat/threads');
      const merged = mergeStates(stored, state.current ?? stored);
      state.current = merged;
      setHistory(merged);
      setConflict(false);
      await save();
      say('Reloaded. Conversations from both windows are kept, and so is your unsent message.');
    } catch (e) {
      setSaveError(e);
    }
  };

  const decided = (threadId: string, messageIndex: number, actionId: string, decision: Decision) => {
    if (!state.current) return;
    const threads = state.current.threads.map((t) => {
      if (t.id !== threadId) return t;
      const messages = t.messages.map((m, i) => (i === messageIndex ? { ...m, decisions: { ...(m.decisions ?? {}), [actionId]: decision } } : m));
      return { ...t, messages };
    });
    change({ ...state.current, threads });
    if (decision.status === 'completed') say(`${decision.tool ?? 'The action'} done.`);
    else if (decision.status !== 'rejected') say(`${decision.tool ?? 'The action'} was not run: ${decision.error}`, 'error');
  };

  const send = async (event?: Event) => {
    event?.preventDefault();
    const text = draft.trim();
    if (!text || !state.current || sending || conflict) return;
    if (scope === 'selected' && !selected) {
      setTurnError(new Error('Choose the record to talk about, or change the context.'));
      return;
    }
    setTurnError(null);
    const original = state.current;
    const composedIn = draftThread;
    let base = original;
    let thread = base.threads.find((t) => t.id === base.active);
    const created = !thread;
    if (!thread) {
      thread = { id: newId(), title: titleFrom(text), messages: [], created_at: new Date().toISOString() };
      base = { ...base, threads: [...base.threads, thread], tabs: [...base.tabs, thread.id], active: thread.id };
    }
    const threadId = thread.id;
    const before = thread.messages;
    const question: Message = { role: 'user', content: text, at: new Date().toISOString() };
    const asked = [...before, question];
    const withMessages = (s: HistoryState, messages: Message[]) => ({ ...s, threads: s.threads.map((t) => (t.id === threadId ? { ...t, messages } : t)) });
    state.current = withMessages(base, asked);
    setHistory(state.current);
    // Until the answer is stored, the question stays kept as the draft it was.
    setDraft('');
    setSending(true);
    try {
      const body: Record<string, unknown> = { provider: providers?.[0]?.id ?? 'deepseek', messages: forProvider(asked), scope };
      if (scope === 'selected' && selected) body.selected = selected.id;
      const answer = await api.post<Answer>('/api/chat/complete', body);
      const reply: Message = {
        role: 'assistant', content: answer.content, at: new Date().toISOString(), sources: answer.sources, activity: answer.activity,
        actions: answer.actions, ui_actions: answer.ui_actions, provider: answer.provider, model: answer.model,
      };
      const now = state.current!;
      const current = now.threads.find((t) => t.id === threadId);
      keepDraft(composedIn, '');
      change(withMessages(now, [...(current?.messages ?? asked), reply]));
    } catch (e) {
      // The question goes back into the box, unsent; the conversation is as it was.
      let now = state.current!;
      now = created
        ? { ...now, threads: now.threads.filter((t) => t.id !== threadId), tabs: now.tabs.filter((t) => t !== threadId), active: original.active }
        : withMessages(now, before);
      state.current = now;
      setHistory(now);
      setDraft(text);
      setTurnError(e);
    } finally {
      setSending(false);
      window.setTimeout(() => input.current?.focus(), 0);
    }
  };

  if (missing) return <section class="view"><h1>Chat</h1><p class="notice" role="status">{missing}</p></section>;
  if (loadError) return <section class="view"><h1>Chat</h1><ErrorNote error={loadError} /></section>;
  if (!history) return <section class="view"><h1>Chat</h1><Loading /></section>;

  const openTabs = history.tabs.map((id) => history.threads.find((t) => t.id === id)).filter((t): t is Thread => !!t);
  const closed = history.threads.filter((t) => !history.tabs.includes(t.id));
  return (
    <section class="view chat-view" aria-labelledby="chat-title">
      <div class="view-head">
        <h1 id="chat-title">Chat</h1>
        <ProviderPanel providers={providers} missing="" onChange={setProviders} />
      </div>
      {conflict ? (
        <div class="conflict" role="alert">
          <h2>Conversation history changed in another window.</h2>
          <p>Nothing is lost: your conversations here and your unsent message stay. Reload to bring in the other window's changes; both windows' conversations are kept.</p>
          <button type="button" class="primary" onClick={() => void reload()}>Reload conversations</button>
        </div>
      ) : null}
      <ErrorNote error={saveError} />
      <div class="chat-tabs-row">
        <ul class="chat-tabs" aria-label="Open conversations">
          {openTabs.map((thread) => (
            <li key={thread.id} class={thread.id === history.active ? 'current' : ''}>
              <button type="button" class="tab" aria-current={thread.id === history.active ? 'page' : undefined} onClick={() => switchTo(thread.id)}>
                <span dir="auto">{thread.title}</span>
              </button>
              <button type="button" class="close" aria-label={`Close the tab ${thread.title}`} onClick={() => closeTab(thread.id)}>×</button>
            </li>
          ))}
        </ul>
        <button type="button" class="small" onClick={() => switchTo(null)} aria-pressed={history.active === null}>New conversation</button>
        {closed.length ? (
          <details class="older">
            <summary>Earlier conversations ({closed.length})</summary>
            <ul class="plain">
              {closed.map((thread) => (
                <li key={thread.id}>
                  <button type="button" class="quiet small" onClick={() => switchTo(thread.id)}><span dir="auto">{thread.title}</span></button>
                  <button type="button" class="quiet small" aria-label={`Delete the conversation ${thread.title}`} onClick={() => remove(thread.id)}>Delete</button>
                </li>
              ))}
            </ul>
          </details>
        ) : null}
      </div>
      <div class="chat-log" ref={log} role="log" aria-label="Conversation" tabIndex={0} aria-busy={sending}>
        {!active || active.messages.length === 0 ? (
          <p class="empty">Ask about your vault. The agent searches and reads records on its own; every change it suggests waits here for your approval.</p>
        ) : active.messages.map((message, index) => (
          <div key={index} class={`chat-message ${message.role}`}>
            <span class="visually-hidden">{message.role === 'user' ? 'You:' : 'Agent:'}</span>
            {message.role === 'user'
              ? <p class="user-text" dir="auto">{message.content}</p>
              : <AssistantMessage message={message} onDecided={(actionId, decision) => decided(active.id, index, actionId, decision)} />}
          </div>
        ))}
        {sending ? <p class="chat-message assistant thinking" role="status">The agent is working…</p> : null}
      </div>
      <ErrorNote error={turnError} />
      <form class="composer" onSubmit={(event) => void send(event)}>
        <fieldset class="scope">
          <legend>Context</legend>
          <label class="choice"><input type="radio" name="scope" checked={scope === 'none'} onChange={() => setScope('none')} /> None</label>
          <label class="choice"><input type="radio" name="scope" checked={scope === 'selected'} onChange={() => setScope('selected')} /> One record</label>
          <label class="choice"><input type="radio" name="scope" checked={scope === 'search'} onChange={() => setScope('search')} /> Records found for my message</label>
          {scope === 'selected' ? (
            selected ? (
              <span class="selected-record"><a href={href(`record/${selected.id}`)} dir="auto">{selected.title}</a>
                <button type="button" class="small quiet" onClick={() => setSelected(null)}>Change</button></span>
            ) : <PickRecord id="chat-pick" label="Record to talk about" onPick={(r) => setSelected({ id: r.id, title: r.title })} />
          ) : null}
        </fieldset>
        <label for="chat-input" class="visually-hidden">Message</label>
        <textarea id="chat-input" ref={input} dir="auto" rows={3} maxLength={MAX_MESSAGE} value={draft} placeholder="Message (Enter sends, Shift+Enter for a new line)"
          onInput={(event) => {
            const text = (event.target as HTMLTextAreaElement).value;
            setDraft(text);
            keepDraft(draftThread, text);
          }}
          onKeyDown={(event) => {
            if (event.key === 'Enter' && !event.shiftKey && !event.isComposing) void send(event);
          }} />
        <div class="actions">
          <button type="submit" class="primary" disabled={sending || conflict || !draft.trim()}>{sending ? 'Sending…' : 'Send'}</button>
          {conflict ? <span class="muted small">Reload the conversations first.</span> : null}
        </div>
      </form>
    </section>
  );
}
