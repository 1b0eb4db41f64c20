// The main page's inline scripts live in src/boot/ as plain files; the page
// carries them inline (their hashes are taken from the built page). Settings of
// the deployment are written into them as literals at build time.
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { fileURLToPath } from "node:url";
import type { Plugin } from "vite";

export interface BootSettings {
  affiliateOn: boolean;
  affiliateId: string;
  affiliateSrc: string;
  adsPixelId: string;
  adsPixelSrc: string;
  metaPixelId: string;
  metaPixelSrc: string;
  productDomain: string;
}

// Addresses the page head names (pre-connections, the share image).
export interface PageSettings {
  PRECONNECT_API: string;
  PRECONNECT_REALTIME: string;
  PRECONNECT_COLLAB: string;
  PRECONNECT_ASSETS: string;
  PRECONNECT_ANALYTICS: string;
  SHARE_IMAGE: string;
}

export function pageSettings(env: Record<string, string | undefined>): PageSettings {
  const domain = env.VITE_IVLO_PRODUCT_DOMAIN ?? "ivlo.io";
  const api = env.VITE_IVLO_API_BASE_URL ?? `https://api.${domain}`;
  return {
    PRECONNECT_API: api,
    PRECONNECT_REALTIME: env.VITE_IVLO_REALTIME_URL ?? "https://api.instantdb.com",
    PRECONNECT_COLLAB: env.VITE_IVLO_COLLAB_URL ?? `https://collab.${domain}`,
    PRECONNECT_ASSETS: env.VITE_IVLO_PUBLIC_ASSETS_URL ?? `https://assets.${domain}`,
    PRECONNECT_ANALYTICS: env.VITE_IVLO_ANALYTICS_URL ?? `https://e.${domain}`,
    SHARE_IMAGE: `${api}/og/default`,
  };
}

function attribute(text: string): string {
  return text.replace(/&/g, "&amp;").replace(/"/g, "&quot;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
}

export function bootSettings(env: Record<string, string | undefined>): BootSettings {
  return {
    affiliateOn: (env.VITE_IVLO_AFFILIATE_TRACKING ?? "on") === "on",
    affiliateId: env.VITE_IVLO_AFFILIATE_ID ?? "",
    affiliateSrc: env.VITE_IVLO_AFFILIATE_SRC ?? "https://cdn.firstpromoter.com/fpr.js",
    adsPixelId: env.VITE_IVLO_ADS_PIXEL_ID ?? "",
    adsPixelSrc: env.VITE_IVLO_ADS_PIXEL_SRC ?? "",
    metaPixelId: env.VITE_IVLO_META_PIXEL_ID ?? "",
    metaPixelSrc: env.VITE_IVLO_META_PIXEL_SRC ?? "https://connect.facebook.net/en_US/fbevents.js",
    productDomain: env.VITE_IVLO_PRODUCT_DOMAIN ?? "ivlo.io",
  };
}

const PLACEHOLDERS: Record<string, keyof BootSettings> = {
  AFFILIATE_ON: "affiliateOn",
  AFFILIATE_ID: "affiliateId",
  AFFILIATE_SRC: "affiliateSrc",
  ADS_PIXEL_ID: "adsPixelId",
  ADS_PIXEL_SRC: "adsPixelSrc",
  META_PIXEL_ID: "metaPixelId",
  META_PIXEL_SRC: "metaPixelSrc",
  PRODUCT_DOMAIN: "productDomain",
};

const root = fileURLToPath(new URL("..", import.meta.url).href);

// The text of one inline script, settings filled in. A value is written as a
// JSON literal with "<" escaped, so no setting can end the script element.
export function bootScript(name: string, s: BootSettings): string {
  const text = readFileSync(resolve(root, "src/boot", `${name}.js`), "utf8");
  return text.replace(/"%([A-Z_]+)%"/g, (whole, key: string) => {
    const field = PLACEHOLDERS[key];
    if (!field) throw new Error(`unknown boot setting ${key} in ${name}.js`);
    return JSON.stringify(s[field]).replace(/</g, "\\u003c");
  });
}

export function renderMainPage(html: string, s: BootSettings, page: PageSettings): string {
  return html
    .replace(/%([A-Z_]+)%/g, (whole, key: string) =>
      key in page ? attribute(page[key as keyof PageSettings]) : whole)
    .replace(/<!--\s*boot:([a-z_]+)\s*-->/g, (_, name: string) => `<script>\n${bootScript(name, s)}</script>`);
}

export function inlineBootScripts(s: BootSettings, page: PageSettings): Plugin {
  return {
    name: "ivlo-boot-scripts",
    transformIndexHtml: {
      order: "pre",
      handler: (html, ctx) => (ctx.filename.endsWith("index.html") ? renderMainPage(html, s, page) : html),
    },
  };
}
