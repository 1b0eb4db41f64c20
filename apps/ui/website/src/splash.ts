// The splash page's driver. The page is complete without it; this only marks
// that the script ran, until the live status arrives with the host's splash work.
document.documentElement.dataset.ready = "true";
