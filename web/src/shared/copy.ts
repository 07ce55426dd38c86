// Copy buttons: a button with data-copy="ID" copies the text of the element with that id and says
// so on the button for a moment (the button's text is announced to screen readers).

export async function copyText(text: string): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    // The clipboard interface can be refused; fall back to a selection and the copy command.
    const area = document.createElement('textarea');
    area.value = text;
    area.setAttribute('readonly', '');
    area.style.position = 'fixed';
    area.style.opacity = '0';
    document.body.appendChild(area);
    area.select();
    let done = false;
    try {
      done = document.execCommand('copy');
    } catch {
      done = false;
    }
    area.remove();
    return done;
  }
}

export function attachCopyButtons(root: ParentNode = document): void {
  root.querySelectorAll<HTMLButtonElement>('button[data-copy]').forEach((button) => {
    const label = button.textContent ?? 'Copy';
    button.addEventListener('click', async () => {
      const source = document.getElementById(button.dataset.copy ?? '');
      if (!source) return;
      const done = await copyText(source.textContent ?? '');
      button.textContent = done ? 'Copied' : 'Copy failed: select the text';
      window.setTimeout(() => {
        button.textContent = label;
      }, 2000);
    });
  });
}
