// The desktop connection guide's script: the connection state, creating (or replacing) the MCP
// token that local agents use through `tessalin remote-serve` (full or read-only), the account's
// tokens with revoke buttons, and the MCP configuration for this desktop's cache folder. The token
// itself never reaches this page: the host keeps it in its private file.
import { attachCopyButtons } from './shared/copy';
import { applyTheme } from './shared/theme';

type Connection = { server: string; mcp_configured: boolean; cache?: string; token_file?: string };
type TokenRow = { hash: string; label: string; expires: number; kind: string };

applyTheme();

const status = document.getElementById('remote-mcp-status') as HTMLElement;
const create = document.getElementById('remote-mcp-create') as HTMLButtonElement;
const details = document.getElementById('remote-connect-details') as HTMLElement;

function element<K extends keyof HTMLElementTagNameMap>(tag: K, text?: string, className?: string): HTMLElementTagNameMap[K] {
  const made = document.createElement(tag);
  if (text !== undefined) made.textContent = text;
  if (className) made.className = className;
  return made;
}

async function call(method: 'GET' | 'POST', route: string, body?: unknown): Promise<{ status: number; body: any }> {
  try {
    const answer = await fetch(route, {
      method, credentials: 'same-origin', cache: 'no-store',
      headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    let parsed: any = null;
    try { parsed = await answer.json(); } catch { parsed = null; }
    return { status: answer.status, body: parsed };
  } catch {
    return { status: 0, body: null };
  }
}

function errorOf(answer: { status: number; body: any }, fallback: string): string {
  if (answer.status === 0) return 'The desktop app did not answer.';
  return typeof answer.body?.error === 'string' && answer.body.error ? answer.body.error : fallback;
}

// The read-only choice beside the button.
const choice = element('label', undefined, 'checkbox-row');
const readonly = element('input');
readonly.type = 'checkbox';
readonly.id = 'remote-mcp-readonly';
choice.append(readonly, ' Read-only (agents can search and read, not change anything)');
create.insertAdjacentElement('beforebegin', choice);

function snippets(connection: Connection): void {
  const old = document.getElementById('remote-mcp-config');
  old?.remove();
  if (!connection.cache || !connection.token_file) return;
  const args = ['remote-serve', '--server', connection.server, '--token-file', connection.token_file, '--cache', connection.cache];
  const config = JSON.stringify({ mcpServers: { tessalin: { command: 'tessalin', args } } }, null, 2);
  const quote = (word: string) => (/^[A-Za-z0-9@%+=:,./_-]+$/.test(word) ? word : `'${word.replace(/'/g, `'"'"'`)}'`);
  const shell = ['tessalin', ...args].map(quote).join(' ');
  const box = element('div');
  box.id = 'remote-mcp-config';
  box.append(element('h3', 'MCP configuration'));
  box.append(element('p', 'For clients that read a JSON configuration (the token stays in its file):'));
  for (const [id, text] of [['remote-mcp-json', config], ['remote-mcp-shell', shell]] as const) {
    const wrap = element('div', undefined, 'snippet');
    const pre = element('pre');
    pre.id = id;
    pre.textContent = text;
    const copy = element('button', 'Copy', 'copy');
    copy.type = 'button';
    copy.dataset.copy = id;
    copy.setAttribute('aria-label', id === 'remote-mcp-json' ? 'Copy the JSON configuration' : 'Copy the command');
    wrap.append(pre, copy);
    box.append(wrap);
    if (id === 'remote-mcp-json') box.append(element('p', 'Or the command itself:'));
  }
  details.append(box);
  attachCopyButtons(box);
}

async function tokens(): Promise<void> {
  const old = document.getElementById('remote-tokens');
  old?.remove();
  const answer = await call('GET', '/api/auth/tokens');
  if (answer.status !== 200 || !Array.isArray(answer.body?.tokens)) return;
  const section = element('div');
  section.id = 'remote-tokens';
  section.append(element('h3', 'Tokens of this account'));
  const list = element('ul', undefined, 'token-list');
  for (const row of answer.body.tokens as TokenRow[]) {
    const item = element('li');
    const when = new Date(row.expires * 1000).toLocaleDateString();
    const name = element('span');
    name.append(element('bdi', row.label), ` · ${row.kind === 'mcp' ? 'MCP' : 'sign-in'} · until ${when}`);
    const revoke = element('button', 'Revoke', 'danger');
    revoke.type = 'button';
    revoke.setAttribute('aria-label', `Revoke ${row.label}`);
    revoke.addEventListener('click', async () => {
      revoke.disabled = true;
      const done = await call('POST', '/api/auth/tokens', { revoke: row.hash });
      if (done.status === 200) {
        status.textContent = `Revoked ${row.label}.`;
        await refresh();
      } else {
        revoke.disabled = false;
        status.textContent = errorOf(done, 'The token could not be revoked.');
      }
    });
    item.append(name, ' ', revoke);
    list.append(item);
  }
  section.append(list);
  details.append(section);
}

async function refresh(): Promise<void> {
  const answer = await call('GET', '/api/desktop/connection');
  if (answer.status !== 200) {
    create.disabled = true;
    status.textContent = answer.status === 401
      ? 'Sign in to the server in the workspace first.'
      : errorOf(answer, 'The server cannot be reached.');
    return;
  }
  const connection = answer.body as Connection;
  create.disabled = false;
  status.textContent = connection.mcp_configured
    ? 'An MCP connection is set up on this desktop.'
    : 'No MCP connection is set up on this desktop yet.';
  snippets(connection);
  await tokens();
}

create.addEventListener('click', async () => {
  create.disabled = true;
  status.textContent = 'Creating the MCP connection…';
  const answer = await call('POST', '/api/desktop/mcp-token', { readonly: readonly.checked });
  create.disabled = false;
  if (answer.status !== 200) {
    status.textContent = errorOf(answer, 'The MCP connection could not be created.');
    return;
  }
  const days = Math.round(Number(answer.body?.expires_in ?? 0) / 86400);
  await refresh();
  status.textContent = `MCP connection ${readonly.checked ? '(read-only) ' : ''}created; it lasts ${days} days. The previous token stays listed until you revoke it.`;
});

void refresh();
