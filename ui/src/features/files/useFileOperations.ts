import { useState } from "react";
import * as api from "../../api/commands";
import { joinPath, planRename } from "../../lib/files";
import { useT } from "../../stores/prefs";
import type { Pending } from "./FileSide";
import type { Sides } from "./useSides";

/** The change a side asked for, held while its dialog is open, and what each dialog's answer does. */
export function useFileOperations({ sides, sourceOf, run }: Sides, connId: string | null) {
  const t = useT();
  const [pending, setPending] = useState<Pending>(null);

  const submitName = (name: string) => {
    const p = pending;
    setPending(null);
    if (!p || (p.kind !== "mkdir" && p.kind !== "rename")) return;
    const listing = sides[p.side].current.current;
    const source = sourceOf[p.side];
    if (p.kind === "mkdir") {
      // The name as typed, as for a rename: " a" and "a" are two names.
      if (!name || !listing.dir) return;
      const path = joinPath(listing.dir, name);
      void run(p.side, () => (source ? source.mkdir(path) : Promise.reject("")));
    } else {
      // The name as typed, beside the entry itself: trimming would rename " a" to "a".
      const plan = planRename(p.entry, name, listing.entries);
      if (plan.kind === "exists") sides[p.side].setError(t.files.renameExists(name));
      if (plan.kind !== "move") return;
      const to = plan.to;
      void run(p.side, () => (source ? source.rename(p.entry.path, to) : Promise.reject("")));
    }
  };

  const confirmDelete = async () => {
    const p = pending;
    setPending(null);
    if (!p || p.kind !== "delete") return;
    const source = sourceOf[p.side];
    // In order; the first failure stops the rest.
    await run(p.side, async () => {
      for (const e of p.entries) if (source) await source.remove(e.path, e.isDir);
    });
  };

  const applyChmod = (mode: number) => {
    const p = pending;
    setPending(null);
    if (!p || p.kind !== "chmod" || !connId) return;
    const id = connId;
    void run("remote", () => api.remoteChmod(id, p.entry.path, mode));
  };

  return { pending, setPending, submitName, confirmDelete, applyChmod };
}
