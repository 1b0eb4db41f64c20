// Adding subscribers to a publication the signed-in account administers, or only inspecting the account.
import { SERVICE_ORIGIN } from './http.js';
import { readAccount } from './session.js';
import { ADD_TIMEOUT_MS, delay, PROFILE_TIMEOUT_MS } from './timing.js';
import { isObject, isSuccess, present } from './values.js';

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

export async function subscriberImport(request) {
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
