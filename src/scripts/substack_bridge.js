(function () {
  'use strict';
  const notBuilt = async () => ({ ok: false, error: 'not available in this build' });
  window.__ivloSubstack = {
    subscriberImport: notBuilt,
    publish: notBuilt,
    readProfile: notBuilt,
    scheduleArticle: notBuilt,
    readPublication: notBuilt,
    scheduleNote: notBuilt,
    cancelScheduledNote: notBuilt,
    readStats: notBuilt,
    readBookmarks: notBuilt,
  };
})();
