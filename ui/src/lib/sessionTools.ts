// The session tools panel's choice of session: the SSH panes with a live
// session; the one picked in the selector, else the active pane's, else one
// of the active tab, else the first. A tmux tab's pane runs an attached tmux
// client, not an SSH shell of its own, so it is no choice here: its tools
// belong to the SSH pane it was opened from.
import { leaves, type PaneNode } from "./paneTree";

export interface ToolSession {
  sessionId: string;
  label: string;
  tabId: string;
  paneId: string;
}

interface TabLike {
  id: string;
  title: string;
  splitTree?: PaneNode;
  activePaneId: string | null;
}

export function toolSessions(tabs: TabLike[], panes: Record<string, { sessionId: string | null } | undefined>): ToolSession[] {
  const out: ToolSession[] = [];
  for (const tab of tabs)
    for (const leaf of leaves(tab.splitTree)) {
      const sessionId = panes[leaf.paneId]?.sessionId;
      if (leaf.protocol !== "ssh" || leaf.tmuxAttachment || !sessionId) continue;
      out.push({ sessionId, label: `${tab.title} · ${leaf.title}`, tabId: tab.id, paneId: leaf.paneId });
    }
  return out;
}

export function chooseSession(
  sessions: ToolSession[],
  selected: string | null,
  activeTab: TabLike | null,
): ToolSession | null {
  return (
    sessions.find((s) => s.sessionId === selected) ??
    sessions.find((s) => activeTab && s.tabId === activeTab.id && s.paneId === activeTab.activePaneId) ??
    sessions.find((s) => activeTab && s.tabId === activeTab.id) ??
    sessions[0] ??
    null
  );
}
