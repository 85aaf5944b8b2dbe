// The update check and download. Automatic checks run 3 s after start and
// then every 360 minutes, never beside another check or a download, and stay
// silent; a manual check opens the dialog.
import { create } from "zustand";
import type { UpdateCheckResult, UpdateProgress } from "../api/records";
import { errorText } from "../lib/errors";
import { readKey, writeKey } from "../lib/storage";
import { CHECK_EVERY_MS, FIRST_CHECK_MS, SKIPPED_VERSION_KEY, installAction, type UpdateStatus } from "../lib/updates";

export interface UpdateApi {
  check(): Promise<UpdateCheckResult>;
  download(url: string, sha256: string | null, onProgress: (p: UpdateProgress) => void): Promise<string>;
}

interface UpdateState {
  status: UpdateStatus;
  info: UpdateCheckResult | null;
  skippedVersion: string | null;
  modalOpen: boolean;
  downloading: boolean;
  progress: UpdateProgress | null;
  downloadedPath: string | null;
  errorMessage: string | null;
  check(manual: boolean): Promise<void>;
  download(): Promise<void>;
  skip(): void;
  openModal(): void;
  closeModal(): void;
}

export function createUpdateStore(api: UpdateApi, storage = { read: readKey, write: writeKey }) {
  return create<UpdateState>((set, get) => ({
    status: "idle",
    info: null,
    skippedVersion: storage.read(SKIPPED_VERSION_KEY),
    modalOpen: false,
    downloading: false,
    progress: null,
    downloadedPath: null,
    errorMessage: null,

    async check(manual) {
      const s = get();
      if (s.status === "checking" || s.downloading) {
        if (manual) set({ modalOpen: true });
        return;
      }
      set({ status: "checking", errorMessage: null, ...(manual ? { modalOpen: true, downloadedPath: null } : {}) });
      try {
        const info = await api.check();
        set({ info, status: info.hasUpdate ? "available" : "up-to-date" });
      } catch (e) {
        // Whoever watches the dialog asked, or will read it as the answer: a manual
        // check that joined this one, or a dialog left open over an automatic one.
        if (manual || get().modalOpen) set({ status: "error", errorMessage: errorText(e) });
        else set({ status: "idle" });
      }
    },

    async download() {
      const { info, downloading } = get();
      if (downloading || !info?.downloadUrl || installAction(info) !== "install") return;
      set({
        downloading: true,
        errorMessage: null,
        downloadedPath: null,
        progress: { downloadedBytes: 0, totalBytes: null, percent: 0, stage: "connecting" },
      });
      try {
        const path = await api.download(info.downloadUrl, info.sha256 ?? null, (progress) => set({ progress }));
        set({ downloadedPath: path, downloading: false });
      } catch (e) {
        set({ errorMessage: errorText(e), downloading: false });
      }
    },

    skip() {
      const v = get().info?.latestVersion ?? null;
      if (v) storage.write(SKIPPED_VERSION_KEY, v); // a refused write is ignored
      set({ skippedVersion: v, modalOpen: false });
    },
    openModal() {
      set({ modalOpen: true });
    },
    closeModal() {
      if (get().downloading) return;
      set({ modalOpen: false });
    },
  }));
}

/** Starts the automatic checks; returns the function that stops them. */
export interface Timers {
  setTimeout(f: () => void, ms: number): unknown;
  setInterval(f: () => void, ms: number): unknown;
  clear(handle: unknown): void;
}

// Bound to the window: WebKit refuses its timer functions called on another object.
const windowTimers: Timers = {
  setTimeout: (f, ms) => setTimeout(f, ms),
  setInterval: (f, ms) => setInterval(f, ms),
  clear: (h) => {
    clearTimeout(h as ReturnType<typeof setTimeout>);
    clearInterval(h as ReturnType<typeof setInterval>);
  },
};

export function scheduleUpdateChecks(check: () => void, timers: Timers = windowTimers) {
  let every: unknown = null;
  const first = timers.setTimeout(() => {
    check();
    every = timers.setInterval(check, CHECK_EVERY_MS);
  }, FIRST_CHECK_MS);
  return () => {
    timers.clear(first);
    if (every !== null) timers.clear(every);
  };
}
