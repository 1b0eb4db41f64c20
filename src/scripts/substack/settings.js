// The build's settings, put in as JSON texts by the bundling step.
/* global IVLO_SUBSTACK_HOST, IVLO_SUBSTACK_IMAGE_CDN_HOST, IVLO_SUBSTACK_IMAGE_BUCKET */
export const SUBSTACK_HOST = IVLO_SUBSTACK_HOST;
// Address patterns of the service's images, compared as plain text.
export const IMAGE_CDN_HOST = IVLO_SUBSTACK_IMAGE_CDN_HOST;
export const IMAGE_BUCKET = IVLO_SUBSTACK_IMAGE_BUCKET;
