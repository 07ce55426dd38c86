// The central server's website script. One template serves four pages; the server writes the page
// name into <body data-page>, and the style sheet shows that page's view before this script runs.
// Here: the signed-in state in the header, log-in and registration through the JSON routes, the
// account page (tokens and sessions, revoking, creating an MCP token that is shown once), and the
// desktop sign-in approval. Nothing is kept in the browser: a created token lives only in this
// page's memory and in the one panel that shows it, until the page is left.
import { attachCopyButtons } from '../shared/copy';
import { CLIENTS, exportLine, snippet, endpoint } from './snippets';

type User = { id: string; username: string; created_at?: string };
type Status = { authenticated: boolean; user: User | null; registration: boolean };
type TokenRow = { hash: string; label: string; expires: number; kind: string; tools: string };
type Answer = { status: number; body: Record<string, unknown> | null };

const UNREACHABLE = 'Could not reach the server. Check your connection and try again.';

function $<T extends HTMLElement = HTMLElement>(id: string): T {
  const found = document.getElementById(id);
  if (!found) throw new Error(`missing element #${id}`);
  return found as T;
}

// Every call is same-origin JSON; a network failure becomes status 0.
async function call(method: 'GET' | 'POST', route: string, body?: unknown): Promise<Answer> {
  try {
    const answer = await fetch(route, {
      method,
      credentials: 'same-origin',
      cache: 'no-store',
      headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    let parsed: Record<string, unknown> | null = null;
    try {
      const value: unknown = await answer.json();
      if (value && typeof value === 'object' && !Array.isArray(value)) parsed = value as Record<string, unknown>;
    } catch {
      parsed = null;
    }
    return { status: answer.status, body: parsed };
  } catch {
    return { status: 0, body: null };
  }
}

function errorText(answer: Answer, fallback: string): string {
  if (answer.status === 0) return UNREACHABLE;
  const error = answer.body?.error;
  return typeof error === 'string' && error ? error : fallback;
}

async function status(): Promise<Status> {
  const answer = await call('GET', '/api/auth/status');
  const body = answer.body ?? {};
  const user = body.user && typeof body.user === 'object' ? (body.user as User) : null;
  return { authenticated: answer.status === 200 && body.authenticated === true && !!user, user, registration: body.registration === true };
}

function showSession(state: Status): void {
  document.body.dataset.session = state.authenticated ? 'in' : 'out';
  document.querySelectorAll<HTMLElement>('[data-show]').forEach((element) => {
    const when = element.dataset.show;
    element.hidden = when === 'signed-in' ? !state.authenticated
      : when === 'signed-out' ? state.authenticated
        : when === 'registration' ? state.authenticated || !state.registration
          : element.hidden;
  });
  document.querySelectorAll<HTMLElement>('.user-name').forEach((element) => {
    element.textContent = state.user?.username ?? '';
  });
}

// Where to go after signing in: only this site's account and desktop sign-in pages.
function nextPlace(): string {
  const wanted = new URLSearchParams(window.location.search).get('next');
  if (wanted && wanted.startsWith('/') && !wanted.startsWith('//') && !wanted.includes('\\')) {
    const target = new URL(wanted, window.location.origin);
    if (target.origin === window.location.origin && (target.pathname === '/account' || target.pathname === '/auth/desktop')) {
      return target.pathname + target.search;
    }
  }
  return '/account';
}

function loginPlace(next: string): string {
  return `/login?next=${encodeURIComponent(next)}`;
}

/* ---------- Log in and registration ---------- */

const USERNAME = /^[A-Za-z0-9_.-]{1,64}$/;

function loginPage(state: Status): void {
  if (state.authenticated) {
    window.location.replace(nextPlace());
    return;
  }
  const form = $<HTMLFormElement>('login-form');
  const username = $<HTMLInputElement>('username');
  const password = $<HTMLInputElement>('password');
  const error = $('login-error');
  const submit = $<HTMLButtonElement>('login-submit');
  let register = false;

  const setMode = (wanted: boolean, focus = false): void => {
    register = wanted && state.registration;
    $('login-title').textContent = register ? 'Create your account' : 'Log in';
    $('login-intro').textContent = register
      ? 'Choose a user name and a password of at least eight characters.'
      : 'Use the account your server administrator gave you.';
    submit.textContent = register ? 'Create account' : 'Log in';
    $('login-mode').textContent = register ? 'Log in instead' : 'Create an account';
    password.autocomplete = register ? 'new-password' : 'current-password';
    document.querySelectorAll<HTMLElement>('[data-show-mode]').forEach((element) => {
      element.hidden = element.dataset.showMode !== (register ? 'register' : 'login');
    });
    error.textContent = '';
    username.removeAttribute('aria-invalid');
    password.removeAttribute('aria-invalid');
    if (focus) username.focus();
  };
  $('login-mode').addEventListener('click', () => setMode(!register, true));
  setMode(window.location.hash === '#register');
  if (!username.value) username.focus();

  const refuse = (message: string, field: HTMLInputElement): void => {
    error.textContent = message;
    field.setAttribute('aria-invalid', 'true');
    field.focus();
  };

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    error.textContent = '';
    username.removeAttribute('aria-invalid');
    password.removeAttribute('aria-invalid');
    const name = username.value.trim();
    if (!name) return refuse('Enter your user name.', username);
    if (!password.value) return refuse('Enter your password.', password);
    if (register && !USERNAME.test(name)) {
      return refuse('Use at most 64 letters, digits, dots, dashes and underscores for the user name.', username);
    }
    if (register && password.value.length < 8) return refuse('Use at least eight characters for the password.', password);
    submit.disabled = true;
    const answer = await call('POST', register ? '/api/auth/register' : '/api/auth/login', { username: name, password: password.value });
    submit.disabled = false;
    if (answer.status === 200) {
      password.value = '';
      window.location.replace(nextPlace());
      return;
    }
    const fallback = register ? 'Could not create the account.' : 'Sign in failed';
    const message = errorText(answer, fallback);
    // The server's words, with what to check where it gives only the fact.
    error.textContent = message === 'Sign in failed' ? 'Sign in failed. Check your user name and password.'
      : register && answer.status === 400 ? `${message}. The name may already be taken.` : message;
    password.select();
    password.focus();
  });
}

