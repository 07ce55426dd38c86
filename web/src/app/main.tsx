// The single-page application: the frame (navigation, search, theme, sign-out) and the view that
// the address's fragment names.
import { render } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { applyTheme, saveTheme, storedTheme, type Theme } from '../shared/theme';
import { api } from './api';
import { RemoteServer } from './remote';
import { href, navigate, route } from './router';
import { graphClient } from '../graph/client';
import { loadOnboarding, OnboardingNote, PanelsMenu, panelView } from './panels';
import { actor, loadVocabulary, pendingCount, refreshPending, toasts } from './state';
import { ArchiveView } from './views/archive';
import { GoView } from './views/go';
import { GraphView } from './views/graph';
import { HealthView } from './views/health';
import { NewRecordView } from './views/new-record';
import { RecordView } from './views/record';
import { RecordsView } from './views/records';
import { ReviewView } from './views/review';

applyTheme();

interface User {
  id: string;
  username: string;
}

const NAV = [
  { name: 'records', label: 'Records' },
  { name: 'review', label: 'Review' },
  { name: 'graph', label: 'Graph' },
  { name: 'archive', label: 'Archive' },
  { name: 'health', label: 'Health' },
  { name: 'chat', label: 'Chat' },
];

function isTyping(target: EventTarget | null): boolean {
  const element = target as HTMLElement | null;
  if (!element) return false;
  return element.isContentEditable || ['INPUT', 'TEXTAREA', 'SELECT'].includes(element.tagName);
}

function SearchBox() {
  const input = useRef<HTMLInputElement>(null);
  const current = route.value.name === 'records' ? route.value.query.get('q') ?? '' : '';
  const [text, setText] = useState(current);
  useEffect(() => setText(current), [current]);
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key === '/' && !event.ctrlKey && !event.metaKey && !event.altKey && !isTyping(event.target)) {
        event.preventDefault();
        input.current?.focus();
        input.current?.select();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);
  return (
    <form class="search" role="search" onSubmit={(event) => {
      event.preventDefault();
      const query = Object.fromEntries(route.value.name === 'records' ? route.value.query : []);
      navigate('records', { ...query, q: text.trim() || undefined });
    }}>
      <label class="visually-hidden" for="global-search">Search records</label>
      <input id="global-search" ref={input} type="search" dir="auto" placeholder="Search records (/)" value={text}
        onInput={(event) => setText((event.target as HTMLInputElement).value)} autocomplete="off" />
    </form>
  );
}

function ThemeChoice() {
  const [theme, setTheme] = useState<Theme>(storedTheme());
  return (
    <label class="theme-choice">
      <span class="visually-hidden">Colour scheme</span>
      <select value={theme} onChange={(event) => {
        const value = (event.target as HTMLSelectElement).value as Theme;
        setTheme(value);
        saveTheme(value);
      }}>
        <option value="system">Auto theme</option>
        <option value="light">Light</option>
        <option value="dark">Dark</option>
      </select>
    </label>
  );
}

function Header({ user }: { user: User | null }) {
  const current = route.value.name;
  const count = pendingCount.value;
  return (
    <header class="topbar">
      <a class="skip-link" href="#main" onClick={(event) => {
        event.preventDefault();
        document.getElementById('main')?.focus();
      }}>Skip to content</a>
      <a class="brand" href={href('records')}>
        <img src="/brand-icon.png" alt="" width="28" height="28" />
        <span>Tessalin</span>
      </a>
      <nav aria-label="Main">
        <ul>
          {NAV.map((item) => (
            <li key={item.name}>
              <a href={href(item.name)} aria-current={current === item.name || (item.name === 'records' && current === 'record') ? 'page' : undefined}>
                {item.label}
                {item.name === 'review' && count ? <span class="badge" aria-label={`${count} waiting`}>{count}</span> : null}
              </a>
            </li>
          ))}
        </ul>
        <PanelsMenu />
      </nav>
      <SearchBox />
      <a class="button primary new" href={href('new')}>New record</a>
      <div class="account">
        <RemoteServer />
        <ThemeChoice />
        {user ? <a class="user" dir="auto" title="Signed in: your profile" href={href('profile')}>{user.username}</a> : null}
        <button type="button" class="quiet" onClick={async () => {
          try {
            await api.post('/api/auth/logout');
          } finally {
            window.location.assign('/');
          }
        }}>Sign out</button>
      </div>
    </header>
  );
}

function CurrentView() {
  const { name, parts } = route.value;
  switch (name) {
    case 'records': return <RecordsView />;
    // Keyed by the identifier: going from one record to another starts a new view (and editor)
    // that shows nothing until its own record is read, never the previous record's text.
    case 'record': return parts[0] ? <RecordView key={parts[0]} id={parts[0]} tab={parts[1] ?? ''} /> : <RecordsView />;
    case 'new': return <NewRecordView />;
    case 'review': return <ReviewView />;
    case 'archive': return <ArchiveView />;
    case 'graph': return <GraphView center={parts[0] ?? null} />;
    case 'health': return <HealthView />;
    case 'go': return <GoView target={parts[0] ?? ''} />;
    default:
      return panelView(name, parts) ?? (
        <section class="view">
          <h1>Page not found</h1>
          <p>There is no view at this address. <a href={href('records')}>Go to the records.</a></p>
        </section>
      );
  }
}

function Toasts() {
  return (
    <div class="toasts" aria-live="polite">
      {toasts.value.map((toast) => <p key={toast.id} class={`toast ${toast.tone}`} dir="auto">{toast.text}</p>)}
    </div>
  );
}

function App() {
  const [user, setUser] = useState<User | null>(null);
  const main = useRef<HTMLElement>(null);
  const name = route.value.name;
  useEffect(() => {
    api.get<{ authenticated: boolean; user: User | null }>('/api/auth/status').then((status) => {
      if (!status.authenticated) window.location.assign('/');
      else {
        setUser(status.user);
        if (status.user) actor.value = `human:${status.user.username}`;
      }
    }).catch(() => undefined);
    void loadVocabulary();
    void loadOnboarding();
    const poll = () => void refreshPending().catch(() => undefined);
    poll();
    const timer = window.setInterval(poll, 30000);
    window.addEventListener('focus', poll);
    return () => {
      window.clearInterval(timer);
      window.removeEventListener('focus', poll);
    };
  }, []);
  // A new view takes the focus away from the link that opened it, so keyboard and screen reader
  // users start at its top.
  useEffect(() => {
    const active = document.activeElement as HTMLElement | null;
    if (active && active.closest('nav')) main.current?.focus({ preventScroll: true });
  }, [name]);
  // Every move to another address also brings the count of proposals waiting for review up to date.
  useEffect(() => {
    void refreshPending().catch(() => undefined);
  }, [route.value]);
  return (
    <>
      <Header user={user} />
      <main id="main" ref={main} tabIndex={-1}>
        <OnboardingNote />
        <CurrentView />
      </main>
      <Toasts />
    </>
  );
}

const root = document.getElementById('app');
// A page opened on the graph starts reading it at once, while the application starts: the graph
// view, when it opens, takes the graph read meanwhile.
if (root && route.value.name === 'graph') graphClient.refresh();
if (root) {
  root.replaceChildren();
  render(<App />, root);
}
