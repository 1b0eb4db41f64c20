// The service's origin and the requests every module makes with the page's session.
// The page's own fetch is looked up at call time, so cookies and any wrapper of the page apply.
import { isObject } from './values.js';
import { SUBSTACK_HOST } from './settings.js';

export const SERVICE_HOST = SUBSTACK_HOST.toLowerCase();
// For links that the service's answers leave relative, and the requests that go to the service itself.
export const SERVICE_ORIGIN = 'https://' + SERVICE_HOST;

export function sessionRead(url) {
  return fetch(url, { method: 'GET', credentials: 'include', headers: { accept: 'application/json' } });
}

export function postJson(url, value) {
  return fetch(url, {
    method: 'POST', credentials: 'include', headers: { 'content-type': 'application/json' }, body: JSON.stringify(value),
  });
}

export async function readJsonObject(res) {
  try {
    const value = await res.json();
    return isObject(value) ? value : undefined;
  } catch {
    return undefined;
  }
}

export async function describeFailure(label, res) {
  let text = '';
  try {
    text = await res.text();
  } catch {
    // An unreadable body is described as empty.
  }
  return label + ' ' + res.status + ': ' + text.slice(0, 180);
}

// Status and JSON of an answer read whatever its status; null when the body is not JSON.
export async function answerOf(url, init) {
  const res = await fetch(url, init);
  const text = await res.text();
  let json = null;
  try {
    json = JSON.parse(text);
  } catch {
    // Not JSON.
  }
  return { status: res.status, json };
}
