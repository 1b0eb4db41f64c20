// The "Publishing" section of the integrations settings: the publishing
// features on the road this page takes (the desktop branches decide; these
// cards only carry them out and show what came back).
import {
  appleNotesCard,
  prepareSubstackDraft,
  prepareXArticle,
  road,
  subscriberImport,
  substackSignIn,
  type ImportAnswer,
} from "../desktop/branches";
import { ApiRequestError, apiRequest } from "../lib/api";
import { activeAccount, lastWorkspaceCache } from "../lib/lastWorkspaceCache";
import { readLastWorkspace } from "../lib/lastWorkspace";
import type { AccountStore } from "../lib/session";
import { h } from "../lib/dom";
import { mountSubstackConnectionCard } from "./substackCards";

const enc = encodeURIComponent;

interface Workspace {
  id: string;
  slug: string;
  name?: string;
}

export interface DocumentRef {
  id: string;
  title: string;
}

// A document's Markdown as article markup: only what the sanitiser lets
// through reaches the composer. Both libraries load on first use, not with
// the main page.
export async function articleHtml(markdown: string): Promise<string> {
  const [{ Marked }, { default: createDOMPurify }] = await Promise.all([import("marked"), import("dompurify")]);
  const html = new Marked({ gfm: true, async: false }).parse(markdown) as string;
  return createDOMPurify(window).sanitize(html, {
    FORBID_TAGS: ["style", "form", "input", "button", "textarea", "select", "iframe", "object", "embed"],
    FORBID_ATTR: ["style"],
  });
}

// The article's title has a field of its own: a first heading that repeats it
// would show twice in the composer.
export function withoutTitleHeading(markdown: string, title: string): string {
  const m = /^\s*#{1,6}[ \t]+(.*?)(?:[ \t]+#+)?[ \t]*(?:\r?\n|$)/.exec(markdown);
  if (!m || m[1].trim().toLowerCase() !== title.trim().toLowerCase()) return markdown;
  return markdown.slice(m[0].length).replace(/^\s*\n/, "");
}

export const UNREACHABLE_TEXT = "Couldn't reach Ivlo. Check your connection and try again.";

// What a person reads of a failure; a request that never reached the server says so.
const errorText = (e: unknown) =>
  e instanceof ApiRequestError || !(e instanceof TypeError) ? (e instanceof Error ? e.message : String(e ?? "")) : UNREACHABLE_TEXT;

// The workspace the user is in: the one last used, else the first.
function pickWorkspace(list: Workspace[], accountId: string | null): Workspace | null {
  const ids = lastWorkspaceCache.read(accountId);
  const slug = readLastWorkspace(accountId)?.slug;
  return list.find((w) => w.id === ids?.workspaceId) ?? list.find((w) => w.slug === slug) ?? list[0] ?? null;
}

async function loadDocuments(token: string, accountId: string | null, signal: AbortSignal):
  Promise<{ workspace: Workspace; documents: DocumentRef[] } | null> {
  const me = await apiRequest<{ workspaces?: unknown }>("/me/workspaces", { token, signal });
  const list = (Array.isArray(me?.workspaces) ? me.workspaces : []).filter((w): w is Workspace =>
    !!w && typeof (w as Workspace).id === "string" && typeof (w as Workspace).slug === "string");
  const workspace = pickWorkspace(list, accountId);
  if (!workspace) return null;
  const sidebar = await apiRequest<{ documents?: unknown }>(`/workspaces/${enc(workspace.id)}/sidebar`, { token, signal });
  const documents = (Array.isArray(sidebar?.documents) ? sidebar.documents : []).filter((d): d is DocumentRef =>
    !!d && typeof (d as DocumentRef).id === "string" && typeof (d as DocumentRef).title === "string");
  return { workspace, documents };
}

function button(label: string, run: () => void, extra = ""): HTMLButtonElement {
  const b = h("button", { type: "button", class: `ivlo-settings-button${extra}` }, label);
  b.addEventListener("click", run);
  return b;
}

function statusLine(): HTMLElement {
  return h("p", { class: "ivlo-publishing-status", role: "status", "aria-live": "polite" });
}

function say(el: HTMLElement, text: string, failed: boolean): void {
  el.textContent = text;
  el.classList.toggle("is-error", failed);
}

