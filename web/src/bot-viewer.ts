// The bot screen viewer. The live view of a bot's screen is not part of this build; the viewer says
// so wherever a page asks for it, instead of showing an empty frame.
const MESSAGE = 'The live view of a bot screen is not available in this build; there is nothing to show here yet.';

for (const place of Array.from(document.querySelectorAll<HTMLElement>('[data-bot-viewer]'))) {
  const note = document.createElement('p');
  note.className = 'notice';
  note.setAttribute('role', 'status');
  note.textContent = MESSAGE;
  place.replaceChildren(note);
}
