// The bot screen viewer: opens the screen WebSocket of a bot (no subprotocol), draws each binary
// frame that is a PNG or JPEG picture on a canvas, and says plainly what it could not draw and
// when and why the stream ended. Nothing the stream carries is ever run or put into the page as
// markup: pictures go through the browser's image decoder onto a canvas, everything else is only
// counted and reported.
//
// The app loads this file on demand and calls window.tessalinBotViewer.open(place, options).

export type EndReason = 'refused' | 'closed' | 'stopped';

export interface ViewerOptions {
  bot: string;
  ticket: string;
  // Called once when the stream ends, with how long it was open (0 when it never opened).
  onEnd?: (reason: EndReason, openedMs: number, code: number) => void;
  onFrame?: (frames: number) => void;
}

export interface Viewer {
  stop(): void;
  readonly frames: number;
  readonly undrawn: number;
}

const TICKET = /^[A-Za-z0-9_-]{43}$/;
const MAX_FRAME = 16 * 1024 * 1024;

function pictureType(bytes: Uint8Array): string | null {
  if (bytes.length >= 8 && bytes[0] === 0x89 && bytes[1] === 0x50 && bytes[2] === 0x4e && bytes[3] === 0x47) return 'image/png';
  if (bytes.length >= 3 && bytes[0] === 0xff && bytes[1] === 0xd8 && bytes[2] === 0xff) return 'image/jpeg';
  return null;
}

function element<K extends keyof HTMLElementTagNameMap>(tag: K, className: string, text = ''): HTMLElementTagNameMap[K] {
  const node = document.createElement(tag);
  node.className = className;
  if (text) node.textContent = text;
  return node;
}

export function open(place: HTMLElement, options: ViewerOptions): Viewer {
  const canvas = element('canvas', 'bot-screen-canvas');
  canvas.width = 0;
  canvas.height = 0;
  canvas.setAttribute('role', 'img');
  canvas.setAttribute('aria-label', `Live screen of ${options.bot}`);
  const status = element('p', 'bot-screen-status muted small');
  status.setAttribute('role', 'status');
  status.setAttribute('aria-live', 'polite');
  const problems = element('p', 'bot-screen-problems small');
  problems.hidden = true;
  place.replaceChildren(canvas, status, problems);

  let frames = 0;
  let undrawn = 0;
  let openedAt = 0;
  let ended = false;
  let drawing = false;
  let next: Blob | null = null;
  const context = canvas.getContext('2d');

  const report = (text: string) => {
    problems.hidden = false;
    problems.textContent = text;
  };
  const note = (why: string) => {
    undrawn += 1;
    report(undrawn === 1
      ? `1 message from the screen service could not be shown and was ignored: ${why}.`
      : `${undrawn} messages from the screen service could not be shown and were ignored; the last was ${why}.`);
  };
  const shown = () => {
    status.textContent = `Live · ${frames} frame${frames === 1 ? '' : 's'} shown`;
  };

  // Only the newest picture waiting is drawn next, so a slow decode never builds a backlog.
  const draw = async () => {
    if (drawing) return;
    drawing = true;
    while (next && !ended) {
      const blob = next;
      next = null;
      try {
        const bitmap = await createImageBitmap(blob);
        if (canvas.width !== bitmap.width || canvas.height !== bitmap.height) {
          canvas.width = bitmap.width;
          canvas.height = bitmap.height;
        }
        context?.drawImage(bitmap, 0, 0);
        bitmap.close();
        frames += 1;
        shown();
        options.onFrame?.(frames);
      } catch {
        note('a picture that could not be decoded');
      }
    }
    drawing = false;
  };

  if (!TICKET.test(options.ticket)) {
    ended = true;
    status.textContent = 'The screen service gave no usable viewer ticket, so the live view cannot open.';
    queueMicrotask(() => options.onEnd?.('refused', 0, 0));
    return { stop() {}, get frames() { return frames; }, get undrawn() { return undrawn; } };
  }

  const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
  const url = `${scheme}//${location.host}/api/bots/${encodeURIComponent(options.bot)}/screen/ws?ticket=${options.ticket}`;
  status.textContent = 'Connecting to the screen…';
  const socket = new WebSocket(url);
  socket.binaryType = 'arraybuffer';
  socket.onopen = () => {
    openedAt = performance.now();
    status.textContent = 'Live · waiting for the first frame';
  };
  socket.onmessage = (event: MessageEvent) => {
    if (typeof event.data === 'string') {
      note('a text message, not a picture');
      return;
    }
    const bytes = new Uint8Array(event.data as ArrayBuffer);
    if (bytes.length > MAX_FRAME) return note('a frame larger than 16 MiB');
    const type = pictureType(bytes);
    if (!type) return note('binary data that is not a PNG or JPEG picture');
    next = new Blob([bytes], { type });
    void draw();
  };
  socket.onclose = (event: CloseEvent) => {
    if (ended) return;
    ended = true;
    const openedMs = openedAt ? performance.now() - openedAt : 0;
    status.textContent = openedAt ? 'The stream has ended.' : 'The screen connection could not be opened.';
    options.onEnd?.(openedAt ? 'closed' : 'refused', openedMs, event.code);
  };
  return {
    stop() {
      if (ended) return;
      ended = true;
      socket.close();
      status.textContent = 'You closed the live view.';
      options.onEnd?.('stopped', openedAt ? performance.now() - openedAt : 0, 1000);
    },
    get frames() { return frames; },
    get undrawn() { return undrawn; },
  };
}

declare global {
  interface Window {
    tessalinBotViewer?: { open: typeof open };
  }
}

window.tessalinBotViewer = { open };