// A document of the workspace, sent to X's article composer or to Substack as a draft.
function articleCard(container: HTMLElement, accounts: AccountStore, signal: AbortSignal): void {
  const select = h("select", { id: "ivlo-publishing-document", class: "ivlo-publishing-select", disabled: true },
    h("option", { value: "" }, "Loading documents…"));
  const status = statusLine();
  const actions: HTMLButtonElement[] = [];
  let workspace: Workspace | null = null;
  let documents: DocumentRef[] = [];
  const token = () => accounts.state().user?.refreshToken ?? activeAccount()?.refreshToken ?? null;
  const setBusy = (busy: boolean) => {
    for (const b of actions) b.disabled = busy || documents.length === 0;
    select.disabled = busy || documents.length === 0;
  };

  type Article = { title: string; bodyHtml: string };
  // The chosen document as the article payload.
  const payload = async (): Promise<Article> => {
    const doc = documents.find((d) => d.id === select.value);
    const t = token();
    if (!doc || !workspace || !t) throw new Error("Choose a document first.");
    const r = await apiRequest<{ content?: unknown; title?: unknown }>(
      `/notes/${enc(doc.id)}/content?${new URLSearchParams({ workspaceId: workspace.id })}`, { token: t, signal });
    const content = typeof r?.content === "string" ? r.content : "";
    const title = typeof r?.title === "string" && r.title.trim() !== "" ? r.title : doc.title;
    return { title, bodyHtml: await articleHtml(withoutTitleHeading(content, title)) };
  };
  const run = (working: string, act: (read: () => Promise<Article>) => Promise<string>) => async () => {
    setBusy(true);
    say(status, working, false);
    try {
      const done = await act(payload);
      if (!signal.aborted) say(status, done, false);
    } catch (e) {
      if (!signal.aborted) say(status, errorText(e), true);
    } finally {
      if (!signal.aborted) setBusy(false);
    }
  };
  actions.push(
    button("Prepare an X article", run("Opening X's editor…", async (read) => {
      await prepareXArticle(await read());
      return "X's editor is open with your article.";
    }), " ivlo-settings-button--primary"),
    button("Send to Substack as a draft", run("Sending the draft…", async (read) => {
      // On the Windows road the draft fails at once: the document is not read for it.
      await prepareSubstackDraft(road() === "windows" ? {} : await read());
      return "The draft is in Substack.";
    })),
  );
  setBusy(true);
  container.append(h("section", { class: "ivlo-card ivlo-publishing-card", "data-card": "article" },
    h("h3", {}, "Publish a document"),
    h("p", { class: "ivlo-footnote" }, "Turn one of this workspace's documents into an X article or a Substack draft."),
    h("label", { class: "ivlo-publishing-field", for: "ivlo-publishing-document" }, "Document"), select,
    h("div", { class: "ivlo-settings-actions" }, ...actions), status));

  const t = token();
  if (!t) {
    select.replaceChildren(h("option", { value: "" }, "Sign in to choose a document"));
    return;
  }
  loadDocuments(t, accounts.state().user?.id ?? activeAccount()?.id ?? null, signal).then((found) => {
    if (signal.aborted) return;
    workspace = found?.workspace ?? null;
    documents = found?.documents ?? [];
    select.replaceChildren(...(documents.length === 0
      ? [h("option", { value: "" }, "No documents in this workspace yet")]
      : documents.map((d) => h("option", { value: d.id }, d.title || "Untitled"))));
    setBusy(false);
  }, (e) => {
    if (signal.aborted) return;
    select.replaceChildren(h("option", { value: "" }, "Documents unavailable"));
    say(status, errorText(e), true);
  });
}

const IMPORT_STATUS: Record<ImportAnswer["status"], string> = {
  submitted: "Subscribers submitted.",
  not_sent: "Nothing was sent.",
  uncertain: "Subscribers may have been added: check your Substack Subscribers page.",
};

// Subscribers from a sales e-mail list into the user's Substack publication.
function subscriberCard(container: HTMLElement): void {
  const emails = h("textarea", { id: "ivlo-publishing-emails", class: "ivlo-publishing-emails", rows: "3",
    placeholder: "ada@example.com" });
  const status = statusLine();
  const ask = (action: "inspect" | "import") => async () => {
    const list = emails.value.split(/[\s,;]+/).map((s) => s.trim()).filter(Boolean);
    const answer = await subscriberImport(action, action === "import" ? { emails: list } : {});
    const error = typeof answer.error === "string" && answer.error !== "" ? answer.error : "";
    const head = answer.ok && !answer.status ? "Substack account checked." : IMPORT_STATUS[answer.status] ?? String(answer.status);
    status.dataset.status = String(answer.status ?? "");
    say(status, error ? `${head} ${error}` : head, !answer.ok);
  };
  container.append(h("section", { class: "ivlo-card ivlo-publishing-card", "data-card": "subscriber-import" },
    h("h3", {}, "Import subscribers"),
    h("p", { class: "ivlo-footnote" }, "Add buyers of your products to your Substack publication."),
    h("div", { class: "ivlo-settings-actions" }, button("Connect Substack", substackSignIn),
      button("Check Substack account", () => void ask("inspect")())),
    h("label", { class: "ivlo-publishing-field", for: "ivlo-publishing-emails" }, "E-mail addresses"), emails,
    h("div", { class: "ivlo-settings-actions" }, button("Import subscribers", () => void ask("import")(),
      " ivlo-settings-button--primary")),
    status));
}

function appleNotes(container: HTMLElement): void {
  container.append(h("section", { class: "ivlo-card ivlo-publishing-card", "data-card": "apple-notes" },
    h("h3", {}, "Apple Notes"),
    h("p", { class: "ivlo-publishing-lead" }, appleNotesCard.title),
    h("p", { class: "ivlo-footnote" }, appleNotesCard.body),
    h("div", { class: "ivlo-settings-actions" }, button(appleNotesCard.button, () => appleNotesCard.open()))));
}

// Mounts the section; the returned function drops what is still loading.
export function mountPublishing(container: HTMLElement, accounts: AccountStore): () => void {
  const abort = new AbortController();
  const section = h("div", { class: "ivlo-publishing", "data-anchor": "publishing" }, h("h3", {}, "Publishing"));
  container.append(section);
  mountSubstackConnectionCard(section);
  articleCard(section, accounts, abort.signal);
  subscriberCard(section);
  appleNotes(section);
  return () => abort.abort();
}
