// An article body's HTML in the service's document format.
import { errorText, nonBlank, segment } from './values.js';

const CHECKOUT_URL = '%%checkout_url%%';
const DEFAULT_CAPTION = 'Thanks for reading! Subscribe for free to receive new posts and support my work.';
const MEDIA_SOURCE = /^ivlo-media:(\d+)$/;
const CONTAINERS = new Set(['div', 'section', 'article', 'figure', 'figcaption', 'header', 'footer', 'main', 'pre',
  'table', 'tr']);
const MARK_TAGS = {
  strong: 'strong', b: 'strong', em: 'em', i: 'em', strike: 'strike', s: 'strike', del: 'strike', code: 'code',
  sup: 'superscript', sub: 'subscript',
};

export function emptyParagraph() {
  return { type: 'paragraph', attrs: { textAlign: null } };
}

function paragraph(nodes) {
  const p = emptyParagraph();
  if (nodes.length > 0) p.content = nodes;
  return p;
}

function specialBlock(el) {
  const kind = el.getAttribute('data-ivlo-substack-block');
  if (kind !== 'subscribe' && kind !== 'subscribe-caption' && kind !== 'paywall') return null;
  if (kind === 'paywall') return { type: 'paywall' };
  const text = nonBlank(el.getAttribute('data-label')) ?? 'Subscribe';
  if (kind === 'subscribe') return { type: 'button', attrs: { url: CHECKOUT_URL, text, action: null, class: null } };
  const marked = el.querySelector('[data-ivlo-substack-caption]');
  const caption = (marked ? nonBlank(marked.textContent) : undefined) ??
    nonBlank(el.getAttribute('data-caption')) ?? DEFAULT_CAPTION;
  return {
    type: 'subscribeWidget',
    attrs: { url: CHECKOUT_URL, text, language: nonBlank(el.getAttribute('data-language')) ?? 'en' },
    content: [{ type: 'ctaCaption', content: [{ type: 'text', text: caption }] }],
  };
}

// The body's HTML in the service's document format. The HTML is parsed inert (no
// script runs, nothing loads) and only its structure and text are carried over.
export function htmlToDocument(html, ctx) {
  let body;
  try {
    body = new DOMParser().parseFromString(String(html), 'text/html').body;
  } catch (e) {
    return { error: 'parse bodyHtml: ' + errorText(e) };
  }
  const blocks = [];
  let buffer = [];
  let mediaError;

  const take = () => {
    const nodes = buffer;
    buffer = [];
    return nodes;
  };
  const flush = () => {
    const nodes = take();
    if (nodes.some((n) => n.type === 'hardBreak' || (n.type === 'text' && n.text.trim() !== ''))) {
      blocks.push(paragraph(nodes));
    }
  };

  function image(src) {
    const m = MEDIA_SOURCE.exec(src ?? '');
    if (!m) return;
    const n = Number(m[1]);
    if (n >= ctx.mediaCount) {
      mediaError = 'bodyHtml references media[' + n + '] but payload has ' + ctx.mediaCount + ' media';
      return;
    }
    const up = ctx.uploads.get(n);
    if (!up) {
      mediaError = 'media[' + n + '] referenced by bodyHtml was not uploaded';
      return;
    }
    flush();
    blocks.push({
      type: 'captionedImage',
      content: [{
        type: 'image2',
        attrs: {
          src: up.url,
          height: up.height ?? null,
          width: up.width ?? null,
          bytes: up.bytes ?? null,
          type: up.contentType ?? null,
          internalRedirect: ctx.base + '/i/' + segment(ctx.draftId) + '?img=' + encodeURIComponent(up.url),
          belowTheFold: false,
          topImage: false,
          alt: null,
          title: null,
          href: null,
        },
      }],
    });
  }

  function special(el) {
    const block = specialBlock(el);
    if (!block) return false;
    flush();
    blocks.push(block);
    return true;
  }

  function inline(node, marks) {
    if (node.nodeType === Node.TEXT_NODE) {
      const text = node.data.replace(/\s+/g, ' ');
      if (text === '') return;
      const t = { type: 'text', text };
      if (marks.length > 0) t.marks = marks.map((m) => JSON.parse(JSON.stringify(m)));
      buffer.push(t);
      return;
    }
    if (node.nodeType !== Node.ELEMENT_NODE) return;
    if (special(node)) return;
    const tag = node.localName;
    if (tag === 'br') {
      buffer.push({ type: 'hardBreak' });
      return;
    }
    if (tag === 'img') {
      image(node.getAttribute('src'));
      return;
    }
    let mark;
    if (Object.hasOwn(MARK_TAGS, tag)) mark = { type: MARK_TAGS[tag] };
    const href = tag === 'a' ? node.getAttribute('href') : null;
    if (href !== null && href !== '') mark = { type: 'link', attrs: { href } };
    const inner = mark && !marks.some((m) => m.type === mark.type) ? [...marks, mark] : marks;
    for (const child of node.childNodes) inline(child, inner);
  }

  function inlineChildren(el) {
    for (const child of el.childNodes) inline(child, []);
  }

  function block(node) {
    if (node.nodeType !== Node.ELEMENT_NODE) {
      inline(node, []);
      return;
    }
    if (special(node)) return;
    const tag = node.localName;
    if (tag === 'p') {
      flush();
      inlineChildren(node);
      flush();
    } else if (/^h[1-6]$/.test(tag)) {
      flush();
      inlineChildren(node);
      const nodes = take();
      const heading = { type: 'heading', attrs: { level: Number(tag[1]) } };
      if (nodes.length > 0) heading.content = nodes;
      blocks.push(heading);
    } else if (tag === 'ul' || tag === 'ol') {
      flush();
      const items = [];
      for (const li of node.children) {
        if (li.localName !== 'li') continue;
        inlineChildren(li);
        items.push({ type: 'listItem', content: [paragraph(take())] });
      }
      if (items.length > 0) blocks.push({ type: tag === 'ol' ? 'orderedList' : 'bulletList', content: items });
    } else if (tag === 'blockquote') {
      flush();
      const paragraphs = [];
      const ps = Array.prototype.filter.call(node.children, (c) => c.localName === 'p');
      if (ps.length > 0) {
        for (const p of ps) {
          inlineChildren(p);
          paragraphs.push(paragraph(take()));
        }
      } else {
        inlineChildren(node);
        paragraphs.push(paragraph(take()));
      }
      blocks.push({ type: 'blockquote', content: paragraphs });
    } else if (tag === 'hr') {
      flush();
      blocks.push({ type: 'horizontalRule' });
    } else if (tag === 'img') {
      image(node.getAttribute('src'));
    } else if (tag === 'br') {
      flush();
    } else if (CONTAINERS.has(tag)) {
      flush();
      for (const child of node.childNodes) block(child);
      flush();
    } else {
      inline(node, []);
    }
  }

  for (const child of body.childNodes) block(child);
  flush();
  if (mediaError !== undefined) return { error: mediaError };
  return { doc: { type: 'doc', content: blocks.length > 0 ? blocks : [emptyParagraph()] } };
}
