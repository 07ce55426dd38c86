// The colour scheme: the system's by default, or the owner's choice kept in this browser.
export type Theme = 'system' | 'light' | 'dark';

const KEY = 'tessalin.theme';

export function storedTheme(): Theme {
  try {
    const value = localStorage.getItem(KEY);
    if (value === 'light' || value === 'dark') return value;
  } catch {
    // Storage may be refused (private windows); the system scheme then applies.
  }
  return 'system';
}

export function applyTheme(theme: Theme = storedTheme()): void {
  const root = document.documentElement;
  if (theme === 'system') root.removeAttribute('data-theme');
  else root.setAttribute('data-theme', theme);
}

export function saveTheme(theme: Theme): void {
  try {
    if (theme === 'system') localStorage.removeItem(KEY);
    else localStorage.setItem(KEY, theme);
  } catch {
    // Not kept, but still applied for this page.
  }
  applyTheme(theme);
}

export function effectiveDark(): boolean {
  const theme = storedTheme();
  if (theme !== 'system') return theme === 'dark';
  return window.matchMedia('(prefers-color-scheme: dark)').matches;
}
