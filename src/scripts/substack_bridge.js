// Runs at document start in every page of the publishing service's views, before the
// page's own scripts: it only declares, touches neither the document nor the network,
// and leaves window.__ivloSubstack as its one visible trace.
(function () {
  'use strict';

  // Address patterns of the service's images (build settings), compared as plain text.
  const IMAGE_CDN_HOST = '@IVLO_SUBSTACK_IMAGE_CDN_HOST@';
  const IMAGE_BUCKET = '@IVLO_SUBSTACK_IMAGE_BUCKET@';

  // A successful answer from one of these proves the session is signed in.
  const authenticatedPaths = new Set([
    '/api/v1/user/profile/self',
    '/api/v1/user/self',
    '/api/v1/reader/user',
    '/api/v1/settings',
  ]);

  const PROFILE_PATHS = [
    '/api/v1/user/profile/self',
    '/api/v1/user/self',
    '/api/v1/reader/user',
    '/api/v1/subscriptions?tvOnly=true',
    '/api/v1/settings',
  ];

  const NOT_AVAILABLE = 'not available in this build';

  const present = (v) => v !== null && v !== undefined;
  const isObject = (v) => v !== null && typeof v === 'object';
  const isSuccess = (status) => status >= 200 && status <= 299;

  // A trimmed text with something other than white space in it, else undefined.
  function nonBlank(v) {
    if (typeof v !== 'string') return undefined;
    const t = v.trim();
    return t === '' ? undefined : t;
  }

  // Keys whose value is undefined are left out, so the object is what the host's JSON sees.
  function defined(entries) {
    const out = {};
    for (const [k, v] of entries) if (v !== undefined) out[k] = v;
    return out;
  }

  // The page's own fetch, looked up at call time, so cookies and any wrapper of the page apply.
  function sessionRead(path) {
    return fetch(path, { method: 'GET', credentials: 'include', headers: { accept: 'application/json' } });
  }

  // Session helpers, shared by the methods that write on the user's behalf.
  function delay(ms) {
    return new Promise((resolve) => {
      setTimeout(() => resolve(), ms);
    });
  }

  async function probeSession() {
    let refused = false;
    for (const path of ['/api/v1/user/self', '/api/v1/reader/user']) {
      try {
        const res = await sessionRead(path);
        if (res.status === 401 || res.status === 403) {
          refused = true;
          continue;
        }
        if (!isSuccess(res.status)) continue;
        const body = await res.json();
        let subject = body;
        if (Array.isArray(body)) subject = body[0];
        else if (isObject(body) && present(body.user)) subject = body.user;
        if (isObject(subject) && (present(subject.id) || typeof subject.handle === 'string')) return 'live';
      } catch {
        // A network failure or a body that is not JSON says nothing about the session.
      }
    }
    return refused ? 'signed-out' : 'unknown';
  }

  async function readAccount() {
    for (const path of ['/api/v1/user/self', '/api/v1/user/profile/self', '/api/v1/reader/user']) {
      try {
        const res = await sessionRead(path);
        if (!isSuccess(res.status)) continue;
        const body = await res.json();
        let subject;
        if (Array.isArray(body)) subject = body[0];
        else if (isObject(body)) subject = [body.user, body.profile, body].find(present);
        else subject = body;
        if (!isObject(subject)) continue;
        const userId = present(subject.id) ? String(subject.id) : undefined;
        const handle = nonBlank(subject.handle);
        if (userId || handle) return defined([['userId', userId], ['handle', handle]]);
      } catch {
        // Try the next path.
      }
    }
    return null;
  }

  function normalizeHandle(handle) {
    if (typeof handle !== 'string') throw new TypeError('handle is not a text');
    return handle.replace(/^@+/, '').trim().toLocaleLowerCase();
  }

  function isOtherAccount(expected, account) {
    if (!present(expected) || !present(account)) return false;
    // Ids are compared as given: a number never matches a text.
    if (expected.userId && account.userId) return expected.userId !== account.userId;
    if (expected.handle && account.handle) return normalizeHandle(expected.handle) !== normalizeHandle(account.handle);
    return false;
  }

  function accountLabel(account) {
    return account.handle ? '@' + normalizeHandle(account.handle) : 'id ' + account.userId;
  }

  async function checkExpectedAccount(expected) {
    if (!present(expected) || (!expected.handle && !expected.userId)) return { ok: true };
    const account = await readAccount();
    if (!isOtherAccount(expected, account)) return { ok: true };
    const signedIn = accountLabel(account);
    const wanted = accountLabel(expected);
    return {
      ok: false,
      error: 'wrong Substack account: this browser is signed in as ' + signedIn +
        ', but this post belongs to ' + wanted + '. Sign in to ' + wanted + ' on Substack, then retry from Ivlo.',
    };
  }

  function isAuthFailureText(text) {
    if (!present(text) || text === '') return false;
    return /\b40[13]\b|please sign in/i.test(String(text));
  }

  // Gives a session that is still being restored a moment before a write; never reports.
  async function waitForSession() {
    for (let probe = 1; probe <= 3; probe += 1) {
      if ((await probeSession()) !== 'signed-out') return;
      if (probe < 3) await delay(1000);
    }
  }

  function profileFields(body) {
    try {
      if (!isObject(body)) return {};
      let subject = [body.user, body.profile, body.subscriber, body.subscription].find(present);
      if (subject === undefined) subject = Array.isArray(body) ? body[0] : body;
      if (!present(subject)) return {};
      const id = subject.id;
      const userId = typeof id === 'number' ? String(id).trim() : nonBlank(id);
      const avatarUrl = [subject.photo_url, subject.photoUrl, subject.profile_photo_url].map(nonBlank).find(present);
      return defined([
        ['userId', userId],
        ['handle', nonBlank(subject.handle)],
        ['name', nonBlank(subject.name) ?? nonBlank(subject.display_name)],
        ['avatarUrl', avatarUrl],
      ]);
    } catch {
      return {};
    }
  }

  function describeBody(body) {
    if (Array.isArray(body)) return 'array';
    if (isObject(body)) return Object.keys(body).slice(0, 6).join(',');
    return typeof body;
  }

  const JSON_PARSE_LITERAL = /JSON\.parse\(\s*("(?:[^"\\]|\\[\s\S])*")\s*\)/;
  const HANDLE_THEN_PHOTO = /"handle":"([^"]+)"[^{}]{0,300}?"photo_url":"([^"]*)"/;
  const PHOTO_THEN_HANDLE = /"photo_url":"([^"]*)"[^{}]{0,300}?"handle":"([^"]+)"/;
  const FIRST_NAME = /"name":"([^"]+)"/;

  // The profile the page was rendered with, from its inline data; null when none is there.
  function scanInlineProfile(trail) {
    let seen = false;
    try {
      for (const script of document.querySelectorAll('script')) {
        const text = script.textContent || '';
        if (!text.includes('handle') || !text.includes('photo_url')) continue;
        seen = true;
        let source = text;
        const literal = text.match(JSON_PARSE_LITERAL);
        if (literal) {
          try {
            source = JSON.parse(literal[1]);
          } catch {
            source = text.replace(/\\"/g, '"');
          }
        }
        let handle;
        let photo;
        const forward = source.match(HANDLE_THEN_PHOTO);
        if (forward) {
          [, handle, photo] = forward;
        } else {
          const reverse = source.match(PHOTO_THEN_HANDLE);
          if (reverse) [, photo, handle] = reverse;
        }
        if (handle === undefined) continue;
        const name = source.match(FIRST_NAME);
        trail.push('inline:hit');
        return defined([
          ['handle', handle.replace(/^@+/, '')],
          ['name', name ? name[1] : undefined],
          ['avatarUrl', photo.replace(/\\\//g, '/') || undefined],
        ]);
      }
      trail.push(seen ? 'inline:no-match' : 'inline:none');
    } catch {
      trail.push('inline:err');
    }
    return null;
  }

  function isAvatarImage(img) {
    const src = img.getAttribute('src');
    const alt = img.getAttribute('alt');
    if (src === null) return false;
    if (alt !== null && /avatar$/i.test(alt)) return true;
    if (alt !== null && IMAGE_CDN_HOST !== '' && src.includes(IMAGE_CDN_HOST)) return true;
    return IMAGE_BUCKET !== '' && src.includes(IMAGE_BUCKET) && img.closest('header') !== null;
  }

  // Ask the image network for a 256-pixel picture instead of the thumbnail on the page.
  function largeAvatar(url) {
    return url.replace(/\bw_\d+/, 'w_256').replace(/\bh_\d+/, 'h_256');
  }

  // The signed-in user's picture in the page's own header; null when there is none.
  function scanAvatar(trail) {
    try {
      const img = Array.prototype.find.call(document.querySelectorAll('img'), isAvatarImage);
      const src = img ? img.src : '';
      if (!src) {
        trail.push('dom:none');
        return null;
      }
      const alt = img.getAttribute('alt') || '';
      const name = alt.replace(/['\u2019]s\s+avatar$/i, '').replace(/\s*avatar$/i, '').trim();
      const link = img.closest('a');
      const href = link ? link.getAttribute('href') || '' : '';
      const handle = href.match(/\/@([^/?#]+)/);
      trail.push('dom:avatar handle=' + (handle !== null));
      return defined([
        ['handle', handle ? handle[1] : undefined],
        ['name', name || undefined],
        ['avatarUrl', largeAvatar(src)],
      ]);
    } catch {
      trail.push('dom:err');
      return null;
    }
  }

  async function readProfile() {
    const trail = [];
    let authenticated = false;
    let found = null;
    try {
      for (const path of PROFILE_PATHS) {
        try {
          const res = await sessionRead(path);
          if (!isSuccess(res.status)) {
            trail.push(path + ':' + res.status);
            continue;
          }
          if (authenticatedPaths.has(path.split('?')[0])) authenticated = true;
          const body = await res.json();
          const fields = profileFields(body);
          const hit = Boolean(fields.handle || fields.avatarUrl);
          trail.push(path + ':200 keys=' + describeBody(body) + ' hit=' + hit);
          if (!found && (fields.handle || fields.name || fields.avatarUrl)) found = { ...fields, via: path };
          if (authenticated && found && found.handle) break;
        } catch {
          trail.push(path + ':err');
        }
      }
      if (found && authenticated) {
        return defined([
          ['ok', true],
          ['userId', found.userId],
          ['handle', found.handle],
          ['name', found.name],
          ['avatarUrl', found.avatarUrl],
          ['via', found.via],
          ['debug', trail.join(' | ')],
        ]);
      }
      if (!authenticated) {
        trail.push('no-auth:skip-page-scan');
        return { ok: false, debug: trail.join(' | ') };
      }
      for (const [scan, via] of [[scanInlineProfile, 'inline'], [scanAvatar, 'dom']]) {
        const profile = scan(trail);
        if (profile) {
          return defined([
            ['ok', true],
            ['handle', profile.handle],
            ['name', profile.name],
            ['avatarUrl', profile.avatarUrl],
            ['via', via],
            ['debug', trail.join(' | ')],
          ]);
        }
      }
    } catch {
      // Every step has its own guard; this one only keeps the promise from rejecting.
    }
    return { ok: false, debug: trail.join(' | ') };
  }

  const notAvailable = async () => ({ ok: false, error: NOT_AVAILABLE });

  // ---- notes and the saved list ----

  // The service's own origin (a build setting), for links that the service's answers leave relative.
  const NOTES_SERVICE_HOST = '@IVLO_SUBSTACK_HOST@';
  const NOTES_SERVICE_ORIGIN = 'https://' + NOTES_SERVICE_HOST;
  const NOTES_RETRY_MS = 2500;
  const NOTES_BODY_CUT = 180;
  const SAVED_TEXT_CUT = 5000;

  function notesErrorText(e) {
    return e instanceof Error ? e.message : String(e);
  }

  function notesPostJson(path, body) {
    return fetch(path, {
      method: 'POST',
      credentials: 'include',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify(body),
    });
  }

  // The id of a JSON answer body as text; nothing when the body has none or is not JSON.
  function notesAnswerId(text) {
    try {
      const body = JSON.parse(text);
      return isObject(body) && present(body.id) ? String(body.id) : undefined;
    } catch {
      return undefined;
    }
  }

  // Throws on a missing text, which the calling method answers with the engine's message.
  function noteDocument(text) {
    const lines = text.split(/\n+/).filter((line) => line !== '');
    const content = lines.length === 0
      ? [{ type: 'paragraph' }]
      : lines.map((line) => ({ type: 'paragraph', content: [{ type: 'text', text: line }] }));
    return { type: 'doc', attrs: { schemaVersion: 'v1', title: null }, content };
  }

  // Stops at the first failure; what was uploaded before it stays on the service, nothing is rolled back.
  async function uploadNoteImages(media) {
    const ids = [];
    if (!present(media)) return { ids };
    for (const entry of media) {
      const image = await notesPostJson('/api/v1/image', { image: entry.dataUrl });
      if (!image.ok) return { error: 'image upload failed (' + image.status + ')' };
      const uploaded = await image.json();
      const url = isObject(uploaded) ? uploaded.url : undefined;
      if (!present(url) || url === '') return { error: 'image upload returned no url' };
      const attachment = await notesPostJson('/api/v1/comment/attachment', { type: 'image', url });
      if (!attachment.ok) return { error: 'attachment failed (' + attachment.status + ')' };
      const made = await attachment.json();
      const id = isObject(made) ? made.id : undefined;
      if (!present(id)) return { error: 'attachment returned no id' };
      ids.push(String(id));
    }
    return { ids };
  }

  async function postNote(post, parentId) {
    const upload = await uploadNoteImages(post.media);
    if (upload.error !== undefined) return { ok: false, error: upload.error };
    const reply = present(parentId);
    const body = { bodyJson: noteDocument(post.text), replyMinimumRole: 'everyone' };
    if (reply) {
      body.parent_id = Number(parentId);
      body.surface = 'profile';
    } else {
      body.tabId = 'for-you';
      body.surface = 'feed';
    }
    if (upload.ids.length > 0) body.attachmentIds = upload.ids;
    const res = await notesPostJson('/api/v1/comment/feed', body);
    const text = await res.text();
    if (!res.ok) return { ok: false, error: 'comment/feed ' + res.status + ': ' + text.slice(0, NOTES_BODY_CUT) };
    return defined([['ok', true], ['id', notesAnswerId(text)]]);
  }

  async function publish(request) {
    try {
      await waitForSession();
      const check = await checkExpectedAccount(request.expectedAccount);
      if (!check.ok) return { ok: false, error: check.error };
      const notes = Array.isArray(request.posts) && request.posts.length > 0
        ? request.posts
        : [{ text: request.text, media: request.media }];
      const n = notes.length;
      let parent;
      let firstId;
      for (let k = 1; k <= n; k += 1) {
        const note = notes[k - 1];
        let result = await postNote(note, parent);
        if (!result.ok && isAuthFailureText(result.error)) {
          await delay(NOTES_RETRY_MS);
          result = await postNote(note, parent);
        }
        if (!result.ok) return { ok: false, error: n > 1 ? 'thread post ' + k + '/' + n + ': ' + result.error : result.error };
        if (k === 1) firstId = result.id;
        // A reply needs its parent's id; what was posted so far stays posted.
        if (k < n && result.id === undefined) {
          return { ok: false, error: 'thread post ' + k + " returned no id; can't continue thread" };
        }
        parent = result.id;
      }
      return defined([['ok', true], ['id', firstId]]);
    } catch (e) {
      return { ok: false, error: notesErrorText(e) };
    }
  }

  async function createNoteDraft(text, triggerAt, ids) {
    const body = { body: text, body_json: noteDocument(text), type: 'feed', trigger_at: triggerAt };
    if (ids.length > 0) body.attachmentIds = ids;
    const res = await notesPostJson('/api/v1/comment/draft', body);
    const answer = await res.text();
    if (!res.ok) return { ok: false, error: 'comment/draft ' + res.status + ': ' + answer.slice(0, NOTES_BODY_CUT) };
    return defined([['ok', true], ['id', notesAnswerId(answer)]]);
  }

  // A draft already left for the same text and instant, so that a repeated call makes no second one.
  async function findScheduledDraft(text, triggerAt) {
    try {
      const res = await sessionRead('/api/v1/feed/drafts?limit=20');
      if (!res.ok) return undefined;
      const answer = await res.json();
      const target = typeof triggerAt === 'string' ? Date.parse(triggerAt) : NaN;
      if (Number.isNaN(target)) return undefined;
      const drafts = Array.isArray(answer.drafts) ? answer.drafts : [];
      const found = drafts.find((d) => isObject(d) && present(d.id) && typeof d.trigger_at === 'string' &&
        Date.parse(d.trigger_at) === target && d.body === text);
      return found ? String(found.id) : undefined;
    } catch {
      return undefined;
    }
  }

  async function scheduleNote(note, triggerAt, options) {
    try {
      const post = typeof note === 'string' ? { text: note } : note;
      await waitForSession();
      const check = await checkExpectedAccount(present(options) ? options.expectedAccount : undefined);
      if (!check.ok) return { ok: false, error: check.error };
      const existing = await findScheduledDraft(post.text, triggerAt);
      if (existing !== undefined) return { ok: true, id: existing };
      const upload = await uploadNoteImages(post.media);
      if (upload.error !== undefined) return { ok: false, error: upload.error };
      let result = await createNoteDraft(post.text, triggerAt, upload.ids);
      if (!result.ok && isAuthFailureText(result.error)) {
        await delay(NOTES_RETRY_MS);
        result = await createNoteDraft(post.text, triggerAt, upload.ids);
      }
      return result;
    } catch (e) {
      return { ok: false, error: notesErrorText(e) };
    }
  }

  async function cancelScheduledNote(id) {
    try {
      // A dot segment would move the delete to another path of the API.
      const segment = encodeURIComponent(String(id));
      if (segment === '' || segment === '.' || segment === '..') throw new TypeError('invalid note id');
      const remove = () => fetch('/api/v1/comment/' + segment, { method: 'DELETE', credentials: 'include' });
      await waitForSession();
      let res = await remove();
      if (res.status === 401 || res.status === 403) {
        await delay(NOTES_RETRY_MS);
        res = await remove();
      }
      // A note that is already gone counts as cancelled.
      if (res.ok || res.status === 404) return { ok: true, id };
      const text = await res.text();
      return { ok: false, error: 'comment delete ' + res.status + ': ' + text.slice(0, NOTES_BODY_CUT) };
    } catch (e) {
      return { ok: false, error: notesErrorText(e) };
    }
  }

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
      const url = new URL(t, NOTES_SERVICE_ORIGIN);
      return url.protocol === 'https:' || url.protocol === 'http:' ? url.href : undefined;
    } catch {
      return undefined;
    }
  }

  // A subdomain that would make another host (a slash, an at-sign, a port…) gives no home.
  function subdomainHome(subdomain) {
    const host = (subdomain + '.' + NOTES_SERVICE_HOST).toLowerCase();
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
      url = NOTES_SERVICE_ORIGIN + (handle !== undefined ? '/@' + encodeURIComponent(handle) + tail : '/p' + tail);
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

  async function readBookmarks(request) {
    try {
      const r = present(request) ? request : {};
      const query = new URLSearchParams();
      query.append('filter', present(r.filter) ? r.filter : 'all');
      if (present(r.cursor) && r.cursor !== '') query.append('cursor', r.cursor);
      let res;
      try {
        res = await sessionRead('/api/v1/reader/saved?' + query.toString());
      } catch (e) {
        return { ok: false, items: [], error: notesErrorText(e) };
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
      return { ok: false, items: [], error: notesErrorText(e) };
    }
  }

  window.__ivloSubstack = {
    subscriberImport: notAvailable,
    publish,
    readProfile,
    scheduleArticle: notAvailable,
    readPublication: notAvailable,
    scheduleNote,
    cancelScheduledNote,
    readStats: notAvailable,
    readBookmarks,
  };
})();
