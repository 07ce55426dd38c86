// The owner's panels beyond the records: chat, people and photos, attachments, import, backups,
// the credential vault, bot runtimes and the profile. The frame asks here for the view an address names and
// shows the menu that reaches them.
import { useEffect, useRef } from 'preact/hooks';
import { href, route } from './router';
import { AttachmentsView } from './views/attachments';
import { BackupsView } from './views/backups';
import { BotsView } from './views/bots';
import { ChatView } from './views/chat';
import { ImportView } from './views/import';
import { PeopleView } from './views/people';
import { PhotosView } from './views/photos';
import { ProfileView } from './views/profile';
import { SecureView } from './views/secure';

export { loadOnboarding, OnboardingNote } from './views/profile';

const MENU = [
  { name: 'people', label: 'People' },
  { name: 'photos', label: 'Photos' },
  { name: 'attachments', label: 'Attachments' },
  { name: 'import', label: 'Import' },
  { name: 'backup', label: 'Backups' },
  { name: 'secure', label: 'Credential vault' },
  { name: 'bots', label: 'Bots' },
  { name: 'profile', label: 'Profile' },
];

export function panelView(name: string, parts: string[]) {
  switch (name) {
    case 'chat': return <ChatView />;
    case 'people': return <PeopleView key={parts[0] ?? ''} id={parts[0] ?? ''} />;
    case 'photos': return <PhotosView id={parts[0] ?? ''} />;
    case 'attachments': return <AttachmentsView id={parts[0] ?? ''} />;
    case 'import': return <ImportView />;
    case 'backup': return <BackupsView />;
    case 'secure': return <SecureView tab={parts[0] ?? ''} />;
    case 'profile': return <ProfileView />;
    case 'bots': return <BotsView id={parts[0] ?? ''} />;
    default: return null;
  }
}

// A disclosure menu of the panels; it closes when a panel is chosen or the focus leaves it.
export function PanelsMenu() {
  const menu = useRef<HTMLDetailsElement>(null);
  const current = route.value.name;
  useEffect(() => {
    if (menu.current) menu.current.open = false;
  }, [current]);
  const inside = MENU.some((item) => item.name === current);
  return (
    <details class="panels-menu" ref={menu} onFocusOut={(event) => {
      if (menu.current && !menu.current.contains(event.relatedTarget as Node | null)) menu.current.open = false;
    }} onKeyDown={(event) => {
      if (event.key === 'Escape' && menu.current?.open) {
        menu.current.open = false;
        menu.current.querySelector('summary')?.focus();
      }
    }}>
      <summary aria-current={inside ? 'page' : undefined}>More</summary>
      <ul>
        {MENU.map((item) => (
          <li key={item.name}><a href={href(item.name)} aria-current={current === item.name ? 'page' : undefined}>{item.label}</a></li>
        ))}
      </ul>
    </details>
  );
}
