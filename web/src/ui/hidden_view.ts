// A window that is hidden (the main window closed to the tray, the pill window taken off the
// screen) keeps its page, and WebKit keeps stepping the page's looping animations there. While
// the document is hidden its root carries "view-hidden", which pauses every animation
// (styles/base.css); shown again, each goes on from where it stopped.
export const HIDDEN_VIEW_CLASS = "view-hidden";

export function pauseAnimationsWhileHidden(doc: Document = document): () => void {
  const apply = () => doc.documentElement.classList.toggle(HIDDEN_VIEW_CLASS, doc.visibilityState === "hidden");
  apply();
  doc.addEventListener("visibilitychange", apply);
  return () => doc.removeEventListener("visibilitychange", apply);
}
