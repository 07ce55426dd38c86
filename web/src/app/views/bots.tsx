// Bot runtimes: the bots the vault's operator configured, their capabilities, the owner's tasks
// (given, followed until they end, stopped), their routines and their screen service. Everything
// a runtime answers is outside data: it is shown as text or as a plain key/value view, never as
// markup, and its size on the page is bounded.
import type { ComponentChildren } from 'preact';
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { api, ApiError } from '../api';
import { ErrorNote, Loading } from '../components';
import { href } from '../router';

interface Bot {
  id: string;
  name: string;
}

interface Task {
  id: string;
  bot: string;
  status: string;
  created: number;
  updated: number;
  prompt: string;
  result?: unknown;
}

const TERMINAL = new Set(['completed', 'failed', 'cancelled', 'interrupted']);
const FOLLOW_EVERY_MS = 1500;
const MAX_INPUT = 16000;

const botPath = (bot: string, rest: string) => `/api/bots/${encodeURIComponent(bot)}/${rest}`;
const taskPath = (task: string, rest = '') => `/api/bots/tasks/${encodeURIComponent(task)}${rest}`;

function when(seconds: number): string {
  if (typeof seconds !== 'number' || !Number.isFinite(seconds)) return '';
  return new Date(seconds * 1000).toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'medium' });
}

// ---- A runtime's answer, shown as plain data ----

const MAX_DEPTH = 6;
const MAX_ENTRIES = 100;
const MAX_TEXT = 4000;

function clip(text: string): string {
  return text.length > MAX_TEXT ? `${text.slice(0, MAX_TEXT)}… (${(text.length - MAX_TEXT).toLocaleString()} more characters)` : text;
}

// Objects as term/value lists, arrays as numbered lists, everything else as text. Deeper or
// longer parts are cut with a note; nothing is ever interpreted as markup.
export function PlainValue({ value, depth = 0 }: { value: unknown; depth?: number }): preact.JSX.Element {
  if (value === null || value === undefined) return <span class="muted">none</span>;
  if (typeof value === 'string') return <span class="plain-text" dir="auto">{clip(value)}</span>;
  if (typeof value !== 'object') return <span dir="ltr">{String(value)}</span>;
  if (depth >= MAX_DEPTH) return <span class="muted">(nested too deeply to show)</span>;
  if (Array.isArray(value)) {
    if (value.length === 0) return <span class="muted">empty list</span>;
    return (
      <ol class="plain-list">
        {value.slice(0, MAX_ENTRIES).map((item, index) => <li key={index}><PlainValue value={item} depth={depth + 1} /></li>)}
        {value.length > MAX_ENTRIES ? <li class="muted">… {(value.length - MAX_ENTRIES).toLocaleString()} more</li> : null}
      </ol>
    );
  }
  const entries = Object.entries(value as Record<string, unknown>);
  if (entries.length === 0) return <span class="muted">empty</span>;
  return (
    <dl class="plain-map">
      {entries.slice(0, MAX_ENTRIES).map(([key, item]) => (
        <div key={key}>
          <dt dir="auto">{clip(key)}</dt>
          <dd><PlainValue value={item} depth={depth + 1} /></dd>
        </div>
      ))}
      {entries.length > MAX_ENTRIES ? <div><dt class="muted">…</dt><dd class="muted">{(entries.length - MAX_ENTRIES).toLocaleString()} more</dd></div> : null}
    </dl>
  );
}

function Section(props: { id: string; title: string; children: ComponentChildren }) {
  return (
    <section class="panel" aria-labelledby={props.id}>
      <h2 id={props.id}>{props.title}</h2>
      {props.children}
    </section>
  );
}

// ---- No bots yet: what the operator writes ----

const EXAMPLE = `[
  {
    "id": "helper",
    "name": "Research helper",
    "url": "https://runtime.example.org",
    "key_file": "/etc/tessalin/helper.key",
    "routines_enabled": true
  }
]`;

