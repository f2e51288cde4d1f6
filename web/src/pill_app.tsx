// The indicator window's root view. For now it applies the shared settings it depends on and
// draws nothing: the window stays fully transparent.
import { useLayoutEffect, useState } from "preact/hooks";
import { applyDocumentLanguage } from "./i18n/languages";
import { readLanguage, readPillVisibility } from "./storage";

export function PillApp() {
  const [language] = useState(readLanguage);
  // The visibility migration runs when the pill first renders, as it does for the main window.
  useState(readPillVisibility);
  useLayoutEffect(() => applyDocumentLanguage(language), [language]);
  return <div class="pill-root" />;
}
