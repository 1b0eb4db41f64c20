// The publishing service's writing and reading paths, as the session views'
// page script calls them: notes and note drafts, article drafts with their
// images, tags and release, the publication, its stats, and the Saved list.
//
// Every path needs a live session (401 without). The service's own checks
// answer as the service would: a bad image 400, an unknown draft, note or tag
// 404, a draft changed since it was read 409, a release in the past 400.
// Control paths (on the proxy port, beside the others):
//   GET  /__fake/substack        what was written: images, attachments, notes,
//                                noteDrafts, drafts (with every update's body),
//                                tags by publication
//   POST /__fake/substack/saved  {items, pageSize}: the Saved list (default: three entries, two a page)
//
// A publication is one of the account's publicationUsers; its site is
// https://<subdomain>.<service host>.
import crypto from "node:crypto";

const SERVICE_HOST = "substack.com";
const IMAGE_BOUND = 8 << 20;
const SAVED_FILTERS = new Set(["all", "posts", "notes"]);
const DEFAULT_TAGS = [{ id: 301, name: "News", slug: "news" }];

const DEFAULT_SAVED = [
  {
    post: { id: 801, title: "Field notes", slug: "field-notes", canonical_url: "https://ann.substack.com/p/field-notes" },
    publication: { name: "Ann's Notes", subdomain: "ann" },
    saved_at: "2026-01-03T10:00:00.000Z",
  },
  {
    comment: { id: 9001, body: "A saved note & more", handle: "bob", name: "Bob" },
    saved_at: "2026-01-02T10:00:00.000Z",
  },
  {
    post: { id: 802, title: "Older post", slug: "older", canonical_url: "https://ann.substack.com/p/older" },
    saved_at: "2026-01-01T10:00:00.000Z",
  },
];

function send(res, status, value) {
  const body = Buffer.from(JSON.stringify(value));
  res.writeHead(status, { "Content-Type": "application/json", "Content-Length": body.length, "Cache-Control": "no-store" });
  res.end(body);
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => resolve(Buffer.concat(chunks).toString("utf8")));
    req.on("error", reject);
  });
}

// The decoded image of a base64 data URL with an image type, else null.
function decodeImage(dataUrl) {
  const m = /^data:(image\/[a-z0-9.+-]+);base64,([A-Za-z0-9+/]*={0,2})$/.exec(typeof dataUrl === "string" ? dataUrl : "");
  if (!m) return null;
  const bytes = Buffer.from(m[2], "base64");
  return bytes.length > 0 ? { type: m[1], bytes } : null;
}

// Width and height from a PNG's header; nulls for anything else.
function pngSize(bytes) {
  const sig = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  if (bytes.length < 24 || !bytes.subarray(0, 8).equals(sig) || bytes.toString("latin1", 12, 16) !== "IHDR")
    return { width: null, height: null };
  return { width: bytes.readUInt32BE(16), height: bytes.readUInt32BE(20) };
}

const isDoc = (v) => v !== null && typeof v === "object" && v.type === "doc" && Array.isArray(v.content);
const validInstant = (t) => typeof t === "string" && !Number.isNaN(Date.parse(t));

function slugOf(title) {
  const s = String(title ?? "").toLowerCase().replace(/[^a-z0-9]+/g, "-").replace(/^-+|-+$/g, "");
  return s || "untitled";
}

export class SubstackPublishing {
  // `account` gives the account a live session stands for.
  constructor(account) {
    this.account = account;
    this.nextId = 1000;
    this.images = [];
    this.attachments = [];
    this.notes = [];
    this.noteDrafts = [];
    this.drafts = [];
    this.tags = new Map(); // subdomain -> [{id, name, slug}]
    this.saved = { items: DEFAULT_SAVED, pageSize: 2 };
  }

  id() {
    this.nextId += 1;
    return this.nextId;
  }

  // Handles one control request; false when the path is not one of this module's.
  control(key, body, res) {
    if (key === "GET /__fake/substack") {
      send(res, 200, {
        images: this.images,
        attachments: this.attachments,
        notes: this.notes,
        noteDrafts: this.noteDrafts,
        drafts: this.drafts,
        tags: Object.fromEntries(this.tags),
      });
      return true;
    }
    if (key === "POST /__fake/substack/saved") {
      const v = JSON.parse(body);
      if (!v || !Array.isArray(v.items) || !(Number.isInteger(v.pageSize) && v.pageSize > 0))
        throw new Error("the Saved list is {items: [...], pageSize: n > 0}");
      this.saved = { items: v.items, pageSize: v.pageSize };
      send(res, 200, { ok: true });
      return true;
    }
    return false;
  }

