// The update check's rules, apart from the store that schedules it.
import type { UpdateCheckResult, UpdateProgress } from "../api/records";
import { KEYS } from "./storage";

export const SKIPPED_VERSION_KEY = KEYS.skippedUpdateVersion;
export const FIRST_CHECK_MS = 3_000;
export const CHECK_EVERY_MS = 360 * 60_000;

export type UpdateStatus = "idle" | "checking" | "available" | "up-to-date" | "error";

/** The title bar's badge: an available update that is mandatory or not skipped. */
export function showBadge(status: UpdateStatus, info: UpdateCheckResult | null, skipped: string | null): boolean {
  if (status !== "available" || !info) return false;
  return info.mandatory || info.latestVersion !== skipped;
}

/** Release notes in the reader's language, with the fallback text. */
export function releaseNotes(info: UpdateCheckResult, locale: "en" | "zh", fallback: string): string {
  const en = info.notesEn?.trim() ? info.notesEn : null;
  const notes = info.notes.trim() ? info.notes : null;
  return (locale === "en" ? en ?? notes : notes ?? en) ?? fallback;
}

/** The bar's width in percent: 15 while the total is unknown. */
export function barWidth(p: UpdateProgress): number {
  return p.percent ?? 15;
}

export function formatBytes(n: number): string {
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KB`;
  return `${(n / 1024 / 1024).toFixed(1)} MB`;
}
