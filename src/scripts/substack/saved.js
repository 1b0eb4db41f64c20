// The user's saved list, one page at a time, in the host's item shape.
import { SERVICE_HOST, SERVICE_ORIGIN, sessionRead } from './http.js';
import { defined, errorText, isObject, nonBlank, present } from './values.js';

const SAVED_TEXT_CUT = 5000;

// Value rules of the saved list: each takes its candidates in order and stops at the first hit.
function asRecord(v) {
  return isObject(v) && !Array.isArray(v) ? v : undefined;
}

function firstOf(list) {
  return Array.isArray(list) ? asRecord(list[0]) : undefined;
}

function firstText(...candidates) {
  for (const c of candidates) {
    const t = nonBlank(c);
    if (t !== undefined) return t;
  }
  return undefined;
}

function firstId(...candidates) {
  for (const c of candidates) {
    if (typeof c === 'number' && Number.isFinite(c)) return String(c);
    const t = nonBlank(c);
    if (t !== undefined) return t.replace(/^[pc]-/, '');
  }
  return undefined;
}

function firstTime(...candidates) {
  for (const c of candidates) {
    if (typeof c === 'number' && Number.isFinite(c)) return c;
    const t = nonBlank(c);
    if (t === undefined) continue;
    const ms = Date.parse(t);
    if (!Number.isNaN(ms)) return ms;
  }
  return undefined;
}

// The service writes some times in seconds; no time in milliseconds is that small.
function firstTimeMs(...candidates) {
  const v = firstTime(...candidates);
  return v !== undefined && v > 0 && v < 10000000000 ? v * 1000 : v;
}

function cleanHandle(v) {
  const t = firstText(v);
  return t === undefined ? undefined : t.replace(/^@+/, '') || undefined;
}

// Only the first text is looked at: a link the service gave but that is unusable is not replaced by another.
function firstUrl(...candidates) {
  const t = candidates.map(nonBlank).find(present);
  if (t === undefined) return undefined;
  try {
    const url = new URL(t, SERVICE_ORIGIN);
    return url.protocol === 'https:' || url.protocol === 'http:' ? url.href : undefined;
  } catch {
    return undefined;
  }
}

// A subdomain that would make another host (a slash, an at-sign, a port…) gives no home.
function subdomainHome(subdomain) {
  const host = (subdomain + '.' + SERVICE_HOST).toLowerCase();
  try {
    const url = new URL('https://' + host + '/');
    return url.host === host ? url.href : undefined;
  } catch {
    return undefined;
  }
}

