// Notes: posting one or a thread, scheduling one as a draft, cancelling a scheduled one.
import { postJson, sessionRead } from './http.js';
import { checkExpectedAccount, isAuthFailureText, waitForSession } from './session.js';
import { delay } from './timing.js';
import { defined, errorText, isObject, present } from './values.js';

const NOTES_RETRY_MS = 2500;
const NOTES_BODY_CUT = 180;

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
    const image = await postJson('/api/v1/image', { image: entry.dataUrl });
    if (!image.ok) return { error: 'image upload failed (' + image.status + ')' };
    const uploaded = await image.json();
    const url = isObject(uploaded) ? uploaded.url : undefined;
    if (!present(url) || url === '') return { error: 'image upload returned no url' };
    const attachment = await postJson('/api/v1/comment/attachment', { type: 'image', url });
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
  const res = await postJson('/api/v1/comment/feed', body);
  const text = await res.text();
  if (!res.ok) return { ok: false, error: 'comment/feed ' + res.status + ': ' + text.slice(0, NOTES_BODY_CUT) };
  return defined([['ok', true], ['id', notesAnswerId(text)]]);
}

export async function publish(request) {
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
    return { ok: false, error: errorText(e) };
  }
}

async function createNoteDraft(text, triggerAt, ids) {
  const body = { body: text, body_json: noteDocument(text), type: 'feed', trigger_at: triggerAt };
  if (ids.length > 0) body.attachmentIds = ids;
  const res = await postJson('/api/v1/comment/draft', body);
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

export async function scheduleNote(note, triggerAt, options) {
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
    return { ok: false, error: errorText(e) };
  }
}

export async function cancelScheduledNote(id) {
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
    return { ok: false, error: errorText(e) };
  }
}
