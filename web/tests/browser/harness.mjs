// Browser test harness: the built page served on 127.0.0.1 with the app's content
// security policy, in Debian's Chromium through playwright-core, with a fake of the shell's
// message channel installed before the page's own script runs. The production bundle runs
// unchanged. A policy violation, a page error or a request leaving 127.0.0.1 fails the test.
import { execFileSync } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import { createServer } from "node:http";
import { createServer as createTcpServer } from "node:net";
import { dirname, extname, join, normalize, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { installFakeChannel } from "./fake_channel.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const webDir = resolve(here, "../..");
const repoDir = resolve(webDir, "..");
const buildDir = process.env.VOXTREL_BUILD_DIR ? resolve(repoDir, process.env.VOXTREL_BUILD_DIR) : join(repoDir, "build");
// The page the build embeds in the binary; VOXTREL_PAGE_DIR names another (e.g. web/dist).
export const distDir = process.env.VOXTREL_PAGE_DIR ? resolve(process.env.VOXTREL_PAGE_DIR) : join(buildDir, "web-dist");
/** Where tests leave screenshots for a person to look at. */
export const artifactsDir = join(buildDir, "artifacts");

const CHROMIUM_FLAGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--no-first-run",
  // No request reaches another host, whatever the page asks for: everything but 127.0.0.1 goes to
  // the harness's dead proxy (its address is added at launch). Chromium's own exceptions to a proxy
  // (localhost, *.localhost, link-local 169.254/16 and fe80::/10) are dropped, 127.0.0.1 put back.
  "--proxy-bypass-list=<-loopback>;127.0.0.1",
  // Should anything still go around the proxy, no host name resolves for it.
  "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
  // WebRTC sends UDP past any proxy: none at all then, only what a proxy would carry.
  "--webrtc-ip-handling-policy=disable_non_proxied_udp",
];

/** The policy from the backend's own definition, printed by a program built with the tests.
 * Both come from one build folder: build/, or VOXTREL_BUILD_DIR (relative to the repository). */
export function contentSecurityPolicy() {
  const program = join(buildDir, "tests/web/print_content_security_policy");
  if (!existsSync(program)) {
    throw new Error(`${program} is missing: build the project first (scripts/build.sh), or set VOXTREL_BUILD_DIR`);
  }
  const policy = execFileSync(program, { encoding: "utf8" }).trim();
  if (!policy.includes("default-src")) throw new Error(`unexpected policy: ${policy}`);
  return policy;
}

const MIME = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".woff2": "font/woff2",
  ".woff": "font/woff",
  ".svg": "image/svg+xml",
  ".png": "image/png",
};

/**
 * Serves the built page on 127.0.0.1 at a free port. "/blank" is an empty page of the same origin
 * (to prepare storage before the app loads); "/sandboxed/index.html" is the page with the
 * policy's sandbox directive added, which gives it an opaque origin whose storage throws.
 * `dir` serves another build of the page.
 */
export async function startServer({ dir = distDir } = {}) {
  const policy = contentSecurityPolicy();
  if (!existsSync(join(dir, "index.html"))) throw new Error(`${dir} holds no built page: build the project first`);
  const server = createServer((req, res) => {
    const url = new URL(req.url, "http://127.0.0.1");
    let path = url.pathname;
    let header = policy;
    if (path === "/blank") {
      res.writeHead(200, { "Content-Type": MIME[".html"], "Content-Security-Policy": policy });
      res.end("<!doctype html><title>blank</title>");
      return;
    }
    if (path.startsWith("/sandboxed/")) {
      path = path.slice("/sandboxed".length);
      header = `${policy}; sandbox allow-scripts`;
    }
    if (path === "/") path = "/index.html";
    const file = normalize(join(dir, path));
    if (!file.startsWith(dir) || !existsSync(file)) {
      res.writeHead(404, { "Content-Security-Policy": policy });
      res.end("not found");
      return;
    }
    res.writeHead(200, {
      "Content-Type": MIME[extname(file)] ?? "application/octet-stream",
      "Content-Security-Policy": header,
      // The sandboxed page's origin is opaque: its module script and fonts are cross-origin.
      "Access-Control-Allow-Origin": "*",
      "Cache-Control": "no-store",
    });
    res.end(readFileSync(file));
  });
  await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
  const origin = `http://127.0.0.1:${server.address().port}`;
  return { origin, policy, close: () => new Promise((ok) => server.close(ok)) };
}

/**
 * A proxy that forwards nothing: it notes the first line of what it is sent (the request, or the
 * CONNECT of a WebSocket or TLS tunnel) and hangs up. Held on a port of its own for as long as the
 * browser runs, so the browser never meets whatever else might listen on a fixed one.
 */