/* ---------- Account ---------- */

function dateText(seconds: number): string {
  return new Intl.DateTimeFormat(undefined, { dateStyle: 'medium', timeStyle: 'short' }).format(new Date(seconds * 1000));
}

function toolCount(row: TokenRow): number {
  try {
    const tools: unknown = JSON.parse(row.tools);
    return Array.isArray(tools) ? tools.length : 0;
  } catch {
    return 0;
  }
}

async function sha256Hex(text: string): Promise<string | null> {
  // Only secure contexts (https, loopback) have the digest; elsewhere the new row is not marked.
  if (!window.crypto?.subtle) return null;
  const bytes = new Uint8Array(await window.crypto.subtle.digest('SHA-256', new TextEncoder().encode(text)));
  return Array.from(bytes, (byte) => byte.toString(16).padStart(2, '0')).join('');
}

function accountPage(state: Status): void {
  if (!state.authenticated || !state.user) {
    window.location.replace(loginPlace('/account'));
    return;
  }
  const origin = window.location.origin;
  document.querySelectorAll<HTMLElement>('.origin-mcp').forEach((element) => {
    element.textContent = endpoint(origin);
  });
  if (state.user.created_at) {
    const created = Date.parse(state.user.created_at);
    if (!Number.isNaN(created)) {
      $('account-since').textContent = `Member since ${new Intl.DateTimeFormat(undefined, { dateStyle: 'long' }).format(new Date(created))}`;
    }
  }
  for (const client of CLIENTS) $(`snippet-${client}`).textContent = snippet(client, origin);
  setUpTabs();
  attachCopyButtons();

  const notice = $('account-status');
  const say = (text: string): void => {
    notice.textContent = text;
  };
  let highlight: string | null = null;
  const signedOut = (): void => window.location.replace(loginPlace('/account'));

  /* The token list */
  const body = $('tokens-body');
  const table = $('tokens-table');
  const empty = $('tokens-empty');
  const dialog = $<HTMLDialogElement>('revoke-dialog');
  let pending: TokenRow | null = null;

  const render = (rows: TokenRow[]): void => {
    const full = Math.max(0, ...rows.filter((row) => row.kind === 'session').map(toolCount));
    const now = Date.now() / 1000;
    rows.sort((a, b) => (a.kind === b.kind ? b.expires - a.expires : a.kind === 'mcp' ? -1 : 1));
    body.replaceChildren(...rows.map((row) => {
      const line = document.createElement('tr');
      if (highlight && row.hash === highlight) line.className = 'just-created';
      const name = document.createElement('td');
      name.className = 'token-name';
      name.dir = 'auto';
      name.textContent = row.label || (row.kind === 'mcp' ? 'MCP' : 'Browser');
      const kind = document.createElement('td');
      const chip = document.createElement('span');
      chip.className = `kind kind-${row.kind === 'mcp' ? 'mcp' : 'session'}`;
      chip.textContent = row.kind === 'mcp' ? 'MCP token' : 'Sign-in session';
      kind.append(chip);
      const access = document.createElement('td');
      const count = toolCount(row);
      access.textContent = row.kind !== 'mcp' ? 'Full account' : count >= full ? `All ${count} tools` : `Read-only · ${count} tools`;
      const expires = document.createElement('td');
      if (row.expires <= now) {
        expires.className = 'expired';
        expires.textContent = 'Expired';
      } else {
        const time = document.createElement('time');
        time.dateTime = new Date(row.expires * 1000).toISOString();
        time.textContent = dateText(row.expires);
        expires.append(time);
      }
      const actions = document.createElement('td');
      const revoke = document.createElement('button');
      revoke.type = 'button';
      revoke.className = 'small';
      revoke.textContent = 'Revoke';
      revoke.setAttribute('aria-label', `Revoke ${row.kind === 'mcp' ? 'token' : 'session'} ${name.textContent}`);
      revoke.addEventListener('click', () => {
        pending = row;
        $('revoke-name').textContent = name.textContent;
        $('revoke-text').textContent = row.kind === 'mcp'
          ? 'Agents that use this token lose access at once. This cannot be undone.'
          : 'The browser or app signed in with this session is signed out at once. If it is this browser, you will be signed out here too.';
        // Escape closes a dialog without changing its value, so the last choice must not linger.
        dialog.returnValue = '';
        dialog.showModal();
        $('revoke-cancel').focus();
      });
      actions.append(revoke);
      line.append(name, kind, access, expires, actions);
      return line;
    }));
    table.hidden = rows.length === 0;
    empty.hidden = rows.length !== 0;
  };

  const load = async (): Promise<void> => {
    const answer = await call('GET', '/api/auth/tokens');
    if (answer.status === 401) return signedOut();
    if (answer.status !== 200 || !Array.isArray(answer.body?.tokens)) {
      say(errorText(answer, 'Could not load your tokens.'));
      return;
    }
    render(answer.body!.tokens as TokenRow[]);
    $('account').removeAttribute('aria-busy');
  };

  dialog.addEventListener('close', async () => {
    const row = pending;
    pending = null;
    if (!row || dialog.returnValue !== 'revoke') return;
    const answer = await call('POST', '/api/auth/tokens', { revoke: row.hash });
    if (answer.status === 401) return signedOut();
    if (answer.status !== 200) {
      say(errorText(answer, 'Could not revoke it.'));
      return;
    }
    say(`Revoked “${row.label || 'token'}”.`);
    await load();
    $('tokens-refresh').focus();
  });
  $('tokens-refresh').addEventListener('click', () => {
    say('');
    void load();
  });

  /* Creating a token */
  const form = $<HTMLFormElement>('token-form');
  const create = $<HTMLButtonElement>('token-create');
  const panel = $('new-token');
  const clearToken = (): void => {
    $('new-token-value').textContent = '';
    $('new-token-export').textContent = '';
    $('new-token-meta').textContent = '';
    panel.hidden = true;
  };
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const label = $<HTMLInputElement>('token-label').value.trim() || 'MCP';
    const readonly = $<HTMLInputElement>('token-readonly').checked;
    create.disabled = true;
    say('');
    const answer = await call('POST', '/api/auth/tokens', { label, readonly });
    create.disabled = false;
    if (answer.status === 401) return signedOut();
    const token = answer.body?.token;
    if (answer.status !== 201 || typeof token !== 'string') {
      say(errorText(answer, 'Could not create the token.'));
      return;
    }
    const tools = Array.isArray(answer.body?.tools) ? (answer.body!.tools as unknown[]).length : 0;
    const lifetime = typeof answer.body?.expires_in === 'number' ? answer.body.expires_in : 0;
    $('new-token-value').textContent = token;
    $('new-token-export').textContent = exportLine(token);
    $('new-token-meta').textContent = `“${label}” · ${readonly ? 'read-only, ' : ''}${tools} tools · valid until ${dateText(Date.now() / 1000 + lifetime)}`;
    panel.hidden = false;
    panel.focus();
    highlight = await sha256Hex(token);
    await load();
  });
  $('new-token-done').addEventListener('click', () => {
    clearToken();
    say('The token is no longer shown. Agents that have it keep working until you revoke it.');
    $('token-create').focus();
  });
  // A page kept in the back-forward cache must not bring the token back.
  window.addEventListener('pagehide', clearToken);

  $('sign-out').addEventListener('click', async () => {
    const answer = await call('POST', '/api/auth/logout');
    if (answer.status === 200 || answer.status === 401) {
      window.location.replace('/');
      return;
    }
    say(errorText(answer, 'Could not sign out.'));
  });

  void load();
}

