// X's article composer as the host's composer window meets it, served by
// service_fakes.mjs for "x.com".
//
//   GET /compose/articles            the list of drafts with a "Write" link to a new
//                                    article; the link opens the editor in place
//                                    (no new document), as the real page does
//   GET /compose/articles/edit/...   the editor at once
//   GET /__x/report?s=JSON           how the page reports its state to the test (the
//                                    request log of the fakes keeps it): 204
// The editor: a title text area ("Add a title"), a rich body editor that takes
// pasted HTML and pasted image files (shown 300 ms later), and a cover file input
// whose crop dialog waits for its Apply button. Every 300 ms the page reports, when
// it changed: {doc, path, title, text, images, cover, cropped, card, buttons, at}.
// A page that falls short, by its query "fake": "no-editor" (neither an editor nor
// a link to one), "no-cover-input" (the editor without its cover input), "no-crop"
// (the cover taken, no crop dialog shown).

export const COMPOSER_PAGE = String.raw`<!doctype html>
<html><head><meta charset="utf-8"><title>X Articles</title>
<style>
  body { margin: 0; background: #fff; color: #0f1419; font: 15px/1.4 sans-serif; }
  header { height: 52px; border-bottom: 1px solid #eff3f4; display: flex; align-items: center; padding: 0 20px; font-weight: 700; font-size: 20px; }
  main { max-width: 680px; margin: 0 auto; padding: 24px 20px; }
  .drafts a { display: inline-block; padding: 8px 16px; border-radius: 999px; background: #0f1419; color: #fff; text-decoration: none; font-weight: 700; }
  .cover { border: 1px dashed #cfd9de; border-radius: 12px; min-height: 90px; display: flex; align-items: center; justify-content: center; color: #536471; margin-bottom: 16px; overflow: hidden; }
  .cover img { width: 100%; max-height: 200px; object-fit: cover; display: block; }
  textarea.title { width: 100%; border: none; outline: none; resize: none; font: 700 34px/1.2 sans-serif; height: 48px; }
  .public-DraftEditor-content { min-height: 320px; outline: none; font-size: 17px; }
  .public-DraftEditor-content img { max-width: 260px; border-radius: 8px; display: block; margin: 8px 0; }
  [role=dialog] { position: fixed; inset: 0; background: rgba(0,0,0,.4); display: flex; align-items: center; justify-content: center; }
  [role=dialog] > div { background: #fff; padding: 16px; border-radius: 16px; }
  [role=dialog] img { max-width: 320px; max-height: 200px; display: block; margin-bottom: 12px; }
</style></head>
<body><header>X</header><main id="app"></main>
<script>
(function () {
  const app = document.getElementById("app");
  const doc = Math.random().toString(36).slice(2);
  const fake = new URLSearchParams(location.search).get("fake");
  let coverName = null;
  let cropped = false;

  function editor() {
    app.innerHTML = "";
    const cover = document.createElement("label");
    cover.className = "cover";
    cover.textContent = "Add photos or video";
    const input = document.createElement("input");
    input.type = "file";
    input.accept = "image/jpeg,image/png,image/webp,image/gif";
    input.style.display = "none";
    input.addEventListener("change", () => {
      const file = input.files && input.files[0];
      if (!file) return;
      coverName = file.name;
      if (fake === "no-crop") return;
      const reader = new FileReader();
      reader.onload = () => {
        const dialog = document.createElement("div");
        dialog.setAttribute("role", "dialog");
        const box = document.createElement("div");
        const img = document.createElement("img");
        img.src = reader.result;
        const apply = document.createElement("button");
        apply.setAttribute("data-testid", "applyButton");
        apply.textContent = "Apply";
        apply.addEventListener("click", () => {
          cropped = true;
          dialog.remove();
          const shown = document.createElement("img");
          shown.src = reader.result;
          cover.replaceChildren(shown);
        });
        box.append(img, apply);
        dialog.append(box);
        document.body.append(dialog);
      };
      reader.readAsDataURL(file);
    });
    const title = document.createElement("textarea");
    title.className = "title";
    title.placeholder = "Add a title";
    title.rows = 1;
    const body = document.createElement("div");
    body.className = "public-DraftEditor-content";
    body.contentEditable = "true";
    body.setAttribute("aria-label", "Article body");
    body.addEventListener("paste", (e) => {
      e.preventDefault();
      const data = e.clipboardData;
      if (!data) return;
      const files = Array.from(data.files || []);
      if (files.length > 0) {
        for (const file of files) {
          const reader = new FileReader();
          reader.onload = () => setTimeout(() => {
            const img = document.createElement("img");
            img.src = reader.result;
            img.alt = file.name;
            body.append(img);
          }, 300);
          reader.readAsDataURL(file);
        }
        return;
      }
      const html = data.getData("text/html");
      if (html) {
        const t = document.createElement("template");
        t.innerHTML = html;
        t.content.querySelectorAll("script, style").forEach((n) => n.remove());
        body.append(t.content);
        return;
      }
      const text = data.getData("text/plain");
      if (text) {
        const p = document.createElement("p");
        p.textContent = text;
        body.append(p);
      }
    });
    if (fake === "no-cover-input") app.append(cover, title, body);
    else app.append(cover, input, title, body);
  }

  function drafts() {
    app.innerHTML = '<div class="drafts"><h2>Articles</h2><p>No drafts yet.</p>' +
      '<a href="/compose/articles/edit/new">Write</a></div>';
    app.querySelector("a").addEventListener("click", (e) => {
      e.preventDefault();
      history.pushState(null, "", "/compose/articles/edit/new");
      editor();
    });
  }

  if (fake === "no-editor") app.innerHTML = "<p>This page is not available right now.</p>";
  else if (location.pathname.startsWith("/compose/articles/edit")) editor();
  else drafts();

  let last = "";
  setInterval(() => {
    const title = document.querySelector("textarea.title");
    const body = document.querySelector(".public-DraftEditor-content");
    const card = document.querySelector("[data-ivlo-x-article-overlay]");
    const root = card && card.shadowRoot;
    const state = {
      doc,
      path: location.pathname,
      title: title ? title.value : null,
      text: body ? body.innerText.trim() : null,
      images: body ? Array.from(body.querySelectorAll("img")).map((i) => ({ name: i.alt, src: i.src.slice(0, 22) })) : [],
      cover: coverName,
      cropped,
      card: root ? Array.from(root.querySelectorAll(".lines > div")).map((d) => d.textContent) : [],
      buttons: root ? Array.from(root.querySelectorAll(".actions > button")).map((b) => b.textContent) : [],
      // Where each button's centre is in the page, for a test that clicks it.
      at: root ? Array.from(root.querySelectorAll(".actions > button")).map((b) => {
        const r = b.getBoundingClientRect();
        return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)];
      }) : [],
    };
    const text = JSON.stringify(state);
    if (text === last) return;
    last = text;
    fetch("/__x/report?s=" + encodeURIComponent(text)).catch(() => {});
  }, 300);
})();
</script></body></html>`;

// Answers a request for X's host; false when the path is not one of these.
export function serveX(host, url, res) {
  if (host !== "x.com") return false;
  if (url.pathname === "/compose/articles" || url.pathname.startsWith("/compose/articles/edit")) {
    res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
    res.end(COMPOSER_PAGE);
    return true;
  }
  if (url.pathname === "/__x/report") {
    res.writeHead(204);
    res.end();
    return true;
  }
  return false;
}
