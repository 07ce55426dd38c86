// The sign-in page's script. The page's form works without it (a plain form post); with it the
// page signs in through the JSON route, shows the server's own message on failure, and tells a
// first-time owner how to create the account.
import { attachCopyButtons } from './shared/copy';
import { applyTheme } from './shared/theme';

applyTheme();

const UNREACHABLE = 'Could not reach Tessalin. Check that the server is still running, then try again.';

function element<T extends HTMLElement>(id: string): T {
  return document.getElementById(id) as T;
}

async function checkStatus(): Promise<void> {
  try {
    const answer = await fetch('/api/auth/status', { credentials: 'same-origin', cache: 'no-store' });
    if (!answer.ok) return;
    const status = (await answer.json()) as { configured: boolean; authenticated: boolean };
    if (status.authenticated) {
      window.location.replace('/');
      return;
    }
    if (!status.configured) showFirstRun();
  } catch {
    // The form stays usable; a failure is reported when the owner signs in.
  }
}

function showFirstRun(): void {
  element('first-run').hidden = false;
  element('login-form').hidden = true;
}

async function signIn(event: SubmitEvent): Promise<void> {
  event.preventDefault();
  const form = event.currentTarget as HTMLFormElement;
  const error = element<HTMLParagraphElement>('login-error');
  const button = form.querySelector<HTMLButtonElement>('button[type=submit]')!;
  const data = new FormData(form);
  button.disabled = true;
  error.textContent = '';
  try {
    const answer = await fetch('/api/auth/login', {
      method: 'POST',
      credentials: 'same-origin',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ username: String(data.get('username') ?? ''), password: String(data.get('password') ?? '') }),
    });
    if (answer.ok) {
      window.location.replace('/');
      return;
    }
    let message = 'Sign in failed.';
    try {
      const body = (await answer.json()) as { error?: string };
      if (body.error) message = body.error;
    } catch {
      // Keep the general message.
    }
    if (message === 'Account setup is required on this machine') showFirstRun();
    error.textContent = message;
    element<HTMLInputElement>('password').select();
  } catch {
    error.textContent = UNREACHABLE;
  } finally {
    button.disabled = false;
  }
}

element<HTMLFormElement>('login-form').addEventListener('submit', (event) => void signIn(event as SubmitEvent));
attachCopyButtons();
void checkStatus();