// Tabs of the client snippets: arrow keys move between tabs (mirrored in right-to-left text),
// Home and End go to the first and last one.
function setUpTabs(): void {
  const tabs = Array.from(document.querySelectorAll<HTMLButtonElement>('[role="tab"]'));
  const select = (tab: HTMLButtonElement, focus: boolean): void => {
    for (const other of tabs) {
      const chosen = other === tab;
      other.setAttribute('aria-selected', String(chosen));
      other.tabIndex = chosen ? 0 : -1;
      $(other.getAttribute('aria-controls')!).hidden = !chosen;
    }
    if (focus) tab.focus();
  };
  tabs.forEach((tab, index) => {
    tab.addEventListener('click', () => select(tab, false));
    tab.addEventListener('keydown', (event) => {
      const rtl = getComputedStyle(tab).direction === 'rtl';
      const step = event.key === 'ArrowRight' ? (rtl ? -1 : 1) : event.key === 'ArrowLeft' ? (rtl ? 1 : -1) : 0;
      let target = -1;
      if (step) target = (index + step + tabs.length) % tabs.length;
      else if (event.key === 'Home') target = 0;
      else if (event.key === 'End') target = tabs.length - 1;
      if (target < 0) return;
      event.preventDefault();
      select(tabs[target], true);
    });
  });
}

