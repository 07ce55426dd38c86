// The credential vault's browser session. Its token lives only in this module's memory: never in
// local or session storage, a cookie or the address, so a reload or a closed tab ends it. Every
// request that needs it goes through `secureCall`, which sends it in the X-TSL-Secure-Session
// header, remembers when the vault last saw it (the idle timer restarts then) and forgets it as
// soon as the server no longer accepts it.
import { signal } from '@preact/signals';
import { ApiError, api } from './api';

export interface AgentAccess {
  enabled: boolean;
  remaining_seconds: number;
  item_ids: string[];
  action_ids: string[];
  import_paths: string[];
  manage: boolean;
  generate: boolean;
  raw_values: boolean;
  client_scope: string;
}

export interface SecureStatus {
  initialized: boolean;
  locked: boolean;
  idle_seconds: number;
  agent_access: AgentAccess;
  file_limit_bytes: number;
}

let token = '';
// Whether this page holds a session, and when the vault last saw its token (monotonic ms).
export const unlocked = signal(false);
export const lastUse = signal(0);
export const status = signal<SecureStatus | null>(null);
// Set when the server has no credential vault routes in this build.
export const missing = signal('');
// Why the page's session ended, for the owner.
export const endedBecause = signal('');
// On a desktop connected to a server: set (to the host's explanation) while this desktop's copy
// and the server's copy of the vault both changed, until the owner chooses which one to keep.
export const conflict = signal('');

// Set while the vault is open on this desktop but the server's copy changed (another device
// changed it): locking and unlocking again opens the new copy.
export const stale = signal('');
const STALE = 'The encrypted vault changed on another device. Lock and reopen it.';

// Notes an answer that says both copies changed, or that the open vault must be reopened; true
// when it was one of them.
export function noteConflict(error: unknown): boolean {
  if (!(error instanceof ApiError) || error.status !== 409) return false;
  if (error.recovery.includes('keep_server')) {
    if (unlocked.value) forget();
    conflict.value = error.message;
    return true;
  }
  if (error.message === STALE) {
    stale.value = error.message;
    return true;
  }
  return false;
}

// Keeps one copy ("server" or "local"); the other stays aside on this desktop. The vault is locked
// afterwards, so the owner unlocks the copy kept.
export async function recover(keep: 'server' | 'local'): Promise<void> {
  const next = await api.secure<SecureStatus>('recover', { keep });
  forget(keep === 'server'
    ? "The server's copy is now the vault on this desktop. Unlock it to continue."
    : "This desktop's copy is now the vault on the server too. Unlock it to continue.");
  conflict.value = '';
  status.value = next;
}

export const NOT_IN_BROWSER = 'Unlock the secure vault in this browser first.';
const ENDS_SESSION = new Set([NOT_IN_BROWSER, 'Vault changed or authentication failed. Unlock again.']);

export function forget(reason = ''): void {
  token = '';
  listing = null;
  unlocked.value = false;
  endedBecause.value = reason;
}

function adopt(fresh: string): void {
  token = fresh;
  unlocked.value = true;
  lastUse.value = performance.now();
  endedBecause.value = '';
}

export async function refreshStatus(): Promise<SecureStatus | null> {
  try {
    const next = await api.secure<SecureStatus>('status');
    status.value = next;
    missing.value = '';
    conflict.value = '';
    stale.value = '';
    if (next.locked && unlocked.value) {
      const idle = performance.now() - lastUse.value >= next.idle_seconds * 1000 - 1500;
      forget(idle ? `The vault locked itself after ${next.idle_seconds} seconds without use.` : 'The vault was locked.');
    }
    return next;
  } catch (error) {
    if (noteConflict(error)) return null;
    if (error instanceof ApiError && (error.status === 503 || error.status === 404)) {
      missing.value = 'The credential vault is not available in this server yet.';
      return null;
    }
    throw error;
  }
}

// The list asked for as soon as an unlock succeeds, while the page draws the unlocked view; the
// items panel takes it once, and only while it is fresh.
let listing: Promise<unknown> | null = null;
let listedAt = 0;

export function takeListing<T>(): Promise<T> | null {
  const first = performance.now() - listedAt < 2000 ? (listing as Promise<T> | null) : null;
  listing = null;
  return first;
}

export async function unlock(password: string, create: boolean): Promise<void> {
  let answer: SecureStatus & { session: string };
  try {
    answer = await api.secure<SecureStatus & { session: string }>('unlock', create ? { password, create: true } : { password });
  } catch (error) {
    noteConflict(error);
    throw error;
  }
  const { session, ...rest } = answer;
  adopt(session);
  listing = secureCall('list');
  listedAt = performance.now();
  listing.catch(() => undefined);
  status.value = rest;
}

export async function lock(): Promise<void> {
  await api.secure('lock');
  forget('You locked the vault.');
  stale.value = '';
  await refreshStatus();
}

// A call that needs the session. A refused token ends the page's session.
export async function secureCall<T>(action: string, body: Record<string, unknown> = {}): Promise<T> {
  if (!token) throw new ApiError(403, NOT_IN_BROWSER);
  try {
    const answer = await api.secure<T>(action, body, token);
    lastUse.value = performance.now();
    return answer;
  } catch (error) {
    noteConflict(error);
    // A wrong current passphrase is refused the same way but leaves the session as it was.
    if (error instanceof ApiError && error.status === 403 && ENDS_SESSION.has(error.message)) {
      forget(error.message === NOT_IN_BROWSER ? 'The vault is locked, or was unlocked in another browser.' : error.message);
      void refreshStatus().catch(() => undefined);
    }
    throw error;
  }
}

export async function changePassphrase(current: string, next: string): Promise<void> {
  const answer = await secureCall<{ session: string }>('change-password', { current_password: current, new_password: next });
  adopt(answer.session);
}
