// Value checks the bridge's modules share.
export const present = (v) => v !== null && v !== undefined;
export const isObject = (v) => v !== null && typeof v === 'object';
export const isText = (v) => typeof v === 'string';
export const isIdValue = (v) => typeof v === 'number' || typeof v === 'string';
export const isSuccess = (status) => status >= 200 && status <= 299;

// A trimmed text with something other than white space in it, else undefined.
export function nonBlank(v) {
  if (typeof v !== 'string') return undefined;
  const t = v.trim();
  return t === '' ? undefined : t;
}

// Keys whose value is undefined are left out, so the object is what the host's JSON sees.
export function defined(entries) {
  const out = {};
  for (const [k, v] of entries) if (v !== undefined) out[k] = v;
  return out;
}

export const errorText = (e) => (e instanceof Error ? e.message : String(e));
// One segment of a path, whatever the value holds.
export const segment = (v) => encodeURIComponent(String(v));
