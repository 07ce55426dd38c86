// Record bodies are written by agents and must stay inert: raw HTML in a body is shown as text
// (markdown-it with html off), the rendered HTML goes through DOMPurify, images load only from the
// vault's own attachments, links to other sites open in a new tab without a referrer, and wiki
// links and links to other notes become links inside the application.
import DOMPurify from 'dompurify';
import MarkdownIt from 'markdown-it';

const md = new MarkdownIt({ html: false, linkify: true, typographer: false });

// [[Target]] and [[Target|label]]; an escaped "\[[" never reaches this rule.
md.inline.ruler.before('link', 'wikilink', (state, silent) => {
  const start = state.pos;
  if (state.src.charCodeAt(start) !== 0x5b || state.src.charCodeAt(start + 1) !== 0x5b) return false;
  const end = state.src.indexOf(']]', start + 2);
  if (end < 0) return false;
  const inner = state.src.slice(start + 2, end);
  if (!inner || inner.includes('\n') || inner.includes(']')) return false;
  if (!silent) {
    const bar = inner.indexOf('|');
    const target = (bar < 0 ? inner : inner.slice(0, bar)).trim();
    const label = (bar < 0 ? inner : inner.slice(bar + 1)).trim() || target;
    const open = state.push('link_open', 'a', 1);
    open.attrs = [['href', goHref(target)], ['class', 'wikilink']];
    const text = state.push('text', '', 0);
    text.content = label;
    state.push('link_close', 'a', -1);
  }
  state.pos = end + 2;
  return true;
});

const SCHEME = /^[A-Za-z][A-Za-z0-9+.-]*:/;

export function goHref(target: string): string {
  return `#/go/${encodeURIComponent(target)}`;
}

// A Markdown link to another note ("beta.md", "./beta.md", "records/beta.md") goes through the
// same resolution as a wiki link.
function noteTarget(href: string): string | null {
  if (!href || href.startsWith('#') || href.startsWith('/') || SCHEME.test(href)) return null;
  let target = href;
  try {
    target = decodeURIComponent(href);
  } catch {
    // Keep the text as written.
  }
  target = target.split('#', 1)[0].trim();
  if (!/\.md$/i.test(target)) return null;
  return target.replace(/^\.\//, '');
}

const defaultLinkOpen = md.renderer.rules.link_open ?? ((tokens, idx, options, _env, self) => self.renderToken(tokens, idx, options));
md.renderer.rules.link_open = (tokens, idx, options, env, self) => {
  const token = tokens[idx];
  const href = String(token.attrGet('href') ?? '');
  const note = String(token.attrGet('class')) === 'wikilink' ? null : noteTarget(href);
  if (note !== null) {
    token.attrSet('href', goHref(note));
    token.attrSet('class', 'wikilink');
  }
  return defaultLinkOpen(tokens, idx, options, env, self);
};

function allowedImage(src: string): boolean {
  return src.startsWith('/api/attachment/') || /^data:image\/(png|jpeg|gif|webp);/i.test(src);
}

// An image from elsewhere is not fetched: the owner sees its description and where it lives.
md.renderer.rules.image = (tokens, idx) => {
  const token = tokens[idx];
  const src = String(token.attrGet('src') ?? '');
  const alt = md.utils.escapeHtml(token.content || 'image');
  if (allowedImage(src)) return `<img src="${md.utils.escapeHtml(src)}" alt="${alt}" loading="lazy">`;
  return `<span class="blocked-image" title="Images from other places are not loaded">Image not loaded: ${alt} <span class="muted">(${md.utils.escapeHtml(src)})</span></span>`;
};

// A list takes one direction from its items' text, so its markers stay on one side.
const BLOCKS = new Set(['P', 'UL', 'OL', 'H1', 'H2', 'H3', 'H4', 'H5', 'H6', 'BLOCKQUOTE', 'TD', 'TH', 'DT', 'DD']);

DOMPurify.addHook('afterSanitizeAttributes', (node) => {
  if (!(node instanceof Element)) return;
  if (BLOCKS.has(node.tagName)) node.setAttribute('dir', 'auto');
  // A code block can scroll sideways; keyboard users reach it with Tab.
  if (node.tagName === 'PRE') node.setAttribute('tabindex', '0');
  if (node.tagName === 'A') {
    const href = node.getAttribute('href') ?? '';
    if (href.startsWith('#/')) return;
    if (/^(https?:|mailto:)/i.test(href)) {
      node.setAttribute('target', '_blank');
      node.setAttribute('rel', 'noopener noreferrer nofollow');
    } else {
      node.removeAttribute('href');
    }
  }
  if (node.tagName === 'IMG' && !allowedImage(node.getAttribute('src') ?? '')) node.removeAttribute('src');
});

const PURIFY = {
  FORBID_TAGS: ['style', 'iframe', 'frame', 'form', 'input', 'textarea', 'select', 'button', 'object', 'embed',
    'svg', 'math', 'link', 'meta', 'base', 'audio', 'video', 'source', 'picture', 'track', 'template'],
  FORBID_ATTR: ['style', 'srcset', 'formaction', 'ping', 'background', 'poster', 'action'],
  ALLOW_DATA_ATTR: false,
};

export function renderMarkdown(body: string): string {
  return DOMPurify.sanitize(md.render(body), PURIFY) as unknown as string;
}
