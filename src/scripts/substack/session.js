// Who the page's session is signed in as, shared by the methods that write on the user's behalf.
import { sessionRead } from './http.js';
import { delay } from './timing.js';
import { defined, isObject, isSuccess, nonBlank, present } from './values.js';

// A successful answer from one of these proves the session is signed in.
export const authenticatedPaths = new Set([
  '/api/v1/user/profile/self',
  '/api/v1/user/self',
  '/api/v1/reader/user',
  '/api/v1/settings',
]);

export async function probeSession() {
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

export async function readAccount() {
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

export function normalizeHandle(handle) {
  if (typeof handle !== 'string') throw new TypeError('handle is not a text');
  return handle.replace(/^@+/, '').trim().toLocaleLowerCase();
}

export function isOtherAccount(expected, account) {
  if (!present(expected) || !present(account)) return false;
  // Ids are compared as given: a number never matches a text.
  if (expected.userId && account.userId) return expected.userId !== account.userId;
  if (expected.handle && account.handle) return normalizeHandle(expected.handle) !== normalizeHandle(account.handle);
  return false;
}

function accountLabel(account) {
  return account.handle ? '@' + normalizeHandle(account.handle) : 'id ' + account.userId;
}

export async function checkExpectedAccount(expected) {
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

export function isAuthFailureText(text) {
  if (!present(text) || text === '') return false;
  return /\b40[13]\b|please sign in/i.test(String(text));
}

// Gives a session that is still being restored a moment before a write; never reports.
export async function waitForSession() {
  for (let probe = 1; probe <= 3; probe += 1) {
    if ((await probeSession()) !== 'signed-out') return;
    if (probe < 3) await delay(1000);
  }
}
