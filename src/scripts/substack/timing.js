// The bridge's pauses and request bounds, in one module that a test build swaps.
export const PROFILE_TIMEOUT_MS = 15000;
export const ADD_TIMEOUT_MS = 30000;

export function delay(ms) {
  return new Promise((resolve) => {
    setTimeout(() => resolve(), ms);
  });
}
