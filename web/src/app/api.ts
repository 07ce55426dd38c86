// The application's only way to the server: the documented routes, with JSON in and out.
// Failures come back as ApiError with the HTTP status, the server's message and, for the tool
// route, the tool error's code. A 401 means the session ended: the page goes back to sign-in.

export class ApiError extends Error {
  constructor(
    readonly status: number,
    message: string,
    readonly code: string = '',
    // The ways out the desktop host offers when both copies of the credential vault changed.
    readonly recovery: string[] = [],
  ) {
    super(message);
  }

  get conflict(): boolean {
    return this.status === 409 && (this.code === '' || this.code === 'revision_conflict');
  }
}

const UNREACHABLE = 'Could not reach Tessalin. Check that the server is still running.';

async function request<T>(method: string, path: string, body?: unknown, extra: Record<string, string> = {}): Promise<T> {
  let answer: Response;
  try {
    answer = await fetch(path, {
      method,
      credentials: 'same-origin',
      cache: 'no-store',
      headers: { ...(body === undefined ? {} : { 'Content-Type': 'application/json' }), ...extra },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
  } catch {
    throw new ApiError(0, UNREACHABLE);
  }
  let value: unknown = null;
  const text = await answer.text();
  if (text) {
    try {
      value = JSON.parse(text);
    } catch {
      value = null;
    }
  }
  if (answer.ok) return value as T;
  const error = (value ?? {}) as { error?: string; code?: string; detail?: { code?: string; message?: string }; recovery?: unknown };
  if (answer.status === 401 && error.code === 'authentication_required') {
    if (signingOut > 0) refusedMeanwhile = true;
    else if (!signedOutHere) window.location.assign('/');
  }
  const recovery = Array.isArray(error.recovery) ? error.recovery.filter((way): way is string => typeof way === 'string') : [];
  throw new ApiError(answer.status, error.error ?? `Request failed (${answer.status})`, error.detail?.code ?? error.code ?? '', recovery);
}

// A change that signs the owner out everywhere (a password change) is made through
// `signingOutEverywhere`: the page then says so and offers to sign in again, so a background
// request refused while the change is under way or after it does not swap that message for the
// sign-in page under the owner's eyes. A change that fails after such a refusal goes to sign-in.
let signingOut = 0;
let signedOutHere = false;
let refusedMeanwhile = false;

export async function signingOutEverywhere<T>(change: () => Promise<T>): Promise<T> {
  signingOut++;
  try {
    const value = await change();
    signedOutHere = true;
    return value;
  } catch (error) {
    if (refusedMeanwhile && !signedOutHere) window.location.assign('/');
    throw error;
  } finally {
    signingOut--;
  }
}

export const api = {
  get: <T>(path: string) => request<T>('GET', path),
  put: <T>(path: string, body: unknown) => request<T>('PUT', path, body),
  post: <T>(path: string, body?: unknown) => request<T>('POST', path, body),
  // Every tool of the registry, through the tool route.
  tool: <T>(name: string, args: Record<string, unknown> = {}) => request<T>('POST', `/api/tools/${name}`, args),
  // The credential vault's routes; the browser session token, held in memory by the caller, goes
  // in a header and nowhere else.
  secure: <T>(action: string, body: Record<string, unknown> = {}, token = '') =>
    request<T>('POST', `/api/secure/${action}`, body, token ? { 'X-TSL-Secure-Session': token } : {}),
};

export function recordPath(id: string): string {
  return `/api/record/${encodeURIComponent(id)}`;
}

// Record identifiers follow one rule everywhere; links that do not match it are not records.
export const ID_PATTERN = /^[A-Za-z0-9_-]{1,100}$/;

export interface Relation {
  id: string;
  type: string;
  target: string;
  source?: string;
  description?: string;
  actor?: string;
  created_at?: string;
}

export interface Evidence {
  source: string;
  title?: string;
  locator?: string;
  hash?: string;
  observed_at?: string;
  published_at?: string;
  availability?: string;
  interpretation?: string;
}

export interface RecordData {
  id: string;
  title: string;
  kind?: string;
  source?: string;
  sources?: string[];
  created_at?: string;
  created_by?: string;
  updated_at?: string;
  updated_by?: string;
  certainty?: string;
  tags?: string[];
  links?: string[];
  aliases?: string[];
  collection?: string | null;
  properties?: Record<string, unknown>;
  status?: string;
  evidence?: Evidence[];
  relations?: Relation[];
  attachments?: string[];
  contact?: Record<string, unknown>;
  account_user_id?: string;
  restored_from?: string;
  applied_proposal?: string;
  body: string;
  revision: string;
  [key: string]: unknown;
}

export interface SearchResult {
  id: string;
  title: string;
  kind?: string;
  collection?: string | null;
  tags?: string[];
  source?: string;
  certainty?: string;
  status?: string;
  updated_at?: string;
  created_at?: string;
  revision?: string;
  snippet?: string;
  archived?: boolean;
  notice?: string;
}

export interface SearchResponse {
  results: SearchResult[];
  total: number;
  version: string;
  next_cursor: string | null;
  issues: { id: string; folder: string; code: string; message: string }[];
  issues_count: number;
}

export interface Proposal extends RecordData {
  target_id: string;
  base_revision: string;
  reason: string;
  status: string;
  proposal_type?: string;
  merge_source?: string;
  merge_source_revision?: string;
  reviewed_at?: string;
  reviewed_by?: string;
}

export interface HistoryEntry {
  revision: string;
  title: string;
  updated_at: string;
  actor: string;
  current: boolean;
}

export interface Attachment {
  id: string;
  name: string;
  mime: string;
  size: number;
  mode: string;
  source: string;
  license: string;
  created_at: string;
  health: string;
  previewable: boolean;
}

export interface Collection {
  id: string;
  name: string;
  description: string;
}

export interface Schema {
  kinds: Record<string, { version: number; fields: Record<string, { type: string }> }>;
  collections: Collection[];
  relation_types: string[];
  revision: string;
}

export interface Health {
  status: string;
  active_records: number;
  archived_records: number;
  index: string;
  version: string;
  checked_at: string;
  unreadable_records: number;
  semantic_search: boolean;
  automatic_capture: boolean;
  limits: Record<string, number>;
}