function OperatorGuide({ problem }: { problem?: unknown }) {
  return (
    <section class="panel" aria-labelledby="operator-title">
      <h2 id="operator-title">{problem ? 'The bot configuration cannot be used' : 'No bot runtimes are configured'}</h2>
      <ErrorNote error={problem} />
      <p>Bots are agent runtimes that the operator of this vault sets up. The operator writes the file <code dir="ltr">.bot-runtimes.json</code> in the vault folder; the interface can use the bots it names and nothing else.</p>
      <ul>
        <li>The file must be a regular file that only its owner can read and write: <code dir="ltr">chmod 600 .bot-runtimes.json</code>. A link in its place is refused.</li>
        <li>It holds a list of at most 20 bots. Each has an <code>id</code> (letters, digits, <code>_</code> and <code>-</code>, at most 80), a <code>name</code> (1 to 100 characters), a <code>url</code> (<code dir="ltr">https://</code>, or <code dir="ltr">http://</code> only to 127.0.0.1, localhost or ::1, without a path) and a <code>key_file</code>.</li>
        <li>The key file holds the runtime's key on one line and must be private too (<code dir="ltr">chmod 600</code>). The key goes only to that runtime and never to this page.</li>
        <li>Optional: <code>routines_enabled</code> for scheduled routines, <code>screen_enabled</code> for the screen service of a runtime at <code dir="ltr">http://127.0.0.1:8642</code>, <code>model_broker_enabled</code> for the central server's model broker.</li>
      </ul>
      <pre dir="ltr" class="example">{EXAMPLE}</pre>
    </section>
  );
}

// ---- Tasks ----

function TaskForm({ bot, onSubmitted }: { bot: string; onSubmitted: (task: Task) => void }) {
  const [input, setInput] = useState('');
  // The id is made here and kept until the runtime took the task: sending the same task again
  // after a failure is then the same request, never a second run.
  const id = useRef(crypto.randomUUID());
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const length = input.trim().length;
  const submit = async (event: Event) => {
    event.preventDefault();
    setBusy(true);
    setError(null);
    try {
      const task = await api.post<Task>(botPath(bot, 'tasks'), { id: id.current, input });
      id.current = crypto.randomUUID();
      setInput('');
      onSubmitted(task);
    } catch (e) {
      setError(e instanceof ApiError && e.status === 503 ? new Error(`${e.message}. Sending it again asks the runtime for the same task, not a new one.`) : e);
    } finally {
      setBusy(false);
    }
  };
  return (
    <form class="stack" onSubmit={submit} aria-label="New task">
      <label>Task for the bot
        <textarea dir="auto" rows={4} value={input} maxLength={MAX_INPUT + 200} onInput={(e) => {
          setInput((e.target as HTMLTextAreaElement).value);
          id.current = crypto.randomUUID();
        }} />
      </label>
      <p class="muted small">{length.toLocaleString()} of {MAX_INPUT.toLocaleString()} characters</p>
      <div class="actions"><button type="submit" class="primary" disabled={busy || length < 1 || length > MAX_INPUT}>{busy ? 'Sending…' : 'Give task'}</button></div>
      <ErrorNote error={error} />
    </form>
  );
}

// One task, followed while it runs: its status is asked for again until it ends.
function TaskDetail({ id, onChange }: { id: string; onChange: () => void }) {
  const [task, setTask] = useState<Task | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [stopping, setStopping] = useState(false);
  useEffect(() => {
    let live = true;
    let timer: number | undefined;
    const read = async () => {
      try {
        const value = await api.get<Task>(taskPath(id));
        if (!live) return;
        setTask(value);
        setError(null);
        if (!TERMINAL.has(value.status) && value.status !== 'unknown') timer = window.setTimeout(read, FOLLOW_EVERY_MS);
        else onChange();
      } catch (e) {
        if (!live) return;
        setError(e);
        // A runtime that is down for a moment: keep following, more slowly.
        if (e instanceof ApiError && e.status === 503) timer = window.setTimeout(read, FOLLOW_EVERY_MS * 4);
      }
    };
    read();
    return () => {
      live = false;
      window.clearTimeout(timer);
    };
  }, [id]);
  const stop = async () => {
    setStopping(true);
    try {
      setTask(await api.post<Task>(taskPath(id, '/stop'), {}));
      setError(null);
      onChange();
    } catch (e) {
      setError(e);
    } finally {
      setStopping(false);
    }
  };
  if (!task) return error ? <ErrorNote error={error} /> : <Loading label="Reading the task…" />;
  const running = !TERMINAL.has(task.status) && task.status !== 'unknown';
  return (
    <div class="result-box task-detail" aria-live="polite">
      <p><strong>Status:</strong> <span class="task-status" data-status={task.status} dir="auto">{task.status}</span>
        {running ? <span class="muted"> (following the runtime)</span> : null}</p>
      <p class="muted small">Given {when(task.created)} · last news {when(task.updated)}</p>
      <p class="task-prompt" dir="auto">{clip(task.prompt)}</p>
      {task.status === 'unknown' ? <p class="muted">The runtime's answer to this task did not arrive. Giving the same task again (same text) asks the runtime for it without running it twice.</p> : null}
      {running ? <div class="actions"><button type="button" class="danger" disabled={stopping} onClick={stop}>{stopping ? 'Stopping…' : 'Stop'}</button></div> : null}
      <ErrorNote error={error} />
      {task.result !== null && task.result !== undefined ? (
        <details open={!running}>
          <summary>Runtime's report</summary>
          <PlainValue value={task.result} />
        </details>
      ) : null}
    </div>
  );
}

function Tasks({ bot }: { bot: string }) {
  const [tasks, setTasks] = useState<Task[] | null>(null);
  const [chosen, setChosen] = useState<string>('');
  const [error, setError] = useState<unknown>(null);
  const load = useCallback(async () => {
    try {
      setTasks((await api.get<{ tasks: Task[] }>(botPath(bot, 'tasks'))).tasks);
      setError(null);
    } catch (e) {
      setError(e);
    }
  }, [bot]);
  useEffect(() => {
    setTasks(null);
    setChosen('');
    load();
  }, [bot]);
  return (
    <Section id="tasks-title" title="Tasks">
      <TaskForm bot={bot} onSubmitted={(task) => {
        setChosen(task.id);
        load();
      }} />
      {chosen ? <TaskDetail key={chosen} id={chosen} onChange={load} /> : null}
      <ErrorNote error={error} />
      {tasks === null ? <Loading /> : tasks.length === 0 ? <p class="muted">No tasks given to this bot yet.</p> : (
        <table class="task-list">
          <thead><tr><th scope="col">Task</th><th scope="col">Status</th><th scope="col">Given</th><th scope="col"><span class="visually-hidden">Open</span></th></tr></thead>
          <tbody>
            {tasks.map((task) => (
              <tr key={task.id} aria-current={task.id === chosen ? 'true' : undefined}>
                <td dir="auto" class="task-prompt">{task.prompt.length > 120 ? `${task.prompt.slice(0, 120)}…` : task.prompt}</td>
                <td dir="auto">{task.status}</td>
                <td>{when(task.created)}</td>
                <td><button type="button" onClick={() => setChosen(task.id)}>Follow</button></td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </Section>
  );
}

// ---- Routines ----

interface Routine {
  id: string;
  [key: string]: unknown;
}

// The routines of a listing, when the runtime gives them as a list of objects with ids.
function routinesOf(answer: unknown): Routine[] | null {
  if (!answer || typeof answer !== 'object') return null;
  for (const key of ['jobs', 'routines']) {
    const list = (answer as Record<string, unknown>)[key];
    if (Array.isArray(list) && list.every((item) => item && typeof item === 'object' && typeof (item as Routine).id === 'string')) return list as Routine[];
  }
  return null;
}

function text(value: unknown): string {
  if (value === undefined || value === null) return '';
  return typeof value === 'string' ? value : JSON.stringify(value);
}

function Routines({ bot }: { bot: string }) {
  const [answer, setAnswer] = useState<unknown>(undefined);
  const [error, setError] = useState<unknown>(null);
  const [last, setLast] = useState<unknown>(undefined);
  const [busy, setBusy] = useState('');
  const [fields, setFields] = useState({ name: '', prompt: '', schedule: '' });
  const load = useCallback(async () => {
    try {
      setAnswer(await api.get<unknown>(botPath(bot, 'routines')));
      setError(null);
    } catch (e) {
      setAnswer(null);
      setError(e);
    }
  }, [bot]);
  useEffect(() => {
    setAnswer(undefined);
    setLast(undefined);
    load();
  }, [bot]);
  const act = async (label: string, change: () => Promise<unknown>) => {
    setBusy(label);
    setError(null);
    try {
      setLast(await change());
      await load();
    } catch (e) {
      setError(e);
    } finally {
      setBusy('');
    }
  };
  const create = (event: Event) => {
    event.preventDefault();
    act('create', async () => {
      const made = await api.post<unknown>(botPath(bot, 'routines'), fields);
      setFields({ name: '', prompt: '', schedule: '' });
      return made;
    });
  };
  const routines = routinesOf(answer);
  const disabledHere = error instanceof ApiError && error.message === 'Routines have not been enabled for this bot';
  return (
    <Section id="routines-title" title="Routines">
      {answer === undefined ? <Loading /> : null}
      {disabledHere ? <p class="muted">The operator has not enabled routines for this bot (<code>routines_enabled</code> in the operator file).</p> : <ErrorNote error={error} />}
      {routines ? (routines.length === 0 ? <p class="muted">No routines yet.</p> : (
        <ul class="routine-list">
          {routines.map((routine) => (
            <li key={routine.id} class="routine">
              <p><strong dir="auto">{clip(text(routine.name) || routine.id)}</strong> <span class="muted" dir="ltr">{clip(text(routine.schedule))}</span>
                {routine.enabled === false ? <span class="badge">paused</span> : null}</p>
              {routine.prompt !== undefined ? <p class="muted small" dir="auto">{clip(text(routine.prompt))}</p> : null}
              <div class="actions">
                {(['pause', 'resume', 'run', 'delete'] as const).map((action) => (
                  <button type="button" key={action} class={action === 'delete' ? 'danger' : ''} disabled={busy !== ''}
                    aria-label={`${action[0].toUpperCase()}${action.slice(1)} ${text(routine.name) || routine.id}`}
                    onClick={() => act(action, () => api.post<unknown>(botPath(bot, `routines/${encodeURIComponent(routine.id)}/${action}`), {}))}>
                    {action[0].toUpperCase() + action.slice(1)}
                  </button>
                ))}
              </div>
            </li>
          ))}
        </ul>
      )) : answer ? <PlainValue value={answer} /> : null}
      {!disabledHere ? (
        <form class="stack" onSubmit={create} aria-label="New routine">
          <h3>New routine</h3>
          <label>Name<input dir="auto" value={fields.name} onInput={(e) => setFields({ ...fields, name: (e.target as HTMLInputElement).value })} /></label>
          <label>Task<textarea dir="auto" rows={2} value={fields.prompt} onInput={(e) => setFields({ ...fields, prompt: (e.target as HTMLTextAreaElement).value })} /></label>
          <label>Schedule (as the runtime reads it)<input dir="ltr" value={fields.schedule} placeholder="0 9 * * 1-5" onInput={(e) => setFields({ ...fields, schedule: (e.target as HTMLInputElement).value })} /></label>
          <div class="actions"><button type="submit" class="primary" disabled={busy !== '' || !fields.name || !fields.prompt || !fields.schedule}>Create routine</button></div>
        </form>
      ) : null}
      {last !== undefined ? <details><summary>Runtime's last answer</summary><PlainValue value={last} /></details> : null}
    </Section>
  );
}

// ---- Screen ----

function withoutTicket(value: unknown): unknown {
  if (!value || typeof value !== 'object' || Array.isArray(value)) return value;
  const copy: Record<string, unknown> = { ...(value as Record<string, unknown>) };
  if ('ticket' in copy) copy.ticket = '(viewer ticket received)';
  return copy;
}

// The viewer lives in its own file, /bot-viewer.js, loaded once when a live view first opens.
interface ViewerHandle {
  stop(): void;
}
type ViewerOpen = (place: HTMLElement, options: {
  bot: string;
  ticket: string;
  onEnd?: (reason: 'refused' | 'closed' | 'stopped', openedMs: number, code: number) => void;
}) => ViewerHandle;
let viewerLoading: Promise<ViewerOpen> | null = null;
function loadViewer(): Promise<ViewerOpen> {
  viewerLoading ??= new Promise<ViewerOpen>((resolve, reject) => {
    const script = document.createElement('script');
    script.src = '/bot-viewer.js';
    script.onload = () => {
      const viewer = (window as unknown as { tessalinBotViewer?: { open: ViewerOpen } }).tessalinBotViewer;
      if (viewer) resolve(viewer.open);
      else reject(new Error('The screen viewer did not load.'));
    };
    script.onerror = () => {
      viewerLoading = null;
      reject(new Error('The screen viewer could not be loaded.'));
    };
    document.head.append(script);
  });
  return viewerLoading;
}

const LIFETIME_MS = 30 * 60 * 1000;

function endedText(reason: 'refused' | 'closed' | 'stopped', openedMs: number): string {
  if (reason === 'stopped') return 'You closed the live view.';
  if (reason === 'refused')
    return 'The live view could not be opened: the screen service may be down, the viewer ticket may have expired, or eight viewers are open already. Try again.';
  if (openedMs >= LIFETIME_MS - 5000) return 'The live view ended after 30 minutes, its longest run. Open it again to keep watching.';
  return 'The live view ended. A live view ends when you sign out, when the runtime closes its screen, or after 30 minutes.';
}

// The live screen: a ticket from the screen service (its "observe" or "take" answer) opens the
// stream; the viewer draws its pictures and says when and why it ended.
function LiveView({ bot, ticket, onEnded }: { bot: string; ticket: string; onEnded: (text: string) => void }) {
  const place = useRef<HTMLDivElement>(null);
  const [failure, setFailure] = useState<unknown>(null);
  useEffect(() => {
    let viewer: ViewerHandle | null = null;
    let gone = false;
    loadViewer().then((openViewer) => {
      if (gone || !place.current) return;
      viewer = openViewer(place.current, {
        bot,
        ticket,
        onEnd: (reason, openedMs) => {
          if (reason !== 'stopped') onEnded(endedText(reason, openedMs));
          // A stream that ended because the session did comes back to sign-in through this call.
          if (reason === 'closed') api.get('/api/bots').catch(() => {});
        },
      });
    }, setFailure);
    return () => {
      gone = true;
      viewer?.stop();
    };
  }, [bot, ticket]);
  return (
    <div class="bot-screen">
      <ErrorNote error={failure} />
      <div ref={place} class="bot-screen-place" data-testid="bot-screen" />
    </div>
  );
}

function ticketOf(value: unknown): string | null {
  if (!value || typeof value !== 'object' || Array.isArray(value)) return null;
  const ticket = (value as Record<string, unknown>).ticket;
  return typeof ticket === 'string' && /^[A-Za-z0-9_-]{43}$/.test(ticket) ? ticket : null;
}

function Screen({ bot }: { bot: string }) {
  const [ticket, setTicket] = useState<string | null>(null);
  const [ended, setEnded] = useState<string | null>(null);
  const [viewing, setViewing] = useState(0);
  const [status, setStatus] = useState<unknown>(undefined);
  const [answer, setAnswer] = useState<unknown>(undefined);
  const [error, setError] = useState<unknown>(null);
  const [busy, setBusy] = useState(false);
  const read = useCallback(async () => {
    try {
      setStatus(await api.get<unknown>(botPath(bot, 'screen/status')));
      setError(null);
    } catch (e) {
      setStatus(null);
      setError(e);
    }
  }, [bot]);
  useEffect(() => {
    setStatus(undefined);
    setAnswer(undefined);
    setTicket(null);
    setEnded(null);
    read();
  }, [bot]);
  const act = async (action: string) => {
    setBusy(true);
    setError(null);
    try {
      const answered = await api.post<unknown>(botPath(bot, `screen/${action}`), {});
      setAnswer(withoutTicket(answered));
      // Watching and taking over open the live view with the ticket the service gave.
      const given = ticketOf(answered);
      if ((action === 'observe' || action === 'take') && given) {
        setEnded(null);
        setTicket(given);
        setViewing((n) => n + 1);
      }
      await read();
    } catch (e) {
      setError(e);
    } finally {
      setBusy(false);
    }
  };
  const absent = error instanceof ApiError && error.message === 'Screen is not configured for this bot';
  return (
    <Section id="screen-title" title="Screen">
      {absent ? <p class="muted">This bot has no screen service (the operator enables it with <code>screen_enabled</code> for a runtime at <code dir="ltr">http://127.0.0.1:8642</code>).</p> : (
        <>
          {status === undefined ? <Loading /> : status ? <PlainValue value={status} /> : null}
          <ErrorNote error={error} />
          <div class="actions">
            <button type="button" disabled={busy} onClick={read}>Refresh status</button>
            {([['start', 'Start'], ['observe', 'Watch live'], ['take', 'Take over'], ['release', 'Release']] as const).map(([action, label]) => (
              <button type="button" key={action} disabled={busy} onClick={() => act(action)}>{label}</button>
            ))}
            {ticket ? <button type="button" onClick={() => { setTicket(null); setEnded('You closed the live view.'); }}>Close live view</button> : null}
          </div>
          {ticket ? <LiveView key={viewing} bot={bot} ticket={ticket} onEnded={(text) => { setTicket(null); setEnded(text); }} /> : null}
          {ended ? <p class="notice" role="status" data-testid="bot-screen-ended">{ended}</p> : null}
          {!ticket && !ended ? <p class="muted small">“Watch live” shows the screen here; “Take over” asks the runtime for control and shows it too, “Release” gives control back.</p> : null}
          {answer !== undefined ? <details open><summary>Screen service's answer</summary><PlainValue value={answer} /></details> : null}
        </>
      )}
    </Section>
  );
}

// ---- The bot and the view ----

function Capabilities({ bot }: { bot: string }) {
  const [value, setValue] = useState<unknown>(undefined);
  const [error, setError] = useState<unknown>(null);
  useEffect(() => {
    let live = true;
    setValue(undefined);
    setError(null);
    api.get<unknown>(botPath(bot, 'capabilities')).then((v) => live && setValue(v), (e) => live && setError(e));
    return () => {
      live = false;
    };
  }, [bot]);
  return (
    <Section id="capabilities-title" title="Capabilities">
      {value === undefined && !error ? <Loading /> : null}
      <ErrorNote error={error} />
      {value !== undefined ? <PlainValue value={value} /> : null}
    </Section>
  );
}

export function BotsView({ id }: { id: string }) {
  const [bots, setBots] = useState<Bot[] | null>(null);
  const [error, setError] = useState<unknown>(null);
  useEffect(() => {
    document.title = 'Bots · Tessalin';
    api.get<{ bots: Bot[] }>('/api/bots').then((value) => setBots(value.bots), (e) => setError(e));
  }, []);
  const chosen = bots?.find((bot) => bot.id === id) ?? (id ? null : bots?.[0] ?? null);
  return (
    <section class="view" aria-labelledby="bots-title">
      <h1 id="bots-title">Bots</h1>
      {bots === null && !error ? <Loading /> : null}
      {error ? <OperatorGuide problem={error} /> : null}
      {bots && bots.length === 0 ? <OperatorGuide /> : null}
      {bots && bots.length > 0 ? (
        <>
          <nav aria-label="Bots" class="bot-picker">
            <ul>
              {bots.map((bot) => (
                <li key={bot.id}><a href={href(`bots/${bot.id}`)} aria-current={chosen?.id === bot.id ? 'page' : undefined} dir="auto">{bot.name}</a></li>
              ))}
            </ul>
          </nav>
          {chosen ? (
            <div key={chosen.id} class="bot">
              <h2 class="bot-name" dir="auto">{chosen.name} <span class="muted small" dir="ltr">{chosen.id}</span></h2>
              <Capabilities bot={chosen.id} />
              <Tasks bot={chosen.id} />
              <Routines bot={chosen.id} />
              <Screen bot={chosen.id} />
            </div>
          ) : <p class="error" role="alert">No bot of that name is configured.</p>}
        </>
      ) : null}
    </section>
  );
}
