// The desktop client's remote mode: the desktop host marks <body data-storage-mode="remote"> and
// every route of the application then goes through it to the team's central server. Here: whether
// the application runs so, and the header's note of which server the desktop is connected to, with
// a link to the desktop's connection guide.
import { useEffect, useState } from 'preact/hooks';

export function remoteMode(): boolean {
  return document.body.dataset.storageMode === 'remote';
}

export function RemoteServer() {
  const [server, setServer] = useState<string | null>(null);
  useEffect(() => {
    if (!remoteMode()) return;
    let live = true;
    fetch('/api/desktop/connection', { credentials: 'same-origin', cache: 'no-store' })
      .then((answer) => (answer.ok ? answer.json() : null))
      .then((body) => {
        if (live && body && typeof body.server === 'string') setServer(body.server);
      })
      .catch(() => undefined);
    return () => {
      live = false;
    };
  }, []);
  if (!remoteMode()) return null;
  return (
    <a class="remote-server quiet" href="/connect" title="This desktop works on the vault of this server. Open the connection guide.">
      <span>Connected to </span>
      <bdi dir="ltr">{server ? new URL(server).host : 'server'}</bdi>
    </a>
  );
}
