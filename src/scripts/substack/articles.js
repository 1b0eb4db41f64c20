// An article as a draft of the publication, released at its time unless only a draft is asked for.
import { emptyParagraph, htmlToDocument } from './article_document.js';
import { describeFailure, postJson, readJsonObject, SERVICE_ORIGIN, sessionRead } from './http.js';
import { isBareOrigin, NO_PUBLICATION, POST_TAG_PATHS, publicationBaseUrl } from './publication.js';
import { defined, errorText, isIdValue, isObject, isText, present, segment } from './values.js';

const AUDIENCES = ['everyone', 'only_paid', 'only_free', 'founding'];
const COMMENT_PERMISSIONS = ['everyone', 'subscribers', 'only_paid', 'none'];
const MEDIA_REFERENCE = /<img\b[^>]*?\bsrc\s*=\s*["']ivlo-media:(\d+)["']/gi;
const PAYWALL_BLOCK = /data-ivlo-substack-block=["']paywall["']/i;
// A lost sign-in keeps the draft: the user signs in again and finishes it by hand.
const SIGN_IN_TEXT = /\b40[13]\b|sign in|log in/i;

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
      const res = await sessionRead(origin + '/api/v1/user/self');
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
    const res = await sessionRead(base + '/api/v1/reader/user');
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
      const res = await sessionRead(origin + '/api/v1/user/profile/self');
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

async function attachTags(base, draftId, tags) {
  let res = await sessionRead(base + POST_TAG_PATHS[0]);
  if (!res.ok) res = await sessionRead(base + POST_TAG_PATHS[1]);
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
export async function scheduleArticle(payload, chosenBase) {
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
      const check = await sessionRead(draftUrl + '/prepublish?' + new URLSearchParams({ publish_date: releaseAt }));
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