/* ---------- Desktop sign-in ---------- */

// The desktop's loopback callback: http://127.0.0.1:PORT/auth/callback, nothing more.
function desktopCallback(value: string): URL | null {
  let url: URL;
  try {
    url = new URL(value);
  } catch {
    return null;
  }
  const port = Number(url.port);
  const exact = /^http:\/\/127\.0\.0\.1:\d+\/auth\/callback$/.test(value);
  if (!exact || url.protocol !== 'http:' || url.hostname !== '127.0.0.1' || !(port > 0) || url.username || url.password
    || url.pathname !== '/auth/callback' || url.search || url.hash) return null;
  return url;
}

function authorizePage(state: Status): void {
  const query = new URLSearchParams(window.location.search);
  const redirect = query.get('redirect_uri') ?? '';
  const flowState = query.get('state') ?? '';
  const challenge = query.get('code_challenge') ?? '';
  const error = $('authorize-error');
  const progress = $('authorize-status');
  $('authorize').removeAttribute('aria-busy');
  if (!desktopCallback(redirect) || !flowState || !challenge) {
    error.textContent = 'This sign-in link is incomplete. Start again from the desktop app.';
    return;
  }
  const here = window.location.pathname + window.location.search;
  if (!state.authenticated) {
    $<HTMLAnchorElement>('authorize-login').href = loginPlace(here);
    $('authorize-signin').hidden = false;
    return;
  }
  // Any program listening on a loopback port could have opened this page with its own callback:
  // the page names the port and connects only on the person's own click, never by itself.
  $('authorize-port').textContent = desktopCallback(redirect)?.port ?? '';
  $('authorize-request').hidden = false;
  const approve = $<HTMLButtonElement>('authorize-approve');
  approve.addEventListener('click', async () => {
    approve.disabled = true;
    error.textContent = '';
    progress.textContent = 'Connecting…';
    const answer = await call('POST', '/api/auth/desktop/authorize', { redirect_uri: redirect, state: flowState, code_challenge: challenge });
    const code = answer.body?.code;
    const back = typeof answer.body?.redirect_uri === 'string' ? desktopCallback(answer.body.redirect_uri) : null;
    if (answer.status === 200 && typeof code === 'string' && back && answer.body?.state === flowState) {
      progress.textContent = 'Returning to the desktop app…';
      back.search = new URLSearchParams({ code, state: flowState }).toString();
      window.location.assign(back.toString());
      return;
    }
    progress.textContent = '';
    approve.disabled = false;
    if (answer.status === 401) {
      window.location.replace(loginPlace(here));
      return;
    }
    error.textContent = errorText(answer, 'The desktop app could not be connected.');
  });
  $('authorize-switch').addEventListener('click', async () => {
    await call('POST', '/api/auth/logout');
    window.location.replace(loginPlace(here));
  });
}

/* ---------- Start ---------- */

async function start(): Promise<void> {
  const state = await status();
  showSession(state);
  const page = document.body.dataset.page;
  if (page === 'login') loginPage(state);
  else if (page === 'account') accountPage(state);
  else if (page === 'authorize') authorizePage(state);
}

void start();
