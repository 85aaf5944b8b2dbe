// The broadcast bar follows synchronized input: it opens with it and closes
// with it, so it never keeps sending to every pane once input is private again.
import { beforeEach, describe, expect, it } from "vitest";
import { FakeBridge } from "../support/fakeBridge";
import type { PaneLeaf } from "../../src/lib/paneTree";
import { useWorkspace } from "../../src/stores/workspace";

const leaf = (id: string): PaneLeaf => ({
  kind: "pane", paneId: id, title: id, subtitle: "", protocol: "ssh", hostId: id, quickConfig: null, tmuxAttachment: null,
});
const tab = (id: string) => ({
  id, title: id, kind: "ssh" as const, hostId: id, quickConfig: null, colorTag: "#38bdf8", viewMode: "terminal" as const,
  splitTree: leaf(`${id}-pane`), activePaneId: `${id}-pane`, terminalOpened: true,
});

beforeEach(() => {
  new FakeBridge().install();
  useWorkspace.setState({ tabs: [tab("t1"), tab("t2")], activeTabId: "t1", panes: {}, broadcastEnabled: false, composeBarOpen: false });
});

describe("broadcast bar and synchronized input", () => {
  type Step = [string, (ws: ReturnType<typeof useWorkspace.getState>) => void, { broadcastEnabled: boolean; composeBarOpen: boolean }];
  const steps: Step[] = [
    ["switching on opens the bar", (ws) => ws.setBroadcast(true), { broadcastEnabled: true, composeBarOpen: true }],
    ["closing the bar keeps input shared", (ws) => ws.setComposeBarOpen(false), { broadcastEnabled: true, composeBarOpen: false }],
    ["reopening it while on", (ws) => ws.setComposeBarOpen(true), { broadcastEnabled: true, composeBarOpen: true }],
    ["switching off closes the bar", (ws) => ws.setBroadcast(false), { broadcastEnabled: false, composeBarOpen: false }],
    ["the bar cannot open while off", (ws) => ws.setComposeBarOpen(true), { broadcastEnabled: false, composeBarOpen: false }],
    ["on again", (ws) => ws.setBroadcast(true), { broadcastEnabled: true, composeBarOpen: true }],
    ["closing one of two tabs keeps both", (ws) => ws.closeTab("t2"), { broadcastEnabled: true, composeBarOpen: true }],
    ["closing the last terminal switches both off", (ws) => ws.closeTab("t1"), { broadcastEnabled: false, composeBarOpen: false }],
    ["without terminals it cannot be switched on", (ws) => ws.setBroadcast(true), { broadcastEnabled: false, composeBarOpen: false }],
  ];

  it("follows the toggle through a sequence of steps", () => {
    for (const [what, act, expected] of steps) {
      act(useWorkspace.getState());
      const { broadcastEnabled, composeBarOpen } = useWorkspace.getState();
      expect({ broadcastEnabled, composeBarOpen }, what).toEqual(expected);
    }
  });
});
