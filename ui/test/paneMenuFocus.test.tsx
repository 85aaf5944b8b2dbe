// @vitest-environment happy-dom
// A pane's menu gives the keyboard back to its terminal: after "Record Session"
// the next typed line must reach the shell, not the page's body.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import type { PaneLeaf } from "../src/lib/paneTree";
import { useWorkspace } from "../src/stores/workspace";
import { FakeBridge } from "./fakeBridge";

const { Workspace } = await import("../src/components/Workspace");

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const leaf: PaneLeaf = {
  kind: "pane", paneId: "a", title: "web", subtitle: "", protocol: "ssh", hostId: "host-a", quickConfig: null, tmuxAttachment: null,
};
let root: Root;
let el: HTMLDivElement;
const settle = () => act(async () => {
  await new Promise((r) => setTimeout(r, 20));
});
const menuItem = (text: string) =>
  [...document.querySelectorAll('[role="menuitem"]')].find((b) => b.textContent === text) as HTMLElement;
const terminalInput = () => el.querySelector(".xterm-helper-textarea");

// xterm's first load compiles for seconds on a busy machine: once, outside the tests.
beforeAll(async () => {
  await import("../src/features/TerminalView");
}, 120_000);

beforeEach(async () => {
  new FakeBridge().install().on("connect_ssh", () => "session-a");
  useWorkspace.setState({
    tabs: [{ id: "tab", title: "web", kind: "ssh", hostId: "host-a", quickConfig: null, colorTag: "#38bdf8", viewMode: "terminal", splitTree: leaf, activePaneId: "a", terminalOpened: true }],
    activeTabId: "tab",
    panes: {},
  });
  el = document.createElement("div");
  document.body.appendChild(el);
  root = createRoot(el);
  await act(async () => root.render(<Workspace />));
  await settle();
});

afterEach(async () => {
  await act(async () => root.unmount());
  el.remove();
  useWorkspace.setState({ tabs: [], activeTabId: null, panes: {} });
});

describe("pane menu", () => {
  it.each(["Record Session (.cast)", "Select all", "Clear screen"])("returns focus to the terminal after %s", async (item) => {
    expect(terminalInput()).not.toBeNull();
    const menuButton = el.querySelector('button[aria-label="Menu"]') as HTMLButtonElement;
    act(() => menuButton.focus());
    act(() => menuButton.click());
    act(() => menuItem(item).click());
    await settle();
    expect(document.activeElement).toBe(terminalInput());
  });

  it("leaves focus in the find bar it opened", async () => {
    act(() => (el.querySelector('button[aria-label="Menu"]') as HTMLButtonElement).click());
    act(() => menuItem("Find in Terminal").click());
    await settle();
    expect(document.activeElement?.tagName).toBe("INPUT");
  });
});
