// Where the desktop runs no compositing manager, a transparent window cannot be blended with what
// lies below it: every pixel the page leaves empty shows black. The shell then cuts the window
// down to the boxes reported here (the elements marked data-shape) and tells the page through
// window.__voxtrelWindow.composited(flag) when compositing comes or goes. While the shell does
// not need the boxes, nothing is measured or sent. The shell's answer to each report says whether
// it uses them, that is whether the window is shown unblended: `onBlended` hears each change.
import { bridge, type ShapeBox } from "../bridge/bridge";

declare global {
  interface Window {
    __voxtrelWindow?: { composited(composited: boolean): void };
  }
}

const FRAME_MS = 16;

function boxOf(element: HTMLElement): ShapeBox {
  const rect = element.getBoundingClientRect();
  const x = Math.floor(rect.left);
  const y = Math.floor(rect.top);
  const width = Math.ceil(rect.right) - x;
  const height = Math.ceil(rect.bottom) - y;
  // A scaled element's corners scale with it.
  const scale = element.offsetHeight > 0 ? rect.height / element.offsetHeight : 1;
  const radius = (parseFloat(getComputedStyle(element).borderTopLeftRadius) || 0) * scale;
  return { x, y, width, height, radius: Math.round(Math.min(radius, width / 2, height / 2)) };
}

/** Reports the drawn boxes inside `root` whenever they change; returns the function that stops. */
export function followWindowShape(root: HTMLElement, onBlended: (blended: boolean) => void = () => {}): () => void {
  const report = bridge().reportShape;
  if (!report) return () => {};
  let used = true; // until the shell answers
  let sent = "";
  let frame = 0;
  let stopped = false;
  let told: boolean | null = null;
  const tell = (blended: boolean) => {
    if (stopped || blended === told) return;
    told = blended;
    onBlended(blended);
  };

  const shapes = () => [...root.querySelectorAll<HTMLElement>("[data-shape]")];
  // A transition or animation of a shape element moves its edges from frame to frame.
  const moving = () => shapes().some((el) => el.getAnimations().some((a) => a.playState === "running"));

  const send = () => {
    const boxes = shapes().map(boxOf);
    const text = JSON.stringify(boxes);
    if (text === sent) return;
    sent = text;
    report(boxes).then(
      (answer) => {
        used = answer;
        tell(!answer);
      },
      () => {
        used = false; // a shell that cannot shape its window cannot leave it unblended either
        tell(true);
      },
    );
  };
  // Timers, not animation frames: a window shaped to nothing counts as hidden to the webview,
  // which then stops its animation frames until something shows again.
  const tick = () => {
    frame = 0;
    if (stopped || !used) return;
    send();
    if (moving()) frame = window.setTimeout(tick, FRAME_MS);
  };
  const schedule = () => {
    if (!frame && !stopped && used) frame = window.setTimeout(tick, 0);
  };
  // Layout moves a box without touching the document: a web font swapped in for the fallback
  // once its file arrives (fetched only when its characters first show), or the window resized
  // (the root fills it). Observing an element again would report it again, so each is observed once.
  const sizes = new ResizeObserver(() => changed());
  const watched = new WeakSet<Element>();
  const watchSizes = () => {
    for (const el of [root, ...shapes()]) {
      if (watched.has(el)) continue;
      watched.add(el);
      sizes.observe(el);
    }
  };
  // A change of what is drawn is measured at once, before the next paint.
  const changed = () => {
    if (stopped || !used) return;
    watchSizes();
    send();
    schedule();
  };

  const observer = new MutationObserver(changed);
  observer.observe(root, { subtree: true, childList: true, attributes: true, characterData: true });
  watchSizes();
  // The end counts too: a late timer may have sampled the last moving frame just before the
  // motion ended, and the box it came to rest in must still be sent.
  const motion = [
    "transitionrun",
    "animationstart",
    "transitionend",
    "transitioncancel",
    "animationend",
    "animationcancel",
  ] as const;
  for (const name of motion) root.addEventListener(name, schedule);
  window.__voxtrelWindow = {
    composited(composited: boolean) {
      used = !composited;
      tell(composited);
      sent = ""; // the shell may have dropped what it had: send again
      schedule();
    },
  };
  schedule();

  return () => {
    stopped = true;
    if (frame) clearTimeout(frame);
    observer.disconnect();
    sizes.disconnect();
    for (const name of motion) root.removeEventListener(name, schedule);
    delete window.__voxtrelWindow;
  };
}
