// What the page-script tests share: Chromium through the pages' own
// playwright-core, and the script bundled from its modules as the build bundles it.
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

export const repo = join(dirname(fileURLToPath(import.meta.url)), "..", "..");
const web = process.env.IVLO_WEB || join(repo, "apps", "ui", "website");
export const { chromium } = createRequire(join(web, "package.json"))("playwright-core");
const { bundlePageScript } = await import(pathToFileURL(join(web, "build", "page_script.mjs")).href);

const modules = join(repo, "src", "scripts", "substack");
const here = dirname(fileURLToPath(import.meta.url));

// The script as shipped, with `settings` as the build's settings.
export const shippedScript = (settings) => bundlePageScript(join(modules, "main.js"), settings);

// The test build: the same modules with pauses logged (to window.__ivloLog) and over at
// once, the request bounds `boundMs` when given, and the session helpers on
// window.__ivloSubstackTest.
export const testScript = (settings, { boundMs = 0 } = {}) =>
  bundlePageScript(join(here, "substack_test_entry.js"), { ...settings, IVLO_TEST_BOUND_MS: boundMs },
    { [join(modules, "timing.js")]: join(here, "substack_test_timing.js") });

// The settings as this build fills them in (CMake hands them over in the environment).
export const buildSettings = () => ({
  IVLO_SUBSTACK_HOST: process.env.IVLO_SUBSTACK_HOST || "substack.com",
  IVLO_SUBSTACK_IMAGE_CDN_HOST: process.env.IVLO_SUBSTACK_IMAGE_CDN_HOST || "substackcdn.com",
  IVLO_SUBSTACK_IMAGE_BUCKET: process.env.IVLO_SUBSTACK_IMAGE_BUCKET || "substack-post-media",
});

export const launchChromium = (extraArgs = []) => chromium.launch({
  executablePath: process.env.IVLO_CHROMIUM || "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update",
    "--disable-sync", "--no-first-run", ...extraArgs],
});

// Route answers of a stand-in site: raw() a text body, seq() one answer per request in turn.
export class Answer {
  constructor(props) { Object.assign(this, props); }
}
export const raw = (text, status = 200) => new Answer({ status, text });
export const seq = (...answers) => new Answer({ seq: answers });

// What a seq() route answers to this request, its last answer from then on;
// any other value as it is. `site.served` counts the requests per key.
export function servedAnswer(site, key, value) {
  if (!(value instanceof Answer && value.seq)) return value;
  const n = site.served[key] = (site.served[key] ?? 0) + 1;
  return value.seq[Math.min(n, value.seq.length) - 1];
}
