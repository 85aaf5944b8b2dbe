// A pane docked into another tab leaves one place in the page and appears in
// another in the same commit: its view unmounts there and mounts here. Its
// terminal and its session wait in between instead of ending, so the move
// neither reconnects nor loses the scrollback. Anything not taken up by the
// end of that commit ends as an unmount always did.
import { findLeaf } from "../../lib/paneTree";
import { useWorkspace } from "../../stores/workspace";

interface Kept {
  value: unknown;
  dispose(): void;
}

const kept = new Map<string, Kept>();

const stillPlaced = (paneId: string) => useWorkspace.getState().tabs.some((t) => findLeaf(t.splitTree, paneId));

/**
 * Ends `value` at once, unless its pane is still in a tab: then the next
 * mount of that pane may take it up (`take`) before the current task's
 * microtasks run, and it ends if none does.
 */
export function letGo(key: string, paneId: string, value: unknown, dispose: () => void): void {
  if (!stillPlaced(paneId)) {
    dispose();
    return;
  }
  const entry = { value, dispose };
  kept.set(key, entry);
  queueMicrotask(() => {
    if (kept.get(key) !== entry) return;
    kept.delete(key);
    dispose();
  });
}

/** What an unmount of the same pane let go in this commit, if anything. */
export function take<T>(key: string): T | null {
  const entry = kept.get(key);
  if (!entry) return null;
  kept.delete(key);
  return entry.value as T;
}
