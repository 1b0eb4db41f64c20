// Which publication the session writes to, and the address every request to it goes under.
import { SERVICE_HOST, SERVICE_ORIGIN, sessionRead } from './http.js';
import { defined, errorText, isIdValue, isObject, isText, nonBlank, present } from './values.js';

const cleanText = nonBlank;

export const NO_PUBLICATION = 'no publication configured for this connection — reconnect Substack in Settings';
export const POST_TAG_PATHS = ['/api/v1/publication/post-tag/settings', '/api/v1/publication/post-tag'];
const DNS_LABEL = /^[a-z0-9](?:[a-z0-9-]*[a-z0-9])?$/;

// The base must name a host and nothing more: every request under it carries the session's cookies.
export function isBareOrigin(base) {
  try {
    const url = new URL(base);
    return url.host !== '' && url.username === '' && url.password === '' && url.pathname === '/' &&
      url.search === '' && url.hash === '' && !/[\s/?#@\\]/.test(base.replace(/^https?:\/\//i, ''));
  } catch {
    return false;
  }
}

export function publicationBaseUrl(publication) {
  const p = isObject(publication) ? publication : {};
  const custom = isText(p.customDomain) ? p.customDomain.trim() : '';
  let base;
  if (custom !== '') base = (/^https?:\/\//i.test(custom) ? custom : 'https://' + custom).replace(/\/+$/, '');
  else if (isText(p.subdomain) && p.subdomain.trim() !== '') base = 'https://' + p.subdomain.trim() + '.' + SERVICE_HOST;
  return base !== undefined && isBareOrigin(base) ? base : undefined;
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
      const res = await sessionRead(base + path);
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
    const res = await sessionRead(origin + '/api/v1/publication');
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
    const res = await sessionRead(SERVICE_ORIGIN + '/api/v1/user/profile/self');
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
      const res = await sessionRead(origin + '/api/v1/publication');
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

export async function readPublication() {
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