  // The publication whose site `host` is, among the account's publications.
  publicationAt(host) {
    if (!host.endsWith("." + SERVICE_HOST)) return null;
    const sub = host.slice(0, -SERVICE_HOST.length - 1);
    const users = this.account()?.publicationUsers;
    if (!Array.isArray(users)) return null;
    for (const u of users) {
      const p = u && typeof u === "object" ? u.publication : null;
      if (p && typeof p === "object" && p.subdomain === sub) return p;
    }
    return null;
  }

  tagsOf(sub) {
    if (!this.tags.has(sub)) this.tags.set(sub, DEFAULT_TAGS.map((t) => ({ ...t })));
    return this.tags.get(sub);
  }

  // Takes the request when it is one of this module's paths (answered later,
  // once its body is read); false otherwise.
  serve(req, res, host, url, session) {
    // The pages the view is moved to: the home page as the landing asks for it, a
    // publication's dashboard and draft editor, and its posts.
    const p = url.pathname;
    if (req.method === "GET" && (p === "/home/" || p === "/publish" || p.startsWith("/publish/") || p.startsWith("/p/"))) {
      const where = (host + p).replace(/[&<>"]/g, (c) => `&#${c.charCodeAt(0)};`);
      res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
      res.end(`<!doctype html><html><head><meta charset="utf-8"><title>Substack</title></head><body><h1>${where}</h1></body></html>`);
      return true;
    }
    const handler = this.route(req.method, host, url.pathname);
    if (!handler) return false;
    (async () => {
      if (!session) return send(res, 401, { error: "Please sign in" });
      const text = await readBody(req);
      let body = null;
      if (text !== "") {
        try {
          body = JSON.parse(text);
        } catch {
          return send(res, 400, { error: "body is not JSON" });
        }
      }
      const [status, value] = handler({ body, url, host });
      send(res, status, value);
    })().catch(() => res.destroy());
    return true;
  }

  // The handler of one method and path, given {body, url, host}; it answers [status, value].
  route(method, host, path) {
    const pub = this.publicationAt(host);
    const m = (re) => re.exec(path);
    const key = `${method} ${path}`;
    if (key === "POST /api/v1/image") return (r) => this.upload(r.body);
    if (key === "POST /api/v1/comment/attachment") return (r) => this.attach(r.body);
    if (key === "POST /api/v1/comment/feed") return (r) => this.postNote(r.body);
    if (key === "POST /api/v1/comment/draft") return (r) => this.draftNote(r.body);
    if (key === "GET /api/v1/feed/drafts") return (r) => this.listNoteDrafts(r.url);
    if (method === "DELETE" && m(/^\/api\/v1\/comment\/[^/]+$/))
      return () => this.removeNote(decodeURIComponent(path.slice("/api/v1/comment/".length)));
    if (key === "GET /api/v1/reader/saved") return (r) => this.savedPage(r.url);
    if (!host.endsWith("." + SERVICE_HOST)) return null;
    // The paths of a publication's own site: unknown publications answer 404.
    const onPub = (fn) => (r) => (pub ? fn(r) : [404, { error: "no such publication" }]);
    const sub = host.slice(0, -SERVICE_HOST.length - 1);
    if (key === "GET /api/v1/publication") return onPub(() => [200, { ...pub }]);
    if (key === "GET /api/v1/publication/post-tag/settings" || key === "GET /api/v1/publication/post-tag")
      return onPub(() => [200, this.tagsOf(sub)]);
    if (key === "POST /api/v1/publication/post-tag") return onPub((r) => this.createTag(sub, r.body));
    if (key === "POST /api/v1/drafts") return onPub((r) => this.createDraft(sub, r.body));
    let d;
    if ((d = m(/^\/api\/v1\/drafts\/([^/]+)$/))) {
      if (method === "PUT") return onPub((r) => this.updateDraft(sub, d[1], r.body));
      if (method === "DELETE") return onPub(() => this.deleteDraft(sub, d[1]));
    }
    if (method === "GET" && (d = m(/^\/api\/v1\/drafts\/([^/]+)\/prepublish$/)))
      return onPub((r) => this.prepublish(sub, d[1], r.url));
    if (method === "POST" && (d = m(/^\/api\/v1\/drafts\/([^/]+)\/scheduled_release$/)))
      return onPub((r) => this.release(sub, d[1], r.body));
    if (method === "POST" && (d = m(/^\/api\/v1\/post\/([^/]+)\/tag\/([^/]+)$/)))
      return onPub(() => this.attachTag(sub, d[1], d[2]));
    if (key === "GET /api/v1/post_management/published") return onPub((r) => this.published(r.url));
    if (key === "POST /api/v1/subscriber-stats") return onPub(() => [200, { subscribers: [{ total_count: 3 }] }]);
    if (key === "GET /api/v1/publication/subscriber-count") return onPub(() => [200, { count: 3 }]);
    if (key === "GET /api/v1/subscriber_count") return onPub(() => [200, { subscriber_count: 3 }]);
    return null;
  }

  // ---- images and notes ----

  upload(body) {
    const image = decodeImage(body?.image);
    if (!image) return [400, { error: "image must be a base64 data URL of an image" }];
    if (image.bytes.length > IMAGE_BOUND) return [413, { error: "image too large" }];
    const n = this.id();
    const ext = image.type.slice("image/".length).replace(/[^a-z0-9]/g, "");
    const { width, height } = pngSize(image.bytes);
    const entry = {
      id: n,
      url: `https://substackcdn.com/image/upload/${n}.${ext}`,
      contentType: image.type,
      bytes: image.bytes.length,
      imageWidth: width,
      imageHeight: height,
      sha256: crypto.createHash("sha256").update(image.bytes).digest("hex"),
    };
    this.images.push(entry);
    const { sha256: _, ...answer } = entry;
    return [200, answer];
  }

  attach(body) {
    if (body?.type !== "image" || !this.images.some((i) => i.url === body.url))
      return [400, { error: "an attachment is an uploaded image" }];
    const a = { id: crypto.randomUUID(), type: "image", imageUrl: body.url };
    this.attachments.push(a);
    return [200, a];
  }

  checkAttachments(ids) {
    if (ids === undefined) return true;
    return Array.isArray(ids) && ids.every((id) => this.attachments.some((a) => a.id === id));
  }

  postNote(body) {
    if (!isDoc(body?.bodyJson)) return [400, { error: "bodyJson must be a document" }];
    if (!this.checkAttachments(body.attachmentIds)) return [400, { error: "unknown attachment" }];
    if (body.parent_id !== undefined && !this.notes.some((n) => n.id === body.parent_id))
      return [404, { error: "parent note not found" }];
    const note = { id: this.id(), request: body };
    this.notes.push(note);
    return [200, { id: note.id, date: new Date().toISOString() }];
  }

  draftNote(body) {
    if (typeof body?.body !== "string" || !isDoc(body.body_json)) return [400, { error: "a draft needs body and body_json" }];
    if (!validInstant(body.trigger_at)) return [400, { error: "invalid trigger_at" }];
    if (!this.checkAttachments(body.attachmentIds)) return [400, { error: "unknown attachment" }];
    const draft = { id: this.id(), body: body.body, trigger_at: body.trigger_at, request: body };
    this.noteDrafts.push(draft);
    return [200, { id: draft.id, trigger_at: draft.trigger_at }];
  }

  listNoteDrafts(url) {
    const limit = Number(url.searchParams.get("limit") ?? 20);
    if (!Number.isInteger(limit) || limit < 1 || limit > 50) return [400, { error: "bad limit" }];
    const drafts = this.noteDrafts.slice().reverse().slice(0, limit);
    return [200, { drafts: drafts.map((d) => ({ id: d.id, body: d.body, trigger_at: d.trigger_at, type: "feed" })) }];
  }

  removeNote(id) {
    for (const list of [this.noteDrafts, this.notes]) {
      const at = list.findIndex((n) => String(n.id) === id);
      if (at >= 0) {
        list.splice(at, 1);
        return [200, {}];
      }
    }
    return [404, { error: "note not found" }];
  }

  // ---- the Saved list ----

  savedPage(url) {
    const filter = url.searchParams.get("filter") ?? "all";
    if (!SAVED_FILTERS.has(filter)) return [400, { error: "bad filter" }];
    const items = this.saved.items.filter((e) =>
      filter === "all" ? true : filter === "posts" ? Boolean(e?.post) : Boolean(e?.comment || e?.note),
    );
    let offset = 0;
    const cursor = url.searchParams.get("cursor");
    if (cursor !== null) {
      // Opaque to the caller: base64 whose "+", "/" and "=" must come back unchanged through the query.
      let c;
      try {
        c = JSON.parse(Buffer.from(cursor, "base64").toString("utf8"));
      } catch {
        return [400, { error: "bad cursor" }];
      }
      if (!c || c.filter !== filter || !Number.isInteger(c.offset) || c.offset < 0) return [400, { error: "bad cursor" }];
      offset = c.offset;
    }
    const end = offset + this.saved.pageSize;
    const next = end < items.length ? Buffer.from(JSON.stringify({ filter, offset: end, pad: "~>?" })).toString("base64") : null;
    return [200, { items: items.slice(offset, end), nextCursor: next }];
  }

  // ---- article drafts ----

  draftOf(sub, id) {
    return this.drafts.find((d) => d.publication === sub && String(d.id) === id && !d.deleted) ?? null;
  }

  createDraft(sub, body) {
    const byline = Array.isArray(body?.draft_bylines) ? body.draft_bylines[0] : null;
    if (!byline || byline.id !== this.account()?.id) return [400, { error: "the byline is not the signed-in user" }];
    const draft = {
      id: this.id(),
      publication: sub,
      created: body,
      updates: [],
      tags: [],
      schedules: [],
      deleted: false,
      draft_updated_at: new Date().toISOString(),
    };
    this.drafts.push(draft);
    return [200, { id: draft.id, draft_updated_at: draft.draft_updated_at, draft_title: "" }];
  }

  updateDraft(sub, id, body) {
    const draft = this.draftOf(sub, id);
    if (!draft) return [404, { error: "draft not found" }];
    let doc;
    try {
      doc = JSON.parse(body?.draft_body);
    } catch {
      doc = null;
    }
    if (!isDoc(doc)) return [400, { error: "draft_body must be the JSON text of a document" }];
    if (body.last_updated_at !== undefined && body.last_updated_at !== draft.draft_updated_at)
      return [409, { error: "the draft was changed elsewhere" }];
    draft.updates.push(body);
    draft.slug = slugOf(body.draft_title);
    draft.draft_updated_at = new Date(Date.parse(draft.draft_updated_at) + 1).toISOString();
    return [200, { id: draft.id, slug: draft.slug, draft_updated_at: draft.draft_updated_at }];
  }

  deleteDraft(sub, id) {
    const draft = this.draftOf(sub, id);
    if (!draft) return [404, { error: "draft not found" }];
    draft.deleted = true;
    return [200, {}];
  }

  createTag(sub, body) {
    const name = typeof body?.name === "string" ? body.name.trim() : "";
    if (name === "") return [400, { error: "a tag needs a name" }];
    const tags = this.tagsOf(sub);
    if (tags.some((t) => t.name.toLowerCase() === name.toLowerCase())) return [409, { error: "tag exists" }];
    const tag = { id: this.id(), name, slug: slugOf(name) };
    tags.push(tag);
    return [200, tag];
  }

  attachTag(sub, draftId, tagId) {
    const draft = this.draftOf(sub, draftId);
    const tag = this.tagsOf(sub).find((t) => String(t.id) === tagId);
    if (!draft || !tag) return [404, { error: "draft or tag not found" }];
    if (!draft.tags.includes(tag.name)) draft.tags.push(tag.name);
    return [200, {}];
  }

  // Errors the service finds in a draft before it is released at `publish_date`.
  releaseErrors(draft, when) {
    const errors = [];
    const last = draft.updates.at(-1);
    if (!last || String(last.draft_title ?? "").trim() === "") errors.push("A title is required");
    const t = Date.parse(when ?? "");
    if (Number.isNaN(t) || t <= Date.now()) errors.push("The publish date must be in the future");
    return errors;
  }

  prepublish(sub, id, url) {
    const draft = this.draftOf(sub, id);
    if (!draft) return [404, { error: "draft not found" }];
    return [200, { errors: this.releaseErrors(draft, url.searchParams.get("publish_date")) }];
  }

  release(sub, id, body) {
    const draft = this.draftOf(sub, id);
    if (!draft) return [404, { error: "draft not found" }];
    const errors = this.releaseErrors(draft, body?.trigger_at);
    if (errors.length > 0) return [400, { errors }];
    const schedule = { id: this.id(), request: body };
    draft.schedules.push(schedule);
    return [200, { postSchedules: [{ id: schedule.id, trigger_at: body.trigger_at }], slug: draft.slug }];
  }

  // ---- stats ----

  published(url) {
    const limit = Number(url.searchParams.get("limit"));
    if (!Number.isInteger(limit) || limit < 1 || limit > 50) return [400, { error: "bad limit" }];
    const posts = [
      { id: 701, title: "Welcome", slug: "welcome", post_date: "2026-01-02T09:00:00.000Z" },
      { id: 700, title: "Hello", slug: "hello", post_date: "2026-01-01T09:00:00.000Z" },
    ];
    return [200, { posts: posts.slice(0, limit), total: posts.length }];
  }
}
