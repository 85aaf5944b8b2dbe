import { en, type Texts } from "./en";
import { zh } from "./zh";

export type Locale = "en" | "zh";
export const TEXTS: Record<Locale, Texts> = { en, zh };
export type { Texts };

/** Stored choice if valid, else the first browser language starting with "zh". */
export function resolveLocale(stored: string | null, languages: readonly string[]): { locale: Locale; store: boolean } {
  if (stored === "en" || stored === "zh") return { locale: stored, store: false };
  const zhFirst = languages.some((l) => l.toLowerCase().startsWith("zh"));
  return { locale: zhFirst ? "zh" : "en", store: true };
}
