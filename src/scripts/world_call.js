// One call from the host in a service view's script world, answered once through the
// world's own way out under the call's nonce; the page's scripts reach neither. The
// host's code in the body takes its inputs from `args`, a JSON value, alone.
(function (args) {
  var __ivloReport = function (v) {
    window.__desktopPost(@NONCE@ + JSON.stringify(v));
  };
  (async function () {
    @CALL@
  })().then(function (r) {
    __ivloReport(r);
  }).catch(function (e) {
    __ivloReport(@FAILURE@);
  });
})(@ARGS@);
