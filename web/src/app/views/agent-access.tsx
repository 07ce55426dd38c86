// Agent access: a time-limited grant that lets local agents use chosen credential items through
// the broker without ever seeing them, the fixed commands agents proposed (each shown exactly as it
// would run, with the files it is pinned to) for the owner to approve or withdraw, and the record
// of recent runs. Everything here needs the vault's browser session.
import { useEffect, useState } from 'preact/hooks';
import { Confirm, ErrorNote, Loading } from '../components';
import { listOf } from '../files';
import { type AgentAccess, refreshStatus, secureCall, status } from '../secure-session';
import { say } from '../state';
import type { ItemSummary } from './secure';

interface ActionProfile {
  id: string;
  title: string;
  executable: string;
  argv: string[];
  cwd: string;
  env: Record<string, string>;
  pins: { path: string; sha256: string }[];
  approved: boolean;
}

interface Run {
  run_id: string;
  action_id: string;
  status: string;
  exit_code: number | null;
  output_returned: boolean;
}

interface AgentState {
  actions: ActionProfile[];
  agent_access: AgentAccess;
  audit: Run[];
}

function clock(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

// The grant's time left, counted down in the page from the server's figure.
function Countdown({ seconds, since }: { seconds: number; since: number }) {
  const [now, setNow] = useState(performance.now());
  useEffect(() => {
    const timer = window.setInterval(() => setNow(performance.now()), 1000);
    return () => window.clearInterval(timer);
  }, []);
  const left = seconds - (now - since) / 1000;
  return <span class="countdown" data-seconds={Math.max(0, Math.floor(left))}>{clock(left)}</span>;
}

function GrantForm(props: { items: ItemSummary[]; actions: ActionProfile[]; current?: AgentAccess; onGranted: (access: AgentAccess) => void; onCancel?: () => void }) {
  const { current } = props;
  const [itemIds, setItemIds] = useState<string[]>(current?.item_ids ?? []);
  const [actionIds, setActionIds] = useState<string[]>(current?.action_ids ?? []);
  const [manage, setManage] = useState(current?.manage ?? false);
  const [generate, setGenerate] = useState(current?.generate ?? false);
  const [minutes, setMinutes] = useState(current ? Math.min(60, Math.max(1, Math.ceil(current.remaining_seconds / 60))) : 15);
  const [paths, setPaths] = useState((current?.import_paths ?? []).join('\n'));
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const approved = props.actions.filter((action) => action.approved);
  const toggle = (list: string[], id: string, on: boolean) => (on ? [...list, id] : list.filter((x) => x !== id));
  // An action can only run with every item it binds, so choosing it chooses them too.
  const chooseAction = (action: ActionProfile, on: boolean) => {
    setActionIds(toggle(actionIds, action.id, on));
    if (on) setItemIds(Array.from(new Set([...itemIds, ...Object.values(action.env)])));
  };
  const submit = async (event: Event) => {
    event.preventDefault();
    setBusy(true);
    setError(null);
    try {
      const access = await secureCall<AgentAccess>('agent-enable', {
        item_ids: itemIds, action_ids: actionIds, manage, generate, minutes, import_paths: listOf(paths),
      });
      say(`Agent access granted for ${minutes} ${minutes === 1 ? 'minute' : 'minutes'}.`);
      props.onGranted(access);
    } catch (e) {
      setError(e);
    } finally {
      setBusy(false);
    }
  };
  const live = props.items.filter((item) => !item.archived);
  return (
    <form class="panel stack grant" onSubmit={submit} aria-labelledby="grant-title">
      <h2 id="grant-title">{current ? 'Change agent access' : 'Grant agent access'}</h2>
      {current ? <p class="notice">The new grant replaces the active one; commands running under it are stopped.</p> : null}
      <p class="muted small">Local agents of this computer's user may then list the chosen items' names, use them through approved commands and, with the scopes below, manage them. They never receive a secret value.</p>
      <fieldset>
        <legend>Items agents may use</legend>
        {live.length ? live.map((item) => (
          <label key={item.id} class="choice">
            <input type="checkbox" checked={itemIds.includes(item.id)} onChange={(e) => setItemIds(toggle(itemIds, item.id, (e.target as HTMLInputElement).checked))} />
            <span dir="auto">{item.title}</span> <span class="chip">{item.kind}</span>
          </label>
        )) : <p class="muted">The vault has no items yet.</p>}
      </fieldset>
      <fieldset>
        <legend>Approved commands agents may run</legend>
        {approved.length ? approved.map((action) => (
          <label key={action.id} class="choice">
            <input type="checkbox" checked={actionIds.includes(action.id)} onChange={(e) => chooseAction(action, (e.target as HTMLInputElement).checked)} />
            <span dir="auto">{action.title}</span>
          </label>
        )) : <p class="muted small">No approved commands. Agents propose commands; approve them below first.</p>}
      </fieldset>
      <fieldset>
        <legend>Management</legend>
        <label class="choice"><input type="checkbox" checked={manage} onChange={(e) => setManage((e.target as HTMLInputElement).checked)} /> Manage: rename, archive, import from allowed files, propose commands</label>
        <label class="choice"><input type="checkbox" checked={generate} onChange={(e) => setGenerate((e.target as HTMLInputElement).checked)} /> Generate: create new random credentials and rotate them</label>
      </fieldset>
      <div class="grid-2">
        <label>Minutes (1 to 60)
          <input type="number" min={1} max={60} step={1} required value={minutes} onInput={(e) => setMinutes(Number((e.target as HTMLInputElement).value))} />
        </label>
        <label>Files agents may import credentials from (absolute paths, one a line)
          <textarea rows={2} dir="ltr" value={paths} onInput={(e) => setPaths((e.target as HTMLTextAreaElement).value)} />
        </label>
      </div>
      <ErrorNote error={error} />
      <div class="actions">
        {props.onCancel ? <button type="button" onClick={props.onCancel}>Cancel</button> : null}
        <button type="submit" class="primary" disabled={busy}>{current ? 'Replace the grant' : 'Grant access'}</button>
      </div>
    </form>
  );
}

function ActiveGrant(props: { access: AgentAccess; since: number; items: ItemSummary[]; actions: ActionProfile[]; onRevoked: () => void; onChange: () => void }) {
  const { access } = props;
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const title = (id: string) => props.items.find((item) => item.id === id)?.title ?? id;
  const revoke = async () => {
    setBusy(true);
    setError(null);
    try {
      await secureCall('agent-revoke');
      say('Agent access ended; running commands were stopped.');
      props.onRevoked();
    } catch (e) {
      setError(e);
    } finally {
      setBusy(false);
    }
  };
  return (
    <section class="panel grant-active" aria-labelledby="active-title">
      <h2 id="active-title">Agent access is active</h2>
      <p class="grant-time">Ends in <Countdown seconds={access.remaining_seconds} since={props.since} /> unless revoked. The vault stays unlocked until then.</p>
      <dl class="details">
        <dt>Items</dt><dd>{access.item_ids.length ? access.item_ids.map((id) => <span key={id} class="chip" dir="auto">{title(id)}</span>) : 'none'}</dd>
        <dt>Commands</dt><dd>{access.action_ids.length ? access.action_ids.map((id) => <span key={id} class="chip" dir="auto">{props.actions.find((a) => a.id === id)?.title ?? id}</span>) : 'none'}</dd>
        <dt>Scopes</dt><dd>{[access.manage ? 'manage' : '', access.generate ? 'generate' : ''].filter(Boolean).join(', ') || 'use only'}</dd>
        {access.import_paths.length ? <><dt>Import files</dt><dd>{access.import_paths.map((p) => <code key={p} dir="ltr" class="wrap">{p}</code>)}</dd></> : null}
        <dt>Who</dt><dd>{access.client_scope}</dd>
      </dl>
      <ErrorNote error={error} />
      <div class="actions">
        <button type="button" class="danger" disabled={busy} onClick={() => void revoke()}>Revoke access</button>
        <button type="button" disabled={busy} onClick={props.onChange}>Change access</button>
      </div>
    </section>
  );
}

function ActionCard(props: { action: ActionProfile; items: ItemSummary[]; granted: boolean; onDecided: () => void }) {
  const { action } = props;
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const [withdrawing, setWithdrawing] = useState(false);
  const decide = async (approve: boolean) => {
    setBusy(true);
    setError(null);
    try {
      await secureCall('action-approve', { action_id: action.id, approve });
      say(approve ? `Approved: ${action.title}` : `Approval withdrawn: ${action.title}`);
      props.onDecided();
    } catch (e) {
      setError(e);
    } finally {
      setBusy(false);
      setWithdrawing(false);
    }
  };
  const itemTitle = (id: string) => props.items.find((item) => item.id === id)?.title;
  const headingId = `action-${action.id}`;
  return (
    <article class="proposal action-profile" aria-labelledby={headingId}>
      <header>
        <h3 id={headingId} dir="auto">{action.title}</h3>
        <span class={`chip ${action.approved ? 'good' : 'warn'}`}>{action.approved ? 'approved' : 'waiting for approval'}</span>
      </header>
      <p class="muted small">Runs exactly this, with no shell, output discarded, at most 30 seconds:</p>
      <pre class="command" dir="ltr" tabIndex={0}><code>{[action.executable, ...action.argv].map((part) => (/^[A-Za-z0-9_./:=@%+-]+$/.test(part) ? part : `'${part.replace(/'/g, `'\\''`)}'`)).join(' ')}</code></pre>
      <dl class="details">
        <dt>Program</dt><dd><code dir="ltr" class="wrap">{action.executable}</code></dd>
        <dt>Arguments</dt><dd>{action.argv.length ? <ol class="argv">{action.argv.map((arg, i) => <li key={i}><code dir="ltr" class="wrap">{arg}</code></li>)}</ol> : 'none'}</dd>
        <dt>Working folder</dt><dd><code dir="ltr" class="wrap">{action.cwd}</code></dd>
        <dt>Secrets passed</dt>
        <dd>
          <ul class="plain">
            {Object.entries(action.env).map(([name, id]) => (
              <li key={name}><code dir="ltr">{name}</code> ← {itemTitle(id) ? <span dir="auto">{itemTitle(id)}</span> : <span class="chip warn">unknown item {id}</span>}</li>
            ))}
          </ul>
        </dd>
        <dt>Pinned files</dt>
        <dd>
          <ul class="plain pins">
            {action.pins.map((pin) => <li key={pin.path}><code dir="ltr" class="wrap">{pin.path}</code> <code class="muted" title={pin.sha256}>sha256 {pin.sha256.slice(0, 16)}…</code></li>)}
          </ul>
          <span class="muted small">A change to any of these files blocks the command until an agent proposes it again.</span>
        </dd>
      </dl>
      <ErrorNote error={error} />
      <div class="actions">
        {action.approved
          ? <button type="button" disabled={busy} onClick={() => (props.granted ? setWithdrawing(true) : void decide(false))}>Withdraw approval</button>
          : <button type="button" class="primary" disabled={busy} aria-label={`Approve ${action.title}`} onClick={() => void decide(true)}>Approve</button>}
      </div>
      {withdrawing ? (
        <Confirm title="Withdraw this approval?" confirm="Withdraw and end agent access" danger busy={busy} onCancel={() => setWithdrawing(false)} onConfirm={() => void decide(false)}>
          <p>Agent access is active; withdrawing any approval ends it and stops running commands.</p>
        </Confirm>
      ) : null}
    </article>
  );
}

export function AgentAccessPanel() {
  const [state, setState] = useState<AgentState | null>(null);
  const [since, setSince] = useState(performance.now());
  const [items, setItems] = useState<ItemSummary[]>([]);
  const [error, setError] = useState<unknown>(null);
  const [changing, setChanging] = useState(false);
  const load = async () => {
    try {
      const [next, list] = await Promise.all([secureCall<AgentState>('agent-state'), secureCall<{ items: ItemSummary[] }>('list')]);
      setState(next);
      setSince(performance.now());
      setItems(list.items);
      setError(null);
      if (status.value) status.value = { ...status.value, agent_access: next.agent_access };
    } catch (e) {
      setError(e);
    }
  };
  const enabled = !!state?.agent_access.enabled;
  useEffect(() => {
    void load();
  }, []);
  // While a grant is active the vault stays unlocked anyway, so new proposals and runs are
  // fetched as they come; without a grant no agent can reach the vault and nothing changes.
  useEffect(() => {
    if (!enabled) return;
    const timer = window.setInterval(() => void load(), 3000);
    return () => window.clearInterval(timer);
  }, [enabled]);
  if (!state) return error ? <ErrorNote error={error} /> : <Loading />;
  const title = (id: string) => state.actions.find((a) => a.id === id)?.title ?? id;
  const waiting = state.actions.filter((a) => !a.approved);
  const approved = state.actions.filter((a) => a.approved);
  return (
    <div class="agent-access">
      <ErrorNote error={error} />
      {enabled && !changing
        ? <ActiveGrant access={state.agent_access} since={since} items={items} actions={state.actions} onRevoked={() => { void load(); void refreshStatus(); }} onChange={() => setChanging(true)} />
        : <GrantForm key={changing ? 'change' : 'new'} items={items} actions={state.actions} current={enabled ? state.agent_access : undefined}
          onCancel={enabled ? () => setChanging(false) : undefined}
          onGranted={() => { setChanging(false); void load(); void refreshStatus(); }} />}
      <section aria-labelledby="proposed-title">
        <div class="view-head">
          <h2 id="proposed-title">Commands agents proposed</h2>
          <button type="button" class="small" onClick={() => void load()}>Refresh</button>
        </div>
        {state.actions.length === 0 ? <p class="muted">No commands yet. An agent with the manage scope can propose one; it waits here for your approval.</p> : null}
        {[...waiting, ...approved].map((action) => (
          <ActionCard key={`${action.id}-${action.approved}`} action={action} items={items} granted={enabled} onDecided={() => void load()} />
        ))}
      </section>
      <section aria-labelledby="audit-title">
        <h2 id="audit-title">Recent runs</h2>
        {state.audit.length === 0 ? <p class="muted">No command has run yet.</p> : (
          <table class="data-table">
            <thead><tr><th scope="col">Command</th><th scope="col">Result</th><th scope="col">Exit code</th><th scope="col">Run</th></tr></thead>
            <tbody>
              {[...state.audit].reverse().map((run) => (
                <tr key={run.run_id}>
                  <td dir="auto">{title(run.action_id)}</td>
                  <td><span class={`chip ${run.status === 'completed' && run.exit_code === 0 ? 'good' : 'warn'}`}>{run.status}</span></td>
                  <td>{run.exit_code ?? '—'}</td>
                  <td><code class="muted">{run.run_id.slice(0, 8)}</code></td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
        <p class="muted small">Commands' output is never kept; agents learn only the exit status.</p>
      </section>
    </div>
  );
}