async function startDeadProxy() {
  const watchers = new Set();
  const sockets = new Set();
  const server = createTcpServer((socket) => {
    sockets.add(socket);
    socket.on("close", () => sockets.delete(socket));
    socket.on("error", () => {});
    socket.once("data", (chunk) => {
      const line = chunk.toString("latin1").split("\r\n")[0];
      for (const watch of watchers) watch(line);
      socket.destroy();
    });
  });
  await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
  return {
    address: `127.0.0.1:${server.address().port}`,
    watchers,
    close: () => {
      for (const socket of sockets) socket.destroy();
      return new Promise((ok) => server.close(ok));
    },
  };
}

const deadProxies = new WeakMap();

/** Calls `watch` with the first line of each connection the browser's dead proxy is sent, until
 * the function returned is called. */
export function watchDeadProxy(browser, watch) {
  const proxy = deadProxies.get(browser);
  if (!proxy) throw new Error("the browser was not started by launchBrowser");
  proxy.watchers.add(watch);
  return () => proxy.watchers.delete(watch);
}

export async function launchBrowser() {
  const proxy = await startDeadProxy();
  let browser;
  try {
    browser = await chromium.launch({
      executablePath: "/usr/bin/chromium",
      args: [...CHROMIUM_FLAGS, `--proxy-server=${proxy.address}`],
    });
  } catch (error) {
    await proxy.close();
    throw error;
  }
  deadProxies.set(browser, proxy);
  browser.on("disconnected", () => proxy.close());
  return browser;
}

/**
 * A fresh browser context (its own storage) with the fake channel and the guards installed.
 * `script` answers commands (see fake_channel.mjs); `colorScheme` sets the system preference.
 * Returns the page, what went wrong so far (`problems`), the console lines, and helpers.
 */
