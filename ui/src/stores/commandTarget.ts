// Handing a command text to the active pane for the quick commands and the
// command packs: the target is taken when the user chooses, and checked again
// when the text goes out, so a review left open never lands in another pane.
import * as api from "../api/commands";
import { findLeaf } from "../lib/paneTree";
import { errorText } from "../lib/errors";
import { broadcastTargets, terminalRegistry, useWorkspace } from "./workspace";

export interface PaneTarget {
  tabId: string;
  paneId: string;
  sessionId: string | null;
  protocol: "local" | "ssh";
  /** Tab and pane title, as the review shows them. */
  title: string;
}

export type HandOutcome =
  | { kind: "sent"; sessions: number; of: number; broadcast: boolean }
  | { kind: "inserted" }
  | { kind: "changed" }
  | { kind: "waiting" }
  | { kind: "failed"; error: string };

const encoder = new TextEncoder();

export function activePaneTarget(): PaneTarget | null {
  const s = useWorkspace.getState();
  const tab = s.tabs.find((t) => t.id === s.activeTabId);
  if (!tab?.splitTree || !tab.activePaneId || tab.viewMode === "files") return null;
  const leaf = findLeaf(tab.splitTree, tab.activePaneId);
  if (!leaf) return null;
  return {
    tabId: tab.id,
    paneId: leaf.paneId,
    sessionId: s.panes[leaf.paneId]?.sessionId ?? null,
    protocol: leaf.protocol,
    title: leaf.title === tab.title ? tab.title : `${tab.title} · ${leaf.title}`,
  };
}

export function targetUnchanged(t: PaneTarget): boolean {
  const now = activePaneTarget();
  return now !== null && now.tabId === t.tabId && now.paneId === t.paneId && now.sessionId === t.sessionId;
}

/** The sessions of the synchronized-input targets, each once. */
export function syncSessionIds(): string[] {
  const s = useWorkspace.getState();
  const ids: string[] = [];
  for (const leaf of broadcastTargets(s)) {
    const sid = s.panes[leaf.paneId]?.sessionId;
    if (sid && !ids.includes(sid)) ids.push(sid);
  }
  return ids;
}

/** Runs the text: in the target pane, or in every target session while input is synchronized. */
export async function runAtTarget(t: PaneTarget, text: string): Promise<HandOutcome> {
  if (!targetUnchanged(t)) return { kind: "changed" };
  if (!t.sessionId) return { kind: "waiting" };
  if (useWorkspace.getState().broadcastEnabled) {
    const ids = syncSessionIds();
    if (ids.length === 0) return { kind: "waiting" };
    try {
      const n = await api.broadcastWriteSessions(ids, [...encoder.encode(text + "\r")]);
      return { kind: "sent", sessions: n, of: ids.length, broadcast: true };
    } catch (e) {
      return { kind: "failed", error: errorText(e) };
    }
  }
  const ok = terminalRegistry.get(t.paneId)?.insertCommand({ text, run: true, sessionId: t.sessionId, pauseSync: false });
  return ok ? { kind: "sent", sessions: 1, of: 1, broadcast: false } : { kind: "changed" };
}

/** Puts the text at the target's prompt without running it; `pauseSync` switches synchronized input off first. */
export function insertAtTarget(t: PaneTarget, text: string, pauseSync: boolean): HandOutcome {
  if (!targetUnchanged(t)) return { kind: "changed" };
  if (!t.sessionId) return { kind: "waiting" };
  const ok = terminalRegistry.get(t.paneId)?.insertCommand({ text, run: false, sessionId: t.sessionId, pauseSync });
  return ok ? { kind: "inserted" } : { kind: "changed" };
}
