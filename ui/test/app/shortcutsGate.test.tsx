// @vitest-environment happy-dom
// The global shortcuts rest while any dialog is on screen, whichever part of
// the window shows it; a dialog of a hidden tab holds nothing up. Ctrl+Shift+W
// closes the tab where it shows no panes.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { Frame } from "../../src/app/Frame";
import { DialogsShown, Modal } from "../../src/components/ui";
import { useAiPanel } from "../../src/stores/aiPanel";
import { useUi } from "../../src/stores/ui";
import { useUpdates } from "../../src/stores/updatesLive";
import { useWorkspace, type Tab } from "../../src/stores/workspace";
import { FakeBridge } from "../support/fakeBridge";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root;
let el: HTMLDivElement;
const settle = () => act(async () => {
  for (let i = 0; i < 20; i++) await new Promise((r) => setTimeout(r, 0));
});
const key = (init: KeyboardEventInit) => act(() => window.dispatchEvent(new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...init })));
const searchKey = () => key({ key: "K", ctrlKey: true, shiftKey: true });
const aiKey = () => key({ key: "j", ctrlKey: true });

function Extra({ shown }: { shown: boolean }) {
  return (
    <DialogsShown.Provider value={shown}>
      <Modal title="In a tab" onClose={() => {}}>x</Modal>
    </DialogsShown.Provider>
  );
}

async function render(extra: null | boolean = null) {
  await act(async () => root.render(<>{<Frame />}{extra !== null && <Extra shown={extra} />}</>));
  await settle();
}

beforeEach(() => {
  new FakeBridge().install()
    .on("list_hosts", () => [])
    .on("list_folders", () => [])
    .on("take_desktop_launches", () => [])
    .on("plugin:event|listen", () => 1)
    .on("connect_remote_files", () => new Promise(() => {}))
    .on("get_local_home_dir", () => "/home/u")
    .on("list_local_drives", () => ["/"])
    .on("list_local_dir", () => []);
  useUi.setState({ panel: null, editor: null, paletteOpen: false, authPrompts: [], dialogs: [], pendingLaunches: [] });
  useAiPanel.setState({ open: false });
  useUpdates.setState({ modalOpen: false, status: "idle" });
  el = document.createElement("div");
  document.body.appendChild(el);
  root = createRoot(el);
});

afterEach(async () => {
  await act(async () => root.unmount());
  el.remove();
});

describe("global shortcuts beside dialogs", () => {
  const dialogs: { name: string; open: () => void | Promise<void> }[] = [
    { name: "update dialog", open: () => act(() => useUpdates.setState({ modalOpen: true, status: "up-to-date" })) },
    {
      name: "sidebar folder name",
      open: () => act(() => (el.querySelector('aside button[aria-label="New folder"]') as HTMLButtonElement).click()),
    },
  ];

  it.each(dialogs)("rest while the $name is open, Ctrl+J included", async ({ open }) => {
    await render();
    await open();
    await settle();
    expect(el.querySelector('[role="dialog"]')).not.toBeNull();
    searchKey();
    aiKey();
    expect(useUi.getState().paletteOpen).toBe(false);
    expect(useAiPanel.getState().open).toBe(false);
  });

  it("rest beside the assistant, whose own key still closes it", async () => {
    await render();
    aiKey();
    await settle();
    expect(el.querySelector("[data-ai-panel]")).not.toBeNull();
    searchKey();
    expect(useUi.getState().paletteOpen).toBe(false);
    aiKey();
    await settle();
    expect(useAiPanel.getState().open).toBe(false);
    searchKey();
    expect(useUi.getState().paletteOpen).toBe(true);
  });

  it("go on beside a dialog of a hidden tab, and rest once it shows", async () => {
    await render(false);
    searchKey();
    expect(useUi.getState().paletteOpen).toBe(true);
    act(() => useUi.getState().setPaletteOpen(false));
    await render(true);
    searchKey();
    expect(useUi.getState().paletteOpen).toBe(false);
  });
});

describe("Ctrl+Shift+W", () => {
  const pane = (paneId: string) =>
    ({ kind: "pane", paneId, title: "web", subtitle: "", protocol: "ssh", hostId: "h", quickConfig: null, tmuxAttachment: null }) as const;
  it("closes an SSH tab shown in files view, whose panes are hidden", async () => {
    const tab: Tab = {
      id: "t1", title: "web", kind: "ssh", hostId: "h", quickConfig: null, colorTag: "#38bdf8", viewMode: "files",
      splitTree: { kind: "split", splitId: "s", direction: "horizontal", ratio: 0.5, first: pane("p1"), second: pane("p2") },
      activePaneId: "p1", terminalOpened: false,
    };
    useWorkspace.setState({ tabs: [tab], activeTabId: "t1", panes: {} });
    await render();
    key({ key: "W", ctrlKey: true, shiftKey: true });
    await settle();
    expect(useWorkspace.getState().tabs).toEqual([]);
  });
});