export async function openPage(browser, server, { script = {}, colorScheme = "light", viewport, context: extra = {} } = {}) {
  // `context`: further browser-context options (timezoneId, locale, permissions).
  // Service workers are refused: what one fetches the request event does not report.
  const context = await browser.newContext({
    colorScheme,
    viewport: viewport ?? { width: 900, height: 620 },
    serviceWorkers: "block",
    ...extra,
  });
  const problems = [];
  const consoleLines = [];
  // Watched, not intercepted: routing every request through the test process made the browser's
  // own process the busiest of the suite. Nothing leaves all the same: the policy allows only the
  // page's origin, and the browser sends what is not for 127.0.0.1 to a dead proxy (CHROMIUM_FLAGS).
  // What that proxy is sent fails no test: the browser itself asks it for Google's hosts at times.
  const leftLoopback = (kind, href) => {
    const url = new URL(href);
    if (url.protocol === "data:" || url.hostname === "127.0.0.1") return;
    problems.push(`${kind} left 127.0.0.1: ${url.href}`);
  };
  context.on("request", (request) => leftLoopback("request", request.url()));
  // WebSockets are no requests to Playwright: each page reports its own.
  const watchSockets = (page) => page.on("websocket", (socket) => leftLoopback("websocket", socket.url()));
  context.on("page", watchSockets);
  await context.addInitScript(installFakeChannel, script);
  await context.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (e) => {
      window.__policyViolations = window.__policyViolations ?? [];
      window.__policyViolations.push(`${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  const page = await context.newPage();
  page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
  page.on("console", (message) => {
    consoleLines.push({ type: message.type(), text: message.text() });
    if (/Content Security Policy/i.test(message.text())) problems.push(`policy: ${message.text()}`);
  });

  const helpers = {
    page,
    context,
    problems,
    consoleLines,
    /** Loads the app page (path relative to the server, default the main window). */
    open: async (path = "/index.html") => {
      await page.goto(server.origin + path);
      await page.waitForFunction(() => document.getElementById("root")?.childElementCount > 0);
    },
    /** Sets storage of the page's origin before the app runs. */
    seedStorage: async (values) => {
      await page.goto(server.origin + "/blank");
      await page.evaluate((v) => {
        localStorage.clear();
        for (const [k, value] of Object.entries(v)) localStorage.setItem(k, value);
      }, values);
    },
    storage: () =>
      page.evaluate(() => Object.fromEntries(Object.keys(localStorage).sort().map((k) => [k, localStorage.getItem(k)]))),
    /** Every invocation the page made through the channel, in order. */
    calls: () => page.evaluate(() => window.__fakeChannel.calls),
    /**
     * Waits until the page has invoked `command` at least `count` times. Effects run after the
     * render that a click causes, so a count read straight after the click can be one short; a
     * page that polls may already be past `count` when the wait starts.
     */
    waitForInvokes: (command, count) =>
      page.waitForFunction(
        ([c, n]) => window.__fakeChannel.calls.filter((x) => x.kind === "invoke" && x.cmd === c).length >= n,
        [command, count],
      ),
    /**
     * Waits until the page has gone quiet: its effects ran and it sent nothing more for `frames`
     * animation frames in a row (each followed by a task). Counted in the page's own frames, so a
     * slow machine waits longer instead of reading too early. Not for a page whose clock is
     * paused (its frames only come from runFor).
     */
    settle: (frames = 3) =>
      page.evaluate(async (k) => {
        const calls = window.__fakeChannel.calls;
        const frame = () => new Promise((done) => requestAnimationFrame(() => setTimeout(done, 0)));
        let seen = calls.length;
        for (let quiet = 0; quiet < k; ) {
          await frame();
          if (calls.length === seen) quiet++;
          else [seen, quiet] = [calls.length, 0];
        }
      }, frames),
    /** Waits until every transition and every animation that ends has ended (endless loops run on). */
    animationsDone: () =>
      page.waitForFunction(() =>
        document.getAnimations().every((a) => a.effect?.getTiming().iterations === Infinity || ["finished", "idle"].includes(a.playState)),
      ),
    /**
     * Installs the page's clock stopped at `time` (ms) before any page of this context loads,
     * so no timer of the page ever fires on its own: only the test's runFor moves time.
     */
    installStoppedClock: async (time = Date.UTC(2026, 2, 1, 9)) => {
      await context.clock.install({ time });
      // Stopped an hour on: a moment the clock, running since the install just before, has not
      // reached. Pages loaded afterwards start stopped at exactly that time.
      await context.clock.pauseAt(time + 3_600_000);
    },
    /**
     * Moves the stopped page clock on in `step` ms steps until `predicate` holds in the page (for
     * what the page does on its own timers and frames while it starts). Fails after `limitMs` of
     * page time: a state that never comes is a fault, however fast the machine.
     */
    runUntil: async (predicate, arg, { step = 16, limitMs = 30_000 } = {}) => {
      for (let t = 0; ; t += step) {
        if (await page.evaluate(predicate, arg)) return;
        if (t >= limitMs) throw new Error(`not reached within ${limitMs} ms of page time: ${predicate}`);
        await page.clock.runFor(step);
      }
    },
    emit: (event, payload = null) => page.evaluate(([e, p]) => window.__voxtrelIpc.event(e, p), [event, payload]),
    release: (command) => page.evaluate((c) => window.__fakeChannel.release(c), command),
    /** Fails with everything that went wrong: violations, page errors, outside requests. */
    assertClean: async () => {
      const violations = await page.evaluate(() => window.__policyViolations ?? []).catch(() => []);
      const all = [...problems, ...violations.map((v) => `policy violation: ${v}`)];
      if (all.length) throw new Error(all.join("\n"));
    },
    close: () => context.close(),
  };
  return helpers;
}

/**
 * Waits until `check()` (on the test's side) holds; fails after `limitMs`, which only a state
 * that never comes reaches (it is Playwright's own default wait).
 */
export async function until(check, what = String(check), limitMs = 30_000) {
  const end = Date.now() + limitMs;
  while (!(await check())) {
    if (Date.now() > end) throw new Error(`still not so after ${limitMs} ms: ${what}`);
    await new Promise((ok) => setTimeout(ok, 20));
  }
}

/** Runs `body` with a fresh page and fails on any problem it left behind. */
export async function withPage(browser, server, options, body) {
  const session = await openPage(browser, server, options);
  try {
    await body(session);
    await session.assertClean();
  } finally {
    await session.close();
  }
}

/** One server and one browser for a test file; each test opens its own context. */
export function browserSuite(before, after) {
  const env = {};
  before(async () => {
    env.server = await startServer();
    env.browser = await launchBrowser();
  });
  after(async () => {
    await env.browser?.close();
    await env.server?.close();
  });
  return env;
}

/**
 * Records, in order, the root element's class and style changes and the first content put into
 * #root, so a test can tell what was set before the view first rendered.
 */
export function recordBootOrder() {
  const order = [];
  window.__bootOrder = order;
  new MutationObserver((records) => {
    for (const r of records) {
      if (r.target === document.documentElement && r.type === "attributes") {
        order.push(`${r.attributeName}=${document.documentElement.getAttribute(r.attributeName)}`);
      } else if (r.type === "childList" && r.target.id === "root" && r.addedNodes.length) {
        order.push("render");
      }
    }
  }).observe(document, { subtree: true, childList: true, attributes: true, attributeFilter: ["class", "style"] });
}
