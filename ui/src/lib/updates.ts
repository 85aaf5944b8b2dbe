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

/**
 * What the dialog offers for an available update. The installer is only ever
 * run when its SHA-256 from the check is there to verify it, so a download
 * address without a valid digest gets the download page, as no address does.
 */
export function installAction(info: UpdateCheckResult): "install" | "page" | null {
  if (info.downloadUrl && /^[0-9a-fA-F]{64}$/.test(info.sha256 ?? "")) return "install";
  return info.homepage ? "page" : null;
}
