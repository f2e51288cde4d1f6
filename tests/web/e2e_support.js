// Put in front of the end-to-end scripts that walk the page by clicks (e2e_engine_tab.js,
// e2e_interrupted_load.js, e2e_no_sound_server.js) by their tests: the waits they share.
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const $ = (selector) => document.querySelector(selector);
// The first truthy value find() gives within ms; throws, naming `what`, when it never does.
async function waitFor(find, ms, what) {
  for (let t = 0; t < ms; t += 50) {
    const found = find();
    if (found) return found;
    await sleep(50);
  }
  throw new Error("timed out waiting for " + what);
}
