// Views live behind the address's fragment (#/records, #/record/ID, …): the server answers the
// application page at "/" only, and the fragment keeps back and forward working.
import { signal } from '@preact/signals';

export interface Route {
  name: string;
  parts: string[];
  query: URLSearchParams;
}

export function parseHash(hash: string): Route {
  const text = hash.replace(/^#\/?/, '');
  const [pathText, queryText = ''] = text.split('?', 2);
  const parts = pathText.split('/').filter((part) => part !== '').map((part) => {
    try {
      return decodeURIComponent(part);
    } catch {
      return part;
    }
  });
  return { name: parts[0] ?? 'records', parts: parts.slice(1), query: new URLSearchParams(queryText) };
}

export const route = signal<Route>(parseHash(window.location.hash));

window.addEventListener('hashchange', () => {
  route.value = parseHash(window.location.hash);
});

export function href(path: string, query?: Record<string, string | undefined>): string {
  const parts = path.split('/').map((part) => encodeURIComponent(part)).join('/');
  const search = new URLSearchParams();
  for (const [key, value] of Object.entries(query ?? {})) if (value) search.set(key, value);
  const tail = search.toString();
  return `#/${parts}${tail ? `?${tail}` : ''}`;
}

export function navigate(path: string, query?: Record<string, string | undefined>, replace = false): void {
  const target = href(path, query);
  if (replace) {
    window.history.replaceState(null, '', target);
    route.value = parseHash(target);
  } else {
    window.location.hash = target;
  }
}
