// The page event that opens (or with `toggle`, closes) the settings panel.
export const OPEN_SETTINGS_EVENT = "ivlo:open-settings";

export interface OpenSettingsDetail {
  tab: string;
  anchor?: string;
  toggle?: boolean;
}

export function requestSettings(detail: OpenSettingsDetail): void {
  window.dispatchEvent(new CustomEvent<OpenSettingsDetail>(OPEN_SETTINGS_EVENT, { detail }));
}

export function onSettingsRequest(handler: (d: OpenSettingsDetail) => void): () => void {
  const listener = (e: Event) => handler((e as CustomEvent<OpenSettingsDetail>).detail);
  window.addEventListener(OPEN_SETTINGS_EVENT, listener);
  return () => window.removeEventListener(OPEN_SETTINGS_EVENT, listener);
}

// How many mounted parts of the page can open settings; while any can, chat
// views may offer their settings links.
let settingsLinkProviders = 0;

export function provideSettingsLinks(): () => void {
  settingsLinkProviders += 1;
  let done = false;
  return () => {
    if (!done) settingsLinkProviders -= 1;
    done = true;
  };
}

export const settingsLinksAvailable = () => settingsLinkProviders > 0;
