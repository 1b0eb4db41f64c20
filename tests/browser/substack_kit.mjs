// What the page-script tests share: Chromium through the pages' own
// playwright-core, and the script as the build configures it.
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

export const repo = join(dirname(fileURLToPath(import.meta.url)), "..", "..");
const web = process.env.IVLO_WEB || join(repo, "apps", "ui", "website");
export const { chromium } = createRequire(join(web, "package.json"))("playwright-core");

// The script's source with the build's @NAME@ settings replaced by `settings`.
export function configuredScript(settings) {
  const source = readFileSync(join(repo, "src", "scripts", "substack_bridge.js"), "utf8");
  return Object.entries(settings).reduce((s, [name, value]) => s.replaceAll(`@${name}@`, value), source);
}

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
