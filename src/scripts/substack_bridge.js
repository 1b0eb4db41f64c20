(function () {
  'use strict';
  // Address patterns of the service's images (build settings).
  const IMAGE_CDN_HOST = '@IVLO_SUBSTACK_IMAGE_CDN_HOST@';
  const IMAGE_BUCKET = '@IVLO_SUBSTACK_IMAGE_BUCKET@';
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
