import { useEffect } from "react";
import { windowSetFocus, windowShow, inShell } from "../platform/bridge";
import { usePrefs } from "../stores/prefs";

/** Mirrors the theme preference and the locale onto the document root. */
export function useThemeAndLocale() {
  const themePref = usePrefs((s) => s.themePref);
  const locale = usePrefs((s) => s.locale);
  const setResolved = usePrefs((s) => s.setResolvedTheme);

  useEffect(() => {
    const media = window.matchMedia?.("(prefers-color-scheme: light)");
    const apply = () => {
      const theme = themePref === "system" ? (media?.matches ? "light" : "dark") : themePref;
      const root = document.documentElement;
      root.dataset.theme = theme;
      root.style.colorScheme = theme;
      root.classList.toggle("dark", theme === "dark");
      setResolved(theme);
    };
    apply();
    if (themePref !== "system" || !media) return;
    media.addEventListener("change", apply);
    return () => media.removeEventListener("change", apply);
  }, [themePref, setResolved]);

  useEffect(() => {
    document.documentElement.lang = locale === "zh" ? "zh-CN" : "en";
  }, [locale]);
}

/** Shows the window two frames after the first render; the back end reveals it anyway if this fails. */
export function useWindowReveal() {
  useEffect(() => {
    if (!inShell()) return;
    let id = requestAnimationFrame(() => {
      id = requestAnimationFrame(() => {
        void windowShow()
          .then(() => windowSetFocus())
          .catch(() => {});
      });
    });
    return () => cancelAnimationFrame(id);
  }, []);
}

/** Suppresses the web view's own context menu outside editable fields and the terminal. */
export function useContextMenuGuard() {
  useEffect(() => {
    const onMenu = (e: MouseEvent) => {
      const el = e.target as HTMLElement | null;
      if (el?.closest("input, textarea, [contenteditable='true'], .xterm")) return;
      e.preventDefault();
    };
    window.addEventListener("contextmenu", onMenu);
    return () => window.removeEventListener("contextmenu", onMenu);
  }, []);
}
