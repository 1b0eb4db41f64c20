// The signed-in user's profile: the service's answers first, then what the page shows.
import { sessionRead } from './http.js';
import { authenticatedPaths } from './session.js';
import { IMAGE_BUCKET, IMAGE_CDN_HOST } from './settings.js';
import { defined, isObject, isSuccess, nonBlank, present } from './values.js';

const PROFILE_PATHS = [
  '/api/v1/user/profile/self',
  '/api/v1/user/self',
  '/api/v1/reader/user',
  '/api/v1/subscriptions?tvOnly=true',
  '/api/v1/settings',
];

export function profileFields(body) {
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

export async function readProfile() {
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
