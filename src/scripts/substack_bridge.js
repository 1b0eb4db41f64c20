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

  window.__ivloSubstack = {
    subscriberImport: notAvailable,
    publish: notAvailable,
    readProfile,
    scheduleArticle: notAvailable,
    readPublication: notAvailable,
    scheduleNote: notAvailable,
    cancelScheduledNote: notAvailable,
    readStats: notAvailable,
    readBookmarks: notAvailable,
  };
})();
