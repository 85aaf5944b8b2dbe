// @vitest-environment happy-dom
// The broadcast bar's history as the user meets it: every non-empty command
// typed into it can be taken up again with the arrow keys, whether or not its
// send went through; blank input is never kept.
import { act } from "react";
import { beforeEach, describe, expect, it } from "vitest";
import { BroadcastBar } from "../../src/components/BroadcastBar";
import type { PaneLeaf } from "../../src/lib/paneTree";
import { useWorkspace } from "../../src/stores/workspace";
import { FakeBridge } from "../support/fakeBridge";
import { reactRoot } from "../support/reactRoot";

const leaf: PaneLeaf = { kind: "pane", paneId: "a", title: "a", subtitle: "", protocol: "ssh", hostId: "h", quickConfig: null, tmuxAttachment: null };

const page = reactRoot();
let bridge: FakeBridge;
const input = () => page.el.querySelector("input") as HTMLInputElement;
const settle = () => act(async () => {
  for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0));
});
function type(text: string) {
  act(() => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(input(), text);
    input().dispatchEvent(new Event("input", { bubbles: true }));
  });
}
const press = (key: string) => act(() => input().dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true })));

beforeEach(() => {
  bridge = new FakeBridge().install();
  useWorkspace.setState({
    tabs: [{ id: "t1", title: "web", kind: "ssh", hostId: "h", quickConfig: null, colorTag: "#38bdf8", viewMode: "terminal", splitTree: leaf, activePaneId: "a", terminalOpened: true }],
    activeTabId: "t1",
    panes: { a: { sessionId: "s-a", state: "connected" } },
    broadcastEnabled: true,
    broadcastScope: "all-tabs",
    composeBarOpen: true,
  });
});

describe("broadcast history", () => {
  it.each<{ name: string; answer: () => unknown; sessions: boolean; sent: number }>([
    { name: "sent to every session", answer: () => 1, sessions: true, sent: 2 },
    { name: "sent to fewer sessions than asked", answer: () => 0, sessions: true, sent: 2 },
    { name: "whose send failed", answer: () => Promise.reject("Session not found"), sessions: true, sent: 2 },
    { name: "typed while no target has a session", answer: () => 1, sessions: false, sent: 0 },
  ])("keeps a command $name, and no blank one", async ({ answer, sessions, sent }) => {
    bridge.on("broadcast_write_sessions", answer);
    if (!sessions) useWorkspace.setState({ panes: {} });
    await act(async () => page.root.render(<BroadcastBar />));
    type("uptime");
    press("Enter");
    await settle();
    type("   ");
    press("Enter");
    await settle();
    // A blank line still goes out (an Enter for every target); it is only not kept.
    expect(bridge.callsOf("broadcast_write_sessions").map((c) => c.data)).toEqual(
      [[..."uptime\r"].map((c) => c.charCodeAt(0)), [32, 32, 32, 13]].slice(0, sent));
    expect(input().value).toBe("");
    press("ArrowUp");
    expect(input().value).toBe("uptime");
    press("ArrowUp");
    expect(input().value).toBe("uptime");
    press("ArrowDown");
    expect(input().value).toBe("");
  });
});
