import { useCallback } from "react";
import type { FileSource } from "../../lib/fileSource";
import { useListing } from "./useListing";

/** The source a side lists from at the moment, and the key that tells it from the next one. */
export interface SideSource {
  files: FileSource;
  key: string;
}


/**
 * One side of the view: its listing and a lister of its current source.
 * `sourceNow` and `listed` must be stable; a listing that comes back after the
 * source changed is dropped.
 */
export function useFileSide(sourceNow: () => SideSource | null, listed?: (key: string, path: string) => void) {
  const side = useListing();
  const { load } = side;
  const list = useCallback(
    async (path: string) => {
      const now = sourceNow();
      if (!now) return false;
      const ok = await load(path, now.files.list, () => sourceNow()?.key === now.key);
      if (ok) listed?.(now.key, path);
      return ok;
    },
    [load, sourceNow, listed],
  );
  return { ...side, list };
}