function publicationHomeUrl(p) {
  if (p === undefined) return undefined;
  const base = firstUrl(p.base_url, p.baseUrl);
  if (base !== undefined) return base;
  const domain = firstText(p.custom_domain, p.customDomain);
  if (domain !== undefined) return firstUrl('https://' + domain.replace(/^https?:\/\//, ''));
  const subdomain = firstText(p.subdomain);
  return subdomain === undefined ? undefined : subdomainHome(subdomain);
}

// Walked without recursion: a deeply nested answer must not overflow the page's stack.
function documentText(d) {
  const root = asRecord(d);
  if (root === undefined || !Array.isArray(root.content)) return undefined;
  const texts = [];
  const pending = root.content.slice().reverse();
  while (pending.length > 0) {
    const node = asRecord(pending.pop());
    if (node === undefined) continue;
    const t = firstText(node.text);
    if (t !== undefined) texts.push(t);
    if (Array.isArray(node.content)) for (let i = node.content.length - 1; i >= 0; i -= 1) pending.push(node.content[i]);
  }
  return texts.join(' ').replace(/\s+/g, ' ').trim() || undefined;
}

// Optional keys are written only when they hold something: no empty text, no time of 0.
function savedItem(required, optional) {
  const item = { ...required };
  for (const [k, v] of optional) if (v) item[k] = v;
  return item;
}

function normalizeSavedPost(entry, post) {
  const byline = firstOf(post.publishedBylines);
  const bylineUser = byline === undefined ? undefined : firstOf(byline.publicationUsers);
  const publication = asRecord(entry.publication) ?? asRecord(post.publication) ?? asRecord(bylineUser?.publication);
  const author = asRecord(entry.user) ?? asRecord(post.user) ?? asRecord(post.publishedByline) ?? byline;
  const home = publicationHomeUrl(publication);
  const slug = firstText(post.slug);
  const id = firstId(post.id, post.post_id, entry.entity_key);
  let url = firstUrl(post.canonical_url, post.canonicalUrl, post.url, entry.url, entry.permalink);
  if (url === undefined && home !== undefined && slug !== undefined) {
    // The slug stays one segment of the path, whatever it holds.
    const segment = encodeURIComponent(slug);
    if (segment !== '.' && segment !== '..') url = new URL('/p/' + segment, home).href;
  }
  if (!id || !url) return undefined;
  return savedItem({
    externalId: 'post:' + id,
    kind: 'post',
    url,
    title: firstText(post.title, post.draft_title) ?? 'Untitled Substack post',
  }, [
    ['excerpt', firstText(post.body_text, post.truncated_body_text, post.description, post.subtitle)?.slice(0, SAVED_TEXT_CUT)],
    ['authorName', firstText(author?.name, author?.display_name, post.byline)],
    ['authorHandle', cleanHandle(author?.handle)],
    ['authorAvatarUrl', firstUrl(author?.photo_url, author?.photoUrl, author?.profile_image, publication?.logo_url)],
    ['publicationName', firstText(publication?.name)],
    ['publicationUrl', home],
    ['imageUrl', firstUrl(post.cover_image, post.coverImage, post.image_url)],
    ['publishedAt', firstTimeMs(post.post_date, post.published_at, post.created_at)],
    ['savedAt', firstTimeMs(entry.saved_at, entry.created_at)],
  ]);
}

function noteTitle(text, name) {
  if (text !== undefined) return text.length <= 120 ? text : text.slice(0, 117).trimEnd() + '\u2026';
  return name !== undefined ? name + ' on Substack' : 'Saved Substack Note';
}

function normalizeSavedNote(entry, note) {
  const publication = asRecord(entry.publication) ?? asRecord(note.publication);
  const user = asRecord(entry.user) ?? asRecord(note.user);
  const id = firstId(note.id, note.comment_id, entry.entity_key);
  // The first handle given decides, even when it is blank.
  const handle = cleanHandle([user?.handle, note.handle, note.user_handle].find(present));
  const name = firstText(user?.name, user?.display_name, note.name, note.user_name);
  const text = (firstText(note.body, note.body_text, note.truncated_body_text) ?? documentText(note.body_json))
    ?.slice(0, SAVED_TEXT_CUT);
  const attachment = firstOf(note.attachments);
  let url = firstUrl(note.canonical_url, note.url, entry.url, entry.permalink);
  if (url === undefined && id) {
    const tail = '/note/c-' + encodeURIComponent(id);
    url = SERVICE_ORIGIN + (handle !== undefined ? '/@' + encodeURIComponent(handle) + tail : '/p' + tail);
  }
  if (!id || !url) return undefined;
  return savedItem({
    externalId: 'note:' + id,
    kind: 'note',
    url,
    title: noteTitle(text, name),
  }, [
    ['excerpt', text],
    ['authorName', name],
    ['authorHandle', handle],
    ['authorAvatarUrl', firstUrl(user?.photo_url, user?.photoUrl, user?.profile_image, note.photo_url)],
    ['publicationName', firstText(publication?.name)],
    ['publicationUrl', publicationHomeUrl(publication)],
    ['imageUrl', firstUrl(note.image_url, attachment?.imageUrl, attachment?.image_url)],
    ['publishedAt', firstTimeMs(note.date, note.created_at)],
    ['savedAt', firstTimeMs(entry.saved_at, entry.created_at)],
  ]);
}

function normalizeSavedListEntry(entry) {
  const e = asRecord(entry);
  if (e === undefined) return undefined;
  const post = asRecord(e.post);
  if (post !== undefined) return normalizeSavedPost(e, post);
  const note = asRecord(e.comment) ?? asRecord(e.note);
  return note === undefined ? undefined : normalizeSavedNote(e, note);
}

function normalizeSavedPage(answer, status) {
  if (asRecord(answer) === undefined) return { ok: false, items: [], error: 'saved response was not a JSON object' };
  const raw = Array.isArray(answer.items) ? answer.items : [];
  const items = raw.map(normalizeSavedListEntry).filter((item) => item !== undefined);
  return defined([
    ['ok', true],
    ['items', items],
    ['nextCursor', firstText(answer.nextCursor, answer.next_cursor)],
    ['debug', 'saved raw=' + raw.length + ' normalized=' + items.length + ' status=' + status],
  ]);
}

export async function readBookmarks(request) {
  try {
    const r = present(request) ? request : {};
    const query = new URLSearchParams();
    query.append('filter', present(r.filter) ? r.filter : 'all');
    if (present(r.cursor) && r.cursor !== '') query.append('cursor', r.cursor);
    let res;
    try {
      res = await sessionRead('/api/v1/reader/saved?' + query.toString());
    } catch (e) {
      return { ok: false, items: [], error: errorText(e) };
    }
    if (!res.ok) {
      const expired = res.status === 401 || res.status === 403;
      return { ok: false, items: [], error: 'saved ' + res.status + (expired ? ': Substack session expired' : '') };
    }
    let answer;
    try {
      answer = await res.json();
    } catch {
      return { ok: false, items: [], error: 'saved response was not JSON' };
    }
    return normalizeSavedPage(answer, res.status);
  } catch (e) {
    // A request object that cannot be read (a throwing getter, a filter with no text form) still gets an answer.
    return { ok: false, items: [], error: errorText(e) };
  }
}
