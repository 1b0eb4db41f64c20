// Runs at the start of every document of the X composer window. It defines
// window.__ivloXArticle.fill, which works the composer the way a user would and
// tells the user in a small card what worked and what is left to do by hand.
// It reports nothing to the host.
(function () {
  "use strict";

  function isVisible(el) {
    const r = el.getBoundingClientRect();
    return r.width > 0 && r.height > 0;
  }

  function readFieldHints(el) {
    const attr = (name) => {
      const v = el.getAttribute(name);
      return v === null ? undefined : v;
    };
    return {
      placeholder: attr("placeholder") !== undefined ? attr("placeholder") : attr("data-placeholder"),
      ariaLabel: attr("aria-label"),
      testId: attr("data-testid"),
    };
  }

  function isTitleHint(h) {
    return /title|headline/i.test([h.placeholder || "", h.ariaLabel || "", h.testId || ""].join(" "));
  }

  function findTitleField() {
    for (const el of document.querySelectorAll("textarea, input[type='text'], [contenteditable='true']")) {
      if (isVisible(el) && isTitleHint(readFieldHints(el))) return el;
    }
    return null;
  }

  function findBodyEditor(title) {
    const candidates = Array.from(document.querySelectorAll("[contenteditable='true']")).filter(
      (el) => isVisible(el) && !(title && (el === title || title.contains(el))),
    );
    if (candidates.length === 0) return null;
    const draft = candidates.find((el) => el.classList.contains("public-DraftEditor-content"));
    if (draft) return draft;
    let best = null;
    let bestArea = -1;
    for (const el of candidates) {
      const r = el.getBoundingClientRect();
      const area = r.width * r.height;
      if (area > bestArea) {
        best = el;
        bestArea = area;
      }
    }
    return best;
  }

  function findComposeEntry() {
    const edit = Array.from(document.querySelectorAll("a[href]")).find((a) =>
      (a.getAttribute("href") || "").includes("/compose/articles/edit"),
    );
    if (edit && isVisible(edit)) return edit;
    for (const el of document.querySelectorAll("button, a, [role='button'], [role='link']")) {
      if (!isVisible(el)) continue;
      const words = (el.getAttribute("aria-label") || "") + " " + (el.textContent || "").slice(0, 60);
      if (/write|new article|create/i.test(words)) return el;
    }
    return null;
  }

  function delay(ms) {
    return new Promise((resolve) => setTimeout(resolve, ms));
  }

  async function waitForEditor(limitMs) {
    const start = Date.now();
    let clicked = false;
    while (Date.now() - start < limitMs) {
      const title = findTitleField();
      const body = findBodyEditor(title);
      if (title && body) return { title, body };
      if (!title && !body && !clicked) {
        const entry = findComposeEntry();
        if (entry) {
          clicked = true;
          entry.click();
        }
      }
      await delay(600);
    }
    return null;
  }

  function insertTextCommand(el, text) {
    try {
      el.focus();
      document.execCommand("selectAll");
      return document.execCommand("insertText", false, text);
    } catch {
      return false;
    }
  }

  function fillTitle(el, text) {
    if (insertTextCommand(el, text)) return true;
    let proto = null;
    if (el instanceof HTMLTextAreaElement) proto = HTMLTextAreaElement.prototype;
    else if (el instanceof HTMLInputElement) proto = HTMLInputElement.prototype;
    if (!proto) return false;
    const desc = Object.getOwnPropertyDescriptor(proto, "value");
    if (!desc || !desc.set) return false;
    desc.set.call(el, text);
    el.dispatchEvent(new Event("input", { bubbles: true }));
    return true;
  }

  function pasteHtml(el, html, plain) {
    el.focus();
    const data = new DataTransfer();
    data.setData("text/html", html);
    data.setData("text/plain", plain);
    el.dispatchEvent(new ClipboardEvent("paste", { bubbles: true, cancelable: true, clipboardData: data }));
  }

  function remapHeadings(html) {
    return html.replace(/<(\/?)h2(\s|>)/gi, "<$1h1$2").replace(/<(\/?)h[3-6](\s|>)/gi, "<$1h2$2");
  }

  function flattenBlockquotes(html) {
    return html.replace(/<blockquote\b[^>]*>[\s\S]*?<\/blockquote>/gi, (quote) =>
      quote.replace(/<\/p>\s*<p\b[^>]*>/gi, "<br><br>").replace(/<\/?p\b[^>]*>/gi, ""),
    );
  }

  function prepareBodyHtml(html) {
    return flattenBlockquotes(remapHeadings(html)).replace(/<img\b[^>]*>/gi, "");
  }

  function htmlToPlainText(html) {
    const doc = new DOMParser().parseFromString(html, "text/html");
    for (const el of doc.querySelectorAll("p, h1, h2, h3, h4, h5, h6, li, blockquote, div, br")) {
      el.appendChild(doc.createTextNode("\n"));
    }
    return (doc.body.textContent || "").replace(/\n{3,}/g, "\n\n").trim();
  }

  function readAttr(tag, name) {
    const dq = new RegExp("\\b" + name + "\\s*=\\s*\"([^\"]*)\"", "i").exec(tag);
    if (dq) return dq[1];
    const sq = new RegExp("\\b" + name + "\\s*=\\s*'([^']*)'", "i").exec(tag);
    return sq ? sq[1] : null;
  }

  function splitBodySegments(html) {
    const segments = [];
    const keepHtml = (piece) => {
      if (piece.replace(/<[^>]*>/g, "").trim() !== "" || /<(ul|ol|blockquote|h\d)\b/i.test(piece)) {
        segments.push({ kind: "html", html: piece });
      }
    };
    const re = /<img\b[^>]*>/gi;
    let last = 0;
    let m;
    while ((m = re.exec(html)) !== null) {
      keepHtml(html.slice(last, m.index));
      last = m.index + m[0].length;
      const src = readAttr(m[0], "src");
      if (src) {
        const seg = { kind: "image", src };
        const alt = readAttr(m[0], "alt");
        if (alt) seg.alt = alt;
        segments.push(seg);
      }
    }
    keepHtml(html.slice(last));
    return segments;
  }

  function dataUrlToFile(dataUrl, mimeType, name) {
    try {
      const m = /^data:([^;,]*)(;base64)?,(.*)$/.exec(dataUrl);
      if (!m) return null;
      const type = mimeType || m[1] || "image/jpeg";
      const text = m[2] ? atob(m[3]) : m[3].replace(/%([0-9a-f]{2})/gi, (_, h) => String.fromCharCode(parseInt(h, 16)));
      const bytes = new Uint8Array(text.length);
      for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
      const sub = type.split("/")[1];
      const ext = sub ? sub.split("+")[0] || "jpg" : "jpg";
      return new File([bytes], name + "." + ext, { type });
    } catch {
      return null;
    }
  }

  async function pasteImage(editor, file) {
    const before = editor.querySelectorAll("img").length;
    editor.focus();
    const data = new DataTransfer();
    data.items.add(file);
    editor.dispatchEvent(new ClipboardEvent("paste", { bubbles: true, cancelable: true, clipboardData: data }));
    const start = Date.now();
    while (Date.now() - start < 20000) {
      await delay(500);
      if (editor.querySelectorAll("img").length > before) return true;
    }
    return false;
  }

  function attachCover(cover) {
    try {
      const file = dataUrlToFile(cover.dataUrl, cover.mimeType, "cover");
      if (!file) return false;
      const input = Array.from(document.querySelectorAll("input[type='file']")).find((el) => {
        const accept = el.getAttribute("accept");
        return !accept || /image/i.test(accept);
      });
      if (!input) return false;
      const list = new DataTransfer();
      list.items.add(file);
      input.files = list.files;
      input.dispatchEvent(new Event("input", { bubbles: true }));
      input.dispatchEvent(new Event("change", { bubbles: true }));
      return true;
    } catch {
      return false;
    }
  }

  async function applyCoverCrop(limitMs) {
    const start = Date.now();
    while (Date.now() - start < limitMs) {
      const dialog = Array.from(document.querySelectorAll("[role='dialog']")).find(isVisible);
      if (dialog) {
        let button = dialog.querySelector("[data-testid='applyButton']");
        if (!button) {
          button = Array.from(dialog.querySelectorAll("button, [role='button']")).find((b) =>
            /^apply$/i.test((b.textContent || "").trim()),
          );
        }
        if (button && isVisible(button)) {
          button.click();
          return true;
        }
      }
      await delay(400);
    }
    return false;
  }

  const CARD_STYLE = `
.card { max-width: 320px; padding: 14px 16px; border-radius: 14px; background: #181818; color: #f5f5f5;
  border: 1px solid rgba(255, 255, 255, 0.12); box-shadow: 0 18px 60px rgba(0, 0, 0, 0.4);
  font: 13px/1.45 -apple-system, BlinkMacSystemFont, "Segoe UI", sans-serif; }
.head { display: flex; align-items: center; justify-content: space-between; gap: 8px; }
.brand { font-weight: 700; font-size: 13px; }
.close { all: unset; cursor: pointer; color: rgba(255,255,255,0.55); font-size: 15px; line-height: 1; padding: 2px 4px; }
.close:hover { color: #fff; }
.lines { margin-top: 8px; display: grid; gap: 4px; }
.actions { margin-top: 10px; display: flex; flex-wrap: wrap; gap: 6px; }
.action { all: unset; cursor: pointer; padding: 5px 10px; border-radius: 999px; background: #f5f5f5; color: #151515;
  font-weight: 650; font-size: 12px; }
.action:hover { background: #ffffff; }
`;

  function createOverlay() {
    const host = document.createElement("div");
    host.setAttribute("data-ivlo-x-article-overlay", "1");
    host.setAttribute("style", "position:fixed;bottom:20px;right:20px;z-index:2147483647;");
    const root = host.attachShadow({ mode: "open" });
    const style = document.createElement("style");
    style.textContent = CARD_STYLE;
    const card = document.createElement("div");
    card.className = "card";
    const head = document.createElement("div");
    head.className = "head";
    const brand = document.createElement("div");
    brand.className = "brand";
    brand.textContent = "Ivlo";
    const close = document.createElement("button");
    close.className = "close";
    close.textContent = "✕";
    close.addEventListener("click", () => host.remove());
    head.append(brand, close);
    const lines = document.createElement("div");
    lines.className = "lines";
    const actions = document.createElement("div");
    actions.className = "actions";
    card.append(head, lines, actions);
    root.append(style, card);
    document.documentElement.appendChild(host);
    return {
      update(texts, list) {
        lines.replaceChildren(
          ...texts.map((t) => {
            const line = document.createElement("div");
            line.textContent = t;
            return line;
          }),
        );
        actions.replaceChildren(
          ...list.map((a) => {
            const b = document.createElement("button");
            b.className = "action";
            b.textContent = a.label;
            b.addEventListener("click", () => a.onClick(b));
            return b;
          }),
        );
        actions.style.display = list.length > 0 ? "flex" : "none";
      },
      remove() {
        host.remove();
      },
    };
  }

  function flash(button, ok) {
    // The label from before the first of quick clicks, not the "Copied ✓" of an earlier one.
    if (!button.dataset.label) button.dataset.label = button.textContent;
    clearTimeout(button.__flash);
    button.textContent = ok ? "Copied ✓" : "Copy failed";
    button.__flash = setTimeout(() => {
      button.textContent = button.dataset.label;
    }, 1500);
  }

  function fallbackActions(payload, plainBody) {
    const actions = [
      {
        label: "Copy title",
        onClick: async (b) => {
          try {
            await navigator.clipboard.writeText(payload.title);
            flash(b, true);
          } catch {
            flash(b, false);
          }
        },
      },
      {
        label: "Copy body",
        onClick: async (b) => {
          try {
            await navigator.clipboard.write([
              new ClipboardItem({
                "text/html": new Blob([prepareBodyHtml(payload.bodyHtml)], { type: "text/html" }),
                "text/plain": new Blob([plainBody], { type: "text/plain" }),
              }),
            ]);
            flash(b, true);
          } catch {
            try {
              await navigator.clipboard.writeText(plainBody);
              flash(b, true);
            } catch {
              flash(b, false);
            }
          }
        },
      },
    ];
    if (payload.cover) {
      actions.push({
        label: "Download cover",
        onClick: () => {
          // Only an inline image: a link to anything else would download what the address chooses.
          if (!/^data:image\//i.test(payload.cover.dataUrl || "")) return;
          const parts = (payload.cover.mimeType || "image/jpeg").split("/");
          const a = document.createElement("a");
          a.href = payload.cover.dataUrl;
          a.download = "article-cover." + (parts.length > 1 ? parts[1] : "jpg");
          a.click();
        },
      });
    }
    return actions;
  }

  async function fill(payload) {
    const card = createOverlay();
    const source = remapHeadings(payload.bodyHtml);
    const plainBody = htmlToPlainText(prepareBodyHtml(payload.bodyHtml));
    card.update(["Waiting for X's Article editor…", "Your draft will be filled in here."], []);
    const editor = await waitForEditor(90000);
    if (!editor) {
      card.update(
        ["Couldn't find X's Article editor on this page.", "Open a new Article, then use these to fill it:"],
        fallbackActions(payload, plainBody),
      );
      return;
    }
    const titleFilled = fillTitle(editor.title, payload.title);
    const images = new Map();
    for (const m of payload.media || []) {
      if (m.url && m.dataUrl) images.set(m.url, m);
    }
    let imageCount = 0;
    let inserted = 0;
    for (const seg of splitBodySegments(source)) {
      if (seg.kind === "html") {
        pasteHtml(editor.body, seg.html, htmlToPlainText(seg.html));
        await delay(600);
        continue;
      }
      imageCount += 1;
      const entry = images.get(seg.src);
      const file = entry ? dataUrlToFile(entry.dataUrl, entry.mimeType, "article-image-" + imageCount) : null;
      if (file && (await pasteImage(editor.body, file))) inserted += 1;
    }
    await delay(800);
    const bodyFilled = (editor.body.textContent || "").trim() !== "";
    let coverAttached = false;
    let cropConfirmed = false;
    if (payload.cover) {
      coverAttached = attachCover(payload.cover);
      if (coverAttached) cropConfirmed = await applyCoverCrop(12000);
    }
    const lines = [titleFilled ? "Title filled ✓" : "Title needs a manual paste"];
    lines.push(bodyFilled ? "Body filled ✓" : "Body needs a manual paste");
    if (imageCount > 0) {
      lines.push(
        inserted === imageCount
          ? imageCount + " body image" + (imageCount === 1 ? "" : "s") + " inserted ✓"
          : inserted + " of " + imageCount + " body images inserted — re-add the rest in X.",
      );
    }
    if (payload.cover) {
      lines.push(
        !coverAttached
          ? "Add the cover manually (download below)"
          : cropConfirmed
            ? "Cover attached ✓"
            : "Cover attached — confirm the crop X is showing",
      );
    }
    lines.push(
      titleFilled && bodyFilled
        ? "Review the draft, then let X save it."
        : "Use the buttons below, then paste into the editor.",
    );
    const needsHelp = !titleFilled || !bodyFilled || (payload.cover && !coverAttached) || inserted < imageCount;
    card.update(lines, needsHelp ? fallbackActions(payload, plainBody) : []);
  }

  window.__ivloXArticle = { fill };
})();
