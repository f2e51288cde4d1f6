// The colour theme: the user's choice, resolved against the system's colour scheme, named by a
// class on the root element; the style sheet's tokens follow that class.
import { useEffect, useLayoutEffect, useState } from "preact/hooks";
import { KEYS, readThemeMode, storageSet, type ThemeMode } from "../store/storage";

export const THEMES = ["light", "dark", "midnight", "neon", "forest"] as const;
export type Theme = (typeof THEMES)[number];

const DARK_QUERY = "(prefers-color-scheme: dark)";

function systemPrefersDark(): boolean {
  return typeof matchMedia === "function" && matchMedia(DARK_QUERY).matches;
}

export function resolveTheme(mode: ThemeMode, prefersDark: boolean): Theme {
  if (mode === "system") return prefersDark ? "dark" : "light";
  return mode;
}

export function applyThemeClass(theme: Theme): void {
  const classes = document.documentElement.classList;
  classes.remove(...THEMES);
  classes.add(theme);
}

/** Called before the first render, so the first paint has the stored theme's colours. */
export function applyStoredTheme(): Theme {
  const theme = resolveTheme(readThemeMode(), systemPrefersDark());
  applyThemeClass(theme);
  return theme;
}

export function useTheme() {
  const [mode, setMode] = useState<ThemeMode>(readThemeMode);
  const [prefersDark, setPrefersDark] = useState(systemPrefersDark);
  const resolved = resolveTheme(mode, prefersDark);

  useEffect(() => {
    if (mode !== "system" || typeof matchMedia !== "function") return;
    const query = matchMedia(DARK_QUERY);
    const follow = () => setPrefersDark(query.matches);
    follow();
    query.addEventListener("change", follow);
    return () => query.removeEventListener("change", follow);
  }, [mode]);

  useLayoutEffect(() => applyThemeClass(resolved), [resolved]);

  const setThemeMode = (next: ThemeMode) => {
    storageSet(KEYS.themeMode, next);
    setMode(next);
  };
  return { mode, resolved, setThemeMode };
}
