// Runs at document start in every page of the publishing service's views, before the
// page's own scripts, in the host's own script world: it only declares, touches neither
// the document nor the network, and leaves window.__ivloSubstack in that world, where
// the page's scripts cannot see or change it or anything it uses.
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

  // ---- articles, publication and stats ----
  // One scope of its own, so the helper names of this block cannot clash with the rest of the script.
  const articles = (function () {
    const SERVICE_HOST = '@IVLO_SUBSTACK_HOST@'.toLowerCase();
    const SERVICE_ORIGIN = 'https://' + SERVICE_HOST;
    const NO_PUBLICATION = 'no publication configured for this connection — reconnect Substack in Settings';
    const AUDIENCES = ['everyone', 'only_paid', 'only_free', 'founding'];
    const COMMENT_PERMISSIONS = ['everyone', 'subscribers', 'only_paid', 'none'];
    const CHECKOUT_URL = '%%checkout_url%%';
    const DEFAULT_CAPTION = 'Thanks for reading! Subscribe for free to receive new posts and support my work.';
    const MEDIA_SOURCE = /^ivlo-media:(\d+)$/;
    const MEDIA_REFERENCE = /<img\b[^>]*?\bsrc\s*=\s*["']ivlo-media:(\d+)["']/gi;
    const PAYWALL_BLOCK = /data-ivlo-substack-block=["']paywall["']/i;
    // A lost sign-in keeps the draft: the user signs in again and finishes it by hand.
    const SIGN_IN_TEXT = /\b40[13]\b|sign in|log in/i;
    const POST_TAG_PATHS = ['/api/v1/publication/post-tag/settings', '/api/v1/publication/post-tag'];
    const subscriberCountPaths = ['/api/v1/publication/subscriber-count', '/api/v1/subscriber_count'];
    const DNS_LABEL = /^[a-z0-9](?:[a-z0-9-]*[a-z0-9])?$/;
    const CONTAINERS = new Set(['div', 'section', 'article', 'figure', 'figcaption', 'header', 'footer', 'main', 'pre',
      'table', 'tr']);
    const MARK_TAGS = {
      strong: 'strong', b: 'strong', em: 'em', i: 'em', strike: 'strike', s: 'strike', del: 'strike', code: 'code',
      sup: 'superscript', sub: 'subscript',
    };

    const isText = (v) => typeof v === 'string';
    const isIdValue = (v) => typeof v === 'number' || typeof v === 'string';
    const errorText = (e) => (e instanceof Error ? e.message : String(e));
    const cleanText = nonBlank;
    const segment = (v) => encodeURIComponent(String(v));

    function articleGet(url) {
      return fetch(url, { method: 'GET', credentials: 'include', headers: { accept: 'application/json' } });
    }

    function postJson(url, value) {
      return fetch(url, {
        method: 'POST', credentials: 'include', headers: { 'content-type': 'application/json' }, body: JSON.stringify(value),
      });
    }

    async function readJsonObject(res) {
      try {
        const value = await res.json();
        return isObject(value) ? value : undefined;
      } catch {
        return undefined;
      }
    }

    async function describeFailure(label, res) {
      let text = '';
      try {
        text = await res.text();
      } catch {
        // An unreadable body is described as empty.
      }
      return label + ' ' + res.status + ': ' + text.slice(0, 180);
    }

    // Status and JSON of an answer read whatever its status; null when the body is not JSON.
    async function getJson(url, init) {
      const res = await fetch(url, init);
      const text = await res.text();
      let json = null;
      try {
        json = JSON.parse(text);
      } catch {
        // Not JSON.
      }
      return { status: res.status, json };
    }

    // The base must name a host and nothing more: every request under it carries the session's cookies.
    function isBareOrigin(base) {
      try {
        const url = new URL(base);
        return url.host !== '' && url.username === '' && url.password === '' && url.pathname === '/' &&
          url.search === '' && url.hash === '' && !/[\s/?#@\\]/.test(base.replace(/^https?:\/\//i, ''));
      } catch {
        return false;
      }
    }

    function publicationBaseUrl(publication) {
      const p = isObject(publication) ? publication : {};
      const custom = isText(p.customDomain) ? p.customDomain.trim() : '';
      let base;
      if (custom !== '') base = (/^https?:\/\//i.test(custom) ? custom : 'https://' + custom).replace(/\/+$/, '');
      else if (isText(p.subdomain) && p.subdomain.trim() !== '') base = 'https://' + p.subdomain.trim() + '.' + SERVICE_HOST;
      return base !== undefined && isBareOrigin(base) ? base : undefined;
    }

    function cleanTags(tags) {
      if (!Array.isArray(tags)) return [];
      const seen = new Set();
      const out = [];
      for (const tag of tags) {
        if (!isText(tag)) continue;
        const t = tag.trim();
        if (t.length < 2) continue;
        const key = t.toLocaleLowerCase();
        if (seen.has(key)) continue;
        seen.add(key);
        out.push(t);
      }
      return out;
    }

    function referencedMediaIndexes(html) {
      const out = [];
      for (const m of String(html).matchAll(MEDIA_REFERENCE)) {
        const n = Number(m[1]);
        if (!out.includes(n)) out.push(n);
      }
      return out;
    }

    const finiteId = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : undefined);

    // The quoted argument of the page's `window._preloads = JSON.parse("…")`, read without running it.
    function userIdFromPreloads(doc) {
      const opening = /window\._preloads\s*=\s*JSON\.parse\s*\(\s*"/;
      for (const script of doc.querySelectorAll('script')) {
        try {
          const text = script.textContent || '';
          const m = opening.exec(text);
          if (!m) continue;
          const start = m.index + m[0].length - 1;
          let end = start + 1;
          while (end < text.length && text[end] !== '"') end += text[end] === '\\' ? 2 : 1;
          if (end >= text.length) continue;
          const state = JSON.parse(JSON.parse(text.slice(start, end + 1)));
          const id = finiteId(present(state.user?.id) ? state.user.id : state.pub?.author_id);
          if (id !== undefined) return id;
        } catch {
          // Try the next script.
        }
      }
      return undefined;
    }

    async function userIdFromUserSelf(base) {
      let signIn;
      let reason;
      for (const origin of [base, SERVICE_ORIGIN]) {
        try {
          const res = await articleGet(origin + '/api/v1/user/self');
          if (res.status === 401 || res.status === 403) {
            signIn = 'user/self ' + res.status + ': please sign in to Substack';
            continue;
          }
          if (!res.ok) {
            reason = 'user/self ' + res.status;
            continue;
          }
          const body = await readJsonObject(res);
          const subject = body && present(body.user) ? body.user : body;
          const id = finiteId(isObject(subject) ? subject.id : undefined);
          if (id !== undefined) return { id };
          reason = 'user/self returned no numeric id';
        } catch (e) {
          reason = 'user/self failed: ' + errorText(e);
        }
      }
      if (signIn) return { error: signIn };
      return { error: "couldn't read your Substack user id (" + (reason ?? 'no response') + ')' };
    }

    async function discoverUserId(base) {
      try {
        const id = finiteId(window._preloads?.user?.id);
        if (id !== undefined) return { id };
      } catch {
        // No preloaded state.
      }
      const inline = userIdFromPreloads(document);
      if (inline !== undefined) return { id: inline };
      try {
        const res = await articleGet(base + '/api/v1/reader/user');
        if (res.ok) {
          const body = await readJsonObject(res);
          if (body) {
            const subject = [body.user, body.subscription, Array.isArray(body) ? body[0] : undefined, body].find(present);
            const id = finiteId(isObject(subject) ? subject.id : undefined);
            if (id !== undefined) return { id };
          }
        }
      } catch {
        // Next source.
      }
      for (const origin of [base, SERVICE_ORIGIN]) {
        try {
          const res = await articleGet(origin + '/api/v1/user/profile/self');
          if (!res.ok) continue;
          const body = await readJsonObject(res);
          if (!body) continue;
          const subject = [body.user, body.profile, body].find(present);
          const raw = isObject(subject) ? subject.id : undefined;
          const id = finiteId(raw) ?? (isText(raw) && /^\d+$/.test(raw) ? Number(raw) : undefined);
          if (id !== undefined) return { id };
        } catch {
          // Next address.
        }
      }
      return userIdFromUserSelf(base);
    }

    function emptyParagraph() {
      return { type: 'paragraph', attrs: { textAlign: null } };
    }

    function paragraph(nodes) {
      const p = emptyParagraph();
      if (nodes.length > 0) p.content = nodes;
      return p;
    }

    function draftTemplate(userId) {
      return {
        draft_title: '',
        draft_subtitle: '',
        draft_podcast_url: null,
        draft_podcast_duration: null,
        draft_body: JSON.stringify({ type: 'doc', content: [emptyParagraph()] }),
        section_chosen: false,
        draft_section_id: null,
        detect_language: true,
        translations: [],
        draft_bylines: [{ id: userId, is_guest: false }],
        audience: 'everyone',
        type: 'newsletter',
      };
    }

    function uploadedImage(answer) {
      const pick = (v, type) => (typeof v === type ? v : undefined);
      return {
        url: answer.url,
        width: pick(answer.imageWidth, 'number'),
        height: pick(answer.imageHeight, 'number'),
        bytes: pick(answer.bytes, 'number'),
        contentType: pick(answer.contentType, 'string'),
      };
    }

    async function uploadImage(base, dataUrl, label) {
      const res = await postJson(base + '/api/v1/image', { image: dataUrl });
      if (!res.ok) return { error: await describeFailure(label, res) };
      const answer = await readJsonObject(res);
      if (!answer || !isText(answer.url) || answer.url === '') return { error: label + ' returned no url' };
      return { image: uploadedImage(answer) };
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
    function htmlToDocument(html, ctx) {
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

    async function attachTags(base, draftId, tags) {
      let res = await articleGet(base + POST_TAG_PATHS[0]);
      if (!res.ok) res = await articleGet(base + POST_TAG_PATHS[1]);
      if (!res.ok) return describeFailure('publication tags', res);
      let list;
      try {
        list = JSON.parse(await res.text());
      } catch {
        return 'publication tags returned invalid JSON';
      }
      if (!Array.isArray(list)) return 'publication tags returned an invalid list';
      const known = new Map();
      for (const entry of list) {
        if (isObject(entry) && isText(entry.name)) known.set(entry.name.trim().toLocaleLowerCase(), entry);
      }
      for (const tag of tags) {
        const quoted = '"' + tag + '"';
        const key = tag.toLocaleLowerCase();
        if (!known.has(key)) {
          const created = await postJson(base + POST_TAG_PATHS[1], { name: tag });
          if (!created.ok) return describeFailure('create tag ' + quoted, created);
          const entry = await readJsonObject(created);
          if (!entry) return 'create tag ' + quoted + ' returned no tag';
          known.set(key, entry);
        }
        const id = known.get(key).id;
        if (!isIdValue(id)) return 'tag ' + quoted + ' has no id';
        const attached = await postJson(base + '/api/v1/post/' + segment(draftId) + '/tag/' + segment(id), {});
        if (!attached.ok) return describeFailure('attach tag ' + quoted, attached);
      }
      return undefined;
    }

    // The base the host chose for the draft (https, its own domain only once verified), so
    // that the page sends its requests where the view landed; anything else is no base.
    function hostChosenBase(base) {
      return isText(base) && /^https:\/\//.test(base) && isBareOrigin(base) ? base : undefined;
    }

    // Checks, then draft, images, content and tags; the release only when more than a draft is asked for.
    // `chosenBase`, when the host passes one, wins over the payload's publication.
    async function scheduleArticle(payload, chosenBase) {
      try {
        const p = isObject(payload) ? payload : {};
        const fail = (error) => ({ ok: false, error });
        const base = chosenBase === undefined ? publicationBaseUrl(p.publication) : hostChosenBase(chosenBase);
        if (!base) return fail(NO_PUBLICATION);
        const draftOnly = p.draftOnly === true;
        if (!draftOnly && !Number.isFinite(p.triggerAtMs)) return fail('invalid triggerAtMs: ' + String(p.triggerAtMs));
        const article = isObject(p.article) ? p.article : {};
        const title = isText(article.title) ? article.title.trim() : '';
        if (title === '') return fail('article requires a title');
        const audience = present(p.audience) ? p.audience : 'everyone';
        if (!AUDIENCES.includes(audience)) return fail('invalid Substack audience: ' + String(audience));
        if (audience === 'only_free' && !p.sendEmail) {
          return fail('free-subscribers-only articles must be sent by email (they do not appear in the publication archive)');
        }
        const bodyHtml = isText(article.bodyHtml) ? article.bodyHtml : '';
        const freePreview = p.sendFreePreview === true;
        if (freePreview) {
          if (!p.sendEmail) return fail('a free preview requires Substack email delivery');
          if (audience !== 'only_paid' && audience !== 'founding') {
            return fail('a free preview is only available for paid-only or founding-member articles');
          }
          if (!PAYWALL_BLOCK.test(bodyHtml)) return fail('a free preview requires an in-body paywall');
        }
        const commentPermission = COMMENT_PERMISSIONS.includes(p.commentPermission) ? p.commentPermission : 'everyone';
        const tags = cleanTags(p.tags);

        const user = await discoverUserId(base);
        if (user.error) return fail(user.error);
        const created = await postJson(base + '/api/v1/drafts', draftTemplate(user.id));
        if (!created.ok) return fail(await describeFailure('drafts create', created));
        const draft = await readJsonObject(created);
        if (!draft || !isIdValue(draft.id)) return fail('drafts create returned no id');
        const draftId = draft.id;
        const updatedAt = isText(draft.draft_updated_at) ? draft.draft_updated_at : undefined;
        const draftUrl = base + '/api/v1/drafts/' + segment(draftId);

        async function failAndDiscard(error, { keep = false } = {}) {
          if (!keep && !SIGN_IN_TEXT.test(error)) {
            try {
              await fetch(draftUrl, { method: 'DELETE', credentials: 'include' });
            } catch {
              // The answer is the failure either way.
            }
          }
          return fail(error);
        }

        const media = Array.isArray(article.media) ? article.media : [];
        const uploads = new Map();
        for (const index of referencedMediaIndexes(bodyHtml)) {
          const entry = media[index];
          if (!present(entry)) {
            return failAndDiscard('bodyHtml references media[' + index + '] but payload has ' + media.length + ' media');
          }
          const up = await uploadImage(base, entry.dataUrl, 'image upload');
          if (up.error) return failAndDiscard(up.error);
          uploads.set(index, up.image);
        }
        let cover = null;
        if (isObject(article.cover)) {
          const up = await uploadImage(base, article.cover.dataUrl, 'cover image upload');
          if (up.error) return failAndDiscard(up.error);
          cover = up.image.url;
        }

        const converted = htmlToDocument(bodyHtml, { base, draftId, uploads, mediaCount: media.length });
        if (converted.error) return failAndDiscard(converted.error);

        const content = {
          draft_title: title,
          draft_subtitle: present(article.subtitle) ? article.subtitle : '',
          draft_body: JSON.stringify(converted.doc),
          draft_bylines: [{ id: user.id, is_guest: false }],
          section_chosen: false,
          draft_section_id: null,
          detect_language: true,
          translations: [],
        };
        if (updatedAt) content.last_updated_at = updatedAt;
        Object.assign(content, {
          audience,
          should_send_email: p.sendEmail,
          should_send_free_preview: freePreview,
          write_comment_permissions: commentPermission,
          meter_type: 'none',
          cover_image: cover,
          search_engine_title: null,
          search_engine_description: null,
        });
        const updated = await fetch(draftUrl, {
          method: 'PUT', credentials: 'include', headers: { 'content-type': 'application/json' },
          body: JSON.stringify(content),
        });
        if (!updated.ok) return failAndDiscard(await describeFailure('drafts update', updated));
        const updatedDraft = await readJsonObject(updated);
        let slug = isText(updatedDraft?.slug) && updatedDraft.slug !== '' ? updatedDraft.slug : undefined;

        if (tags.length > 0) {
          const tagError = await attachTags(base, draftId, tags);
          if (tagError) return failAndDiscard(tagError);
        }
        if (draftOnly) {
          return { ok: true, id: String(draftId), url: base + '/publish/post/' + encodeURIComponent(String(draftId)) };
        }

        const releaseAt = new Date(p.triggerAtMs).toISOString();
        let rejected;
        try {
          const check = await articleGet(draftUrl + '/prepublish?' + new URLSearchParams({ publish_date: releaseAt }));
          if (check.ok) {
            const answer = await readJsonObject(check);
            if (Array.isArray(answer?.errors) && answer.errors.length > 0) rejected = answer.errors;
          }
        } catch {
          // The check is advice; the release request decides.
        }
        if (rejected) return failAndDiscard('prepublish rejected the draft: ' + JSON.stringify(rejected).slice(0, 300));

        const release = { trigger_at: releaseAt, post_audience: audience };
        if (p.sendEmail === true) release.email_audience = audience;
        const released = await postJson(draftUrl + '/scheduled_release', release);
        if (!released.ok) return failAndDiscard(await describeFailure('scheduled_release', released));
        const schedule = await readJsonObject(released);
        if (!Array.isArray(schedule?.postSchedules) || schedule.postSchedules.length === 0) {
          return failAndDiscard('scheduled_release accepted but returned no postSchedules (draft ' + draftId +
            ') — schedule not recorded', { keep: true });
        }
        if (isText(schedule.slug) && schedule.slug !== '') slug = schedule.slug;
        return defined([['ok', true], ['id', String(draftId)], ['url', slug ? base + '/p/' + slug : undefined]]);
      } catch (e) {
        return { ok: false, error: errorText(e) };
      }
    }

    function tagNames(body) {
      let list;
      if (Array.isArray(body)) {
        list = body;
      } else if (isObject(body)) {
        const value = [body.tags, body.post_tags, body.postTags, body.results].find(present);
        if (Array.isArray(value)) list = value;
      }
      if (!list) return undefined;
      const seen = new Set();
      const names = [];
      for (const item of list) {
        const name = isText(item) ? cleanText(item) : isObject(item) ? cleanText(item.name) : undefined;
        if (name === undefined) continue;
        const key = name.toLocaleLowerCase();
        if (seen.has(key)) continue;
        seen.add(key);
        names.push(name);
      }
      return names;
    }

    async function readPostTags(base) {
      for (const path of POST_TAG_PATHS) {
        try {
          const res = await articleGet(base + path);
          if (!res.ok) continue;
          const names = tagNames(await res.json());
          if (names) return names;
        } catch {
          // The next path.
        }
      }
      return undefined;
    }

    function publicationUsersOf(body) {
      if (!isObject(body)) return undefined;
      const holder = present(body.profile) ? body.profile : body;
      const nonEmpty = (v) => (Array.isArray(v) && v.length > 0 ? v : undefined);
      return nonEmpty(isObject(holder) ? holder.publicationUsers : undefined) ?? nonEmpty(body.publicationUsers);
    }

    function publicationCandidate(entry) {
      if (!isObject(entry)) return null;
      const p = present(entry.publication) ? entry.publication : entry;
      if (!isObject(p)) return null;
      const subdomain = cleanText(p.subdomain);
      const id = isIdValue(p.id) ? p.id : undefined;
      if (subdomain === undefined && (id === undefined || id === 0 || id === '')) return null;
      return {
        id,
        subdomain,
        customDomain: cleanText(p.custom_domain) ?? cleanText(p.customDomain),
        primaryish: entry.is_primary === true || entry.role === 'admin',
      };
    }

    // The custom domain the publication's page names as its canonical address, if any.
    function canonicalDomain(host) {
      try {
        const link = Array.prototype.find.call(document.getElementsByTagName('link'),
          (l) => l.getAttribute('rel') === 'canonical');
        if (!link) return undefined;
        const domain = new URL(link.href).hostname.toLowerCase();
        if (domain === '' || domain === host || domain.endsWith('.' + SERVICE_HOST)) return undefined;
        return domain;
      } catch {
        return undefined;
      }
    }

    async function currentPublication(host, pageSubdomain) {
      const trail = [];
      const origin = 'https://' + host;
      try {
        const res = await articleGet(origin + '/api/v1/publication');
        if (res.ok) {
          const body = await res.json();
          if (isObject(body) && isIdValue(body.id)) {
            const tags = await readPostTags(origin);
            return defined([
              ['ok', true],
              ['publicationId', String(body.id)],
              ['subdomain', cleanText(body.subdomain) ?? pageSubdomain],
              ['customDomain', cleanText(body.custom_domain)],
              ['tags', tags],
              ['verified', true],
              ['debug', 'current-publish-host:200'],
            ]);
          }
          trail.push('current-publish-host:200 odd-shape');
        } else {
          trail.push('current-publish-host:' + res.status);
        }
      } catch (e) {
        trail.push('current-publish-host:err ' + errorText(e));
      }
      const customDomain = canonicalDomain(host);
      const tags = await readPostTags(origin);
      trail.push('current-publish-host:trusted-url');
      return defined([
        ['ok', true],
        ['subdomain', pageSubdomain],
        ['customDomain', customDomain],
        ['tags', tags],
        ['verified', false],
        ['debug', trail.join(' | ')],
      ]);
    }

    async function ownPublication() {
      const trail = [];
      const failure = (error) => ({ ok: false, error, debug: trail.join(' | ') });
      let picked;
      try {
        const res = await articleGet(SERVICE_ORIGIN + '/api/v1/user/profile/self');
        if (res.status === 401 || res.status === 403) {
          trail.push('profile/self:' + res.status);
          return failure('profile/self ' + res.status + ': please sign in to Substack');
        }
        if (!res.ok) {
          trail.push('profile/self:' + res.status);
        } else {
          const users = publicationUsersOf(await res.json());
          if (!users) {
            trail.push('profile/self:200 no-publicationUsers');
          } else {
            const candidates = users.map(publicationCandidate).filter((c) => c !== null);
            picked = candidates.find((c) => c.primaryish) ?? candidates[0];
            const choice = picked ? (picked.primaryish ? 'primary' : 'first') : 'none';
            trail.push('profile/self:200 pubs=' + candidates.length + ' picked=' + choice);
          }
        }
      } catch (e) {
        trail.push('profile/self:err ' + errorText(e));
      }
      if (!picked || picked.subdomain === undefined) {
        return failure("couldn't determine your Substack publication — reconnect Substack in Settings");
      }
      // The subdomain becomes part of an address that carries the session's cookies.
      if (DNS_LABEL.test(picked.subdomain.toLowerCase())) {
        const origin = 'https://' + picked.subdomain + '.' + SERVICE_HOST;
        try {
          const res = await articleGet(origin + '/api/v1/publication');
          if (!res.ok) {
            trail.push('verify:' + res.status);
            return failure("couldn't verify publication " + picked.subdomain + ' (' + res.status + ')');
          }
          const body = await res.json();
          const subdomain = isObject(body) ? cleanText(body.subdomain) : undefined;
          if (isObject(body) && isIdValue(body.id) && subdomain !== undefined) {
            trail.push('verify:200');
            const tags = await readPostTags(origin);
            return defined([
              ['ok', true],
              ['publicationId', String(body.id)],
              ['subdomain', subdomain],
              ['customDomain', cleanText(body.custom_domain)],
              ['tags', tags],
              ['verified', true],
              ['debug', trail.join(' | ')],
            ]);
          }
          trail.push('verify:200 odd-shape');
        } catch (e) {
          trail.push('verify:err ' + errorText(e));
        }
      } else {
        trail.push('verify:skipped bad-subdomain');
      }
      return defined([
        ['ok', true],
        ['publicationId', picked.id === undefined ? undefined : String(picked.id)],
        ['subdomain', picked.subdomain],
        ['customDomain', picked.customDomain],
        ['verified', false],
        ['debug', trail.join(' | ')],
      ]);
    }

    async function readPublication() {
      try {
        const host = (typeof location !== 'undefined' && location.hostname ? location.hostname : '').trim().toLowerCase();
        const path = typeof location !== 'undefined' ? location.pathname || '' : '';
        const suffix = '.' + SERVICE_HOST;
        const label = host.endsWith(suffix) ? host.slice(0, -suffix.length) : '';
        if (DNS_LABEL.test(label) && path.startsWith('/publish')) return await currentPublication(host, label);
        return await ownPublication();
      } catch (e) {
        return { ok: false, error: errorText(e), debug: '' };
      }
    }

    function postList(json) {
      if (!isObject(json)) return [];
      const list = [json.posts, json.items, json.data, json.results].find(Array.isArray);
      return list ? list.filter(isObject) : [];
    }

    async function readStats(request) {
      try {
        const r = isObject(request) ? request : {};
        const base = publicationBaseUrl({ subdomain: r.subdomain, customDomain: r.customDomain });
        if (!base) return { ok: false, error: NO_PUBLICATION };
        const asked = present(r.limit) ? Number(r.limit) : 25;
        const limit = Number.isFinite(asked) ? Math.min(Math.max(Math.floor(asked), 1), 50) : 25;
        const trail = [];
        const read = { method: 'GET', credentials: 'include', headers: { accept: 'application/json' } };
        let posts = [];
        try {
          const query = new URLSearchParams({ offset: 0, limit, order_by: 'post_date', order_direction: 'desc' });
          const answer = await getJson(base + '/api/v1/post_management/published?' + query, read);
          if (answer.status === 401 || answer.status === 403) {
            return {
              ok: false, error: 'post_management ' + answer.status + ': please sign in to Substack',
              debug: 'post_management:' + answer.status,
            };
          }
          posts = postList(answer.json);
          trail.push('post_management:' + answer.status + ' n=' + posts.length);
        } catch (e) {
          trail.push('post_management:err ' + errorText(e));
        }
        let subscribers;
        try {
          const answer = await getJson(base + '/api/v1/subscriber-stats', {
            method: 'POST', credentials: 'include', headers: { accept: 'application/json', 'content-type': 'application/json' },
            body: '{}',
          });
          const first = Array.isArray(answer.json?.subscribers) ? answer.json.subscribers[0] : undefined;
          const total = isObject(first) ? first.total_count : undefined;
          if (typeof total === 'number' && Number.isFinite(total)) {
            subscribers = { total_count: total, source: 'subscriber-stats' };
            trail.push('subs:subscriber-stats:' + answer.status + ' total=' + total);
          } else {
            trail.push('subs:subscriber-stats:' + answer.status + ' no-total');
          }
        } catch (e) {
          trail.push('subs:subscriber-stats:err ' + errorText(e));
        }
        for (const path of subscriberCountPaths) {
          if (subscribers !== undefined) break;
          try {
            const answer = await getJson(base + path, read);
            trail.push('subs:' + path + ':' + answer.status);
            if (answer.status === 200 && answer.json) subscribers = answer.json;
          } catch (e) {
            trail.push('subs:' + path + ':err ' + errorText(e));
          }
        }
        const debug = trail.join(' | ');
        if (posts.length === 0 && subscribers === undefined) return { ok: false, error: 'no stats endpoints answered', debug };
        return { ok: true, posts, subscribers: subscribers ?? null, debug };
      } catch (e) {
        return { ok: false, error: errorText(e) };
      }
    }

    return { scheduleArticle, readPublication, readStats };
  })();


  // ---- subscriber import ----
  const imports = (function () {
    const SERVICE_ORIGIN = 'https://' + '@IVLO_SUBSTACK_HOST@'.toLowerCase();
    const PROFILE_TIMEOUT_MS = 15000;
    const ADD_TIMEOUT_MS = 30000;
    const ACCOUNT_RETRY_MS = 1500;
    const DIGITS = /^\d+$/;
    const ADDRESS = /^[^\s,@]+@[^\s,@]+\.[^\s,@]+$/;
    const SUBDOMAIN = /^[a-z0-9][a-z0-9-]*$/i;
    const FALLBACK_ERROR = "Couldn't verify the Substack import.";

    function isValidImportPayload(request) {
      if (!isObject(request) || Array.isArray(request)) return false;
      if (request.action === 'inspect') return true;
      if (request.action !== 'import') return false;
      if (typeof request.accountId !== 'string' || !DIGITS.test(request.accountId)) return false;
      if (typeof request.publicationId !== 'string' || !DIGITS.test(request.publicationId)) return false;
      const emails = request.emails;
      if (!Array.isArray(emails) || emails.length < 1 || emails.length > 5) return false;
      return emails.every((e) => typeof e === 'string' && e.length <= 254 && ADDRESS.test(e));
    }

    // JSON.parse, except that an integer too large for a number is kept as the text the
    // service wrote, so an id never changes on its way through.
    function parseKeepingLargeIntegers(text) {
      let out = '';
      let i = 0;
      const n = text.length;
      while (i < n) {
        const c = text[i];
        if (c === '"') {
          let j = i + 1;
          while (j < n && text[j] !== '"') j += text[j] === '\\' ? 2 : 1;
          out += text.slice(i, j + 1);
          i = j + 1;
        } else if (c === '-' || (c >= '0' && c <= '9')) {
          const m = /^-?(?:0|[1-9]\d*)(\.\d+)?([eE][+-]?\d+)?/.exec(text.slice(i, i + 400));
          const token = m ? m[0] : c;
          const integer = m && m[1] === undefined && m[2] === undefined;
          out += integer && !Number.isSafeInteger(Number(token)) ? '"' + token + '"' : token;
          i += token.length;
        } else {
          out += c;
          i += 1;
        }
      }
      return JSON.parse(out);
    }

    function importSessionFromProfile(json, accountId) {
      if (!isObject(json)) return null;
      const profile = present(json.profile) ? json.profile : json;
      if (!isObject(profile) || String(profile.id) !== accountId || !Array.isArray(profile.publicationUsers)) return null;
      const publications = [];
      const seen = new Set();
      for (const entry of profile.publicationUsers) {
        if (!isObject(entry) || (entry.role !== 'admin' && entry.role !== 'owner')) continue;
        const pub = entry.publication;
        if (!isObject(pub)) continue;
        const id = String(pub.id);
        if (!DIGITS.test(id) || typeof pub.subdomain !== 'string' || !SUBDOMAIN.test(pub.subdomain) || seen.has(id))
          continue;
        seen.add(id);
        publications.push({ id, name: typeof pub.name === 'string' ? pub.name : pub.subdomain, subdomain: pub.subdomain });
      }
      let accountLabel;
      if (typeof profile.handle === 'string') accountLabel = '@' + profile.handle;
      else accountLabel = present(profile.name) ? String(profile.name) : 'Account ' + accountId;
      return { accountId, accountLabel, publications };
    }

    function fail(message) {
      throw new Error(message);
    }

    // A fetch that is aborted once `ms` have passed.
    async function boundedFetch(path, init, ms) {
      const controller = new AbortController();
      const timer = setTimeout(() => controller.abort(), ms);
      try {
        return await fetch(path, { ...init, signal: controller.signal });
      } finally {
        clearTimeout(timer);
      }
    }

    // The add request's body, written by hand: the id goes out as the digits the service
    // gave (leading zeros dropped, as a JSON number has none), never through a number.
    function addBody(request) {
      const digits = request.publicationId.replace(/^0+(?=\d)/, '');
      const head = JSON.stringify({ email: request.emails.join(','), subscription: false, sendEmail: false });
      return head.slice(0, -1) + ',"publication_id":' + digits + '}';
    }

    async function subscriberImport(request) {
      let attempted = false;
      try {
        if (!isValidImportPayload(request) || window.location.origin !== SERVICE_ORIGIN)
          fail('Open Substack in the Ivlo app or browser and check your account again.');
        let account = await readAccount();
        for (let retry = 0; retry < 2 && !(account && account.userId); retry += 1) {
          await delay(ACCOUNT_RETRY_MS);
          account = await readAccount();
        }
        if (!account || !account.userId)
          fail('Sign in to the intended Substack account, then check again. No subscribers were sent.');
        const importing = request.action === 'import';
        if (importing && account.userId !== request.accountId)
          fail('Your Substack account changed. Check the account again before importing.');
        const res = await boundedFetch('/api/v1/user/profile/self', {
          method: 'GET', credentials: 'include', cache: 'no-store', headers: { accept: 'application/json' },
        }, PROFILE_TIMEOUT_MS);
        if (!isSuccess(res.status)) fail("Couldn't verify your Substack publication access. Sign in and try again.");
        const session = importSessionFromProfile(parseKeepingLargeIntegers(await res.text()), account.userId);
        if (!session) fail("Substack didn't return a verifiable account. No subscribers were sent.");
        if (!importing) return { ok: true, session };
        if (!session.publications.some((p) => p.id === request.publicationId))
          fail('This account no longer has permission to import into the selected publication.');
        const again = await readAccount();
        if (!again || again.userId !== request.accountId)
          fail('Your Substack session changed during verification. Check the account again.');
        attempted = true;
        const added = await boundedFetch('/api/v1/subscriber/add', {
          method: 'POST', credentials: 'include', redirect: 'error',
          headers: { 'content-type': 'application/json', accept: 'application/json' }, body: addBody(request),
        }, ADD_TIMEOUT_MS);
        if (!isSuccess(added.status)) {
          const refused = [401, 403, 404, 429].includes(added.status);
          return {
            ok: false,
            status: refused ? 'not_sent' : 'uncertain',
            error: added.status === 429
              ? 'Substack is rate limiting imports. Wait before starting another import.'
              : 'Substack stopped the import (' + added.status + '). Check your publication before continuing.',
          };
        }
        const answer = await added.json();
        if (!isObject(answer) || answer.error || (present(answer.errors) && answer.errors.length))
          fail('Substack returned an unrecognized result. Check your Subscribers page before retrying.');
        return { ok: true, status: 'submitted' };
      } catch (e) {
        return {
          ok: false,
          status: attempted ? 'uncertain' : 'not_sent',
          error: e instanceof Error ? e.message : FALLBACK_ERROR,
        };
      }
    }

    return { subscriberImport };
  })();

  window.__ivloSubstack = {
    subscriberImport: imports.subscriberImport,
    publish,
    readProfile,
    scheduleArticle: articles.scheduleArticle,
    readPublication: articles.readPublication,
    scheduleNote,
    cancelScheduledNote,
    readStats: articles.readStats,
    readBookmarks,
  };
})();
