// The session tools panel's choice of session: the SSH panes with a live
// session; the one picked in the selector, else the active pane's, else one
// of the active tab, else the first. A tmux tab's pane is one of them: its
// session runs over the same SSH connection, so its tools are that host's.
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
      if (leaf.protocol !== "ssh" || !sessionId) continue;
      out.push({ sessionId, label: sessionLabel(tab.title, leaf.title, leaf.subtitle), tabId: tab.id, paneId: leaf.paneId });
    }
  return out;
}

/** Tab title · pane title, each name once (a one-pane tab is titled as its pane), then the host the pane reaches. */
function sessionLabel(tabTitle: string, paneTitle: string, host: string): string {
  const parts: string[] = [];
  for (const part of [tabTitle, paneTitle, host]) if (part && !parts.includes(part)) parts.push(part);
  return parts.join(" · ");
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
