// Deployment settings of the web build. Each can be set at build time through
// the matching VITE_IVLO_* variable; the defaults are the shipped values.
const env = import.meta.env as Record<string, string | undefined>;

function setting(name: string, fallback: string): string {
  const v = env[name];
  return typeof v === "string" ? v : fallback;
}

export const settings = {
  // The product's public web application; shared links are built on it.
  webAppOrigin: setting("VITE_IVLO_WEB_APP_ORIGIN", "https://app.ivlo.io"),
  // The product's own domain and its sub-domains.
  productDomain: setting("VITE_IVLO_PRODUCT_DOMAIN", "ivlo.io"),
  apiBaseUrl: setting("VITE_IVLO_API_BASE_URL", "https://api.ivlo.io"),
  // The collaboration server: the sync-mode probe and the live editing socket.
  collabBaseUrl: setting("VITE_IVLO_COLLAB_URL", "https://collab.ivlo.io"),
  // The realtime database: the sign-in's magic-code paths, under the application
  // id of this deployment (empty: this build cannot sign anyone in).
  realtimeBaseUrl: setting("VITE_IVLO_REALTIME_URL", "https://api.instantdb.com"),
  realtimeAppId: setting("VITE_IVLO_REALTIME_APP_ID", ""),
  publicSite: setting("VITE_IVLO_PUBLIC_SITE", "https://www.ivlo.io"),
  billingOrigin: setting("VITE_IVLO_BILLING_ORIGIN", "https://billing.ivlo.io"),
  // The product's browser extension (32 letters a to p); empty when none is configured.
  extensionId: setting("VITE_IVLO_EXTENSION_ID", ""),
  substackHome: "https://substack.com/",
};

export const downloadPageUrl = `${settings.publicSite}/downloads`;
