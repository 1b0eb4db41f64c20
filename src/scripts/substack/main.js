// Runs at document start in every page of the publishing service's views, before the
// page's own scripts, in the host's own script world: it only declares, touches neither
// the document nor the network, and leaves window.__ivloSubstack in that world, where
// the page's scripts cannot see or change it or anything it uses.
import { scheduleArticle } from './articles.js';
import { subscriberImport } from './imports.js';
import { cancelScheduledNote, publish, scheduleNote } from './notes.js';
import { readProfile } from './profile.js';
import { readPublication } from './publication.js';
import { readBookmarks } from './saved.js';
import { readStats } from './stats.js';

window.__ivloSubstack = {
  subscriberImport,
  publish,
  readProfile,
  scheduleArticle,
  readPublication,
  scheduleNote,
  cancelScheduledNote,
  readStats,
  readBookmarks,
};
