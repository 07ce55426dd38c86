// The bot screen viewer. Bot runtimes are not part of this version of Tessalin; the viewer says so
// wherever a page asks for it, instead of showing an empty frame.
const MESSAGE = 'Bot runtimes arrive in a later version of Tessalin; there is nothing to show here yet.';

for (const place of Array.from(document.querySelectorAll<HTMLElement>('[data-bot-viewer]'))) {
  const note = document.createElement('p');
  note.className = 'notice';
  note.setAttribute('role', 'status');
  note.textContent = MESSAGE;
  place.replaceChildren(note);
}
