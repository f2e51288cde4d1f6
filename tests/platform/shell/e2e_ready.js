// Evaluated by the app after each load of "main": says the page is up, so a test knows the start
// got as far as the webviews.
(async () => {
  if (new URLSearchParams(location.search).get("view")) return;
  await window.webkit.messageHandlers.voxtrel.postMessage({
    kind: "invoke",
    cmd: "frontend_log",
    args: { msg: "e2e: page ready" },
  });
})();
