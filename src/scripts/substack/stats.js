// The publication's recent posts and its subscriber count.
import { answerOf } from './http.js';
import { NO_PUBLICATION, publicationBaseUrl } from './publication.js';
import { errorText, isObject, present } from './values.js';

const subscriberCountPaths = ['/api/v1/publication/subscriber-count', '/api/v1/subscriber_count'];

function postList(json) {
  if (!isObject(json)) return [];
  const list = [json.posts, json.items, json.data, json.results].find(Array.isArray);
  return list ? list.filter(isObject) : [];
}

export async function readStats(request) {
  try {
    const r = isObject(request) ? request : {};
    const base = publicationBaseUrl({ subdomain: r.subdomain, customDomain: r.customDomain });
    if (!base) return { ok: false, error: NO_PUBLICATION };
    const asked = present(r.limit) ? Number(r.limit) : 25;
    const limit = Number.isFinite(asked) ? Math.min(Math.max(Math.floor(asked), 1), 50) : 25;
    const trail = [];
    const read = { method: 'GET', credentials: 'include', headers: { accept: 'application/json' } };
    let posts = [];
    try {
      const query = new URLSearchParams({ offset: 0, limit, order_by: 'post_date', order_direction: 'desc' });
      const answer = await answerOf(base + '/api/v1/post_management/published?' + query, read);
      if (answer.status === 401 || answer.status === 403) {
        return {
          ok: false, error: 'post_management ' + answer.status + ': please sign in to Substack',
          debug: 'post_management:' + answer.status,
        };
      }
      posts = postList(answer.json);
      trail.push('post_management:' + answer.status + ' n=' + posts.length);
    } catch (e) {
      trail.push('post_management:err ' + errorText(e));
    }
    let subscribers;
    try {
      const answer = await answerOf(base + '/api/v1/subscriber-stats', {
        method: 'POST', credentials: 'include', headers: { accept: 'application/json', 'content-type': 'application/json' },
        body: '{}',
      });
      const first = Array.isArray(answer.json?.subscribers) ? answer.json.subscribers[0] : undefined;
      const total = isObject(first) ? first.total_count : undefined;
      if (typeof total === 'number' && Number.isFinite(total)) {
        subscribers = { total_count: total, source: 'subscriber-stats' };
        trail.push('subs:subscriber-stats:' + answer.status + ' total=' + total);
      } else {
        trail.push('subs:subscriber-stats:' + answer.status + ' no-total');
      }
    } catch (e) {
      trail.push('subs:subscriber-stats:err ' + errorText(e));
    }
    for (const path of subscriberCountPaths) {
      if (subscribers !== undefined) break;
      try {
        const answer = await answerOf(base + path, read);
        trail.push('subs:' + path + ':' + answer.status);
        if (answer.status === 200 && answer.json) subscribers = answer.json;
      } catch (e) {
        trail.push('subs:' + path + ':err ' + errorText(e));
      }
    }
    const debug = trail.join(' | ');
    if (posts.length === 0 && subscribers === undefined) return { ok: false, error: 'no stats endpoints answered', debug };
    return { ok: true, posts, subscribers: subscribers ?? null, debug };
  } catch (e) {
    return { ok: false, error: errorText(e) };
  }
}
