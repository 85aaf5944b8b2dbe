// @vitest-environment happy-dom
// A workspace from the sidebar's selection: Ctrl+click (or the host menu)
// picks hosts in order, "New workspace" hands them to the workspace dialog's
// form, and that form builds and refuses exactly as when hosts are ticked there.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { HostEntry } from "../../../src/api/records";
import { Sidebar } from "../../../src/components/sidebar/Sidebar";
import Workspaces from "../../../src/features/Workspaces";
import { KEYS } from "../../../src/lib/storage";
import { hostLeaves, type WorkspaceDocument, type WorkspaceProfile } from "../../../src/lib/workspaceDocument";
import { useHosts } from "../../../src/stores/hosts";
import { useUi } from "../../../src/stores/ui";
import { useWorkspace } from "../../../src/stores/workspace";
import { FakeBridge } from "../../support/fakeBridge";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const host = (label: string, over: Partial<HostEntry> = {}): HostEntry => ({
  id: `id-${label}`, label, group: "", folderId: null, protocol: "ssh", host: `${label}.example`, port: 22, username: "ops",
  authType: "agent", hasPassword: false, privateKeyPath: null, hasPassphrase: false, ftpsImplicit: false,
  defaultRemoteDir: null, proxyJump: null, colorTag: "#38bdf8", lastConnectedAt: null, ...over,
});
const [alpha, beta, gamma] = [host("alpha"), host("beta", { defaultRemoteDir: "/srv/beta" }), host("gamma")];
const store = host("store", { protocol: "ftp", port: 21 });

let root: Root;
let el: HTMLDivElement;

const q = (sel: string) => el.querySelector(sel) as HTMLElement | null;
const row = (label: string) => q(`aside [data-host="${label}"]`)!;
const picked = () =>
  [...el.querySelectorAll("aside [data-host][data-selected]")]
    .map((r) => [r.getAttribute("data-host"), Number(r.getAttribute("data-selected"))] as const)
    .sort((a, b) => a[1] - b[1])
    .map(([label]) => label);
const settle = () => act(async () => {
  for (let i = 0; i < 10; i++) await new Promise((r) => setTimeout(r, 0));
});
const clickRow = (label: string, ctrlKey: boolean) =>
  act(() => row(label).dispatchEvent(new MouseEvent("click", { bubbles: true, ctrlKey })));
const menuItem = (text: string) =>
  [...document.querySelectorAll('[role="menuitem"]')].find((b) => b.textContent === text) as HTMLElement | undefined;
const stored = (): { workspace: WorkspaceDocument }[] | null => JSON.parse(localStorage.getItem(KEYS.workspaceLibrary) ?? "null");
const leafLabels = (doc: WorkspaceDocument) => hostLeaves(doc.layout).map((l) => (l as { profile: WorkspaceProfile }).profile.label);

async function mount(node: React.ReactNode) {
  el = document.createElement("div");
  document.body.appendChild(el);
  root = createRoot(el);
  await act(async () => root.render(node));
}

beforeEach(() => {
  localStorage.clear();
  new FakeBridge().install();
  useHosts.setState({ hosts: [alpha, beta, gamma, store], folders: [], search: "" });
  useUi.setState({ panel: null, workspaceDraft: null });
  useWorkspace.setState({ tabs: [], activeTabId: null, panes: {} });
});

afterEach(async () => {
  await act(async () => root.unmount());
  el.remove();
});

describe("sidebar selection", () => {
  it("picks hosts in the order of Ctrl+clicks and the host menu, and hands them over once", async () => {
    await mount(<Sidebar width={260} />);
    await clickRow("gamma", false);
    expect(picked()).toEqual([]);
    expect(q('[data-testid="sidebar-selection"]')).toBeNull();

    await clickRow("gamma", true);
    await clickRow("alpha", true);
    act(() => row("beta").dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, clientX: 5, clientY: 5 })));
    await act(async () => menuItem("Select for a workspace")!.click());
    expect(picked()).toEqual(["gamma", "alpha", "beta"]);

    // A second Ctrl+click, or the menu on a picked host, takes it out; the rest keep their order.
    await clickRow("alpha", true);
    act(() => row("beta").dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, clientX: 5, clientY: 5 })));
    await act(async () => menuItem("Remove from selection")!.click());
    await clickRow("alpha", true);
    expect(picked()).toEqual(["gamma", "alpha"]);
    expect(q('[data-testid="selection-workspace"]')!.textContent).toBe("New workspace (2)");

    await act(async () => q('[data-testid="selection-workspace"]')!.click());
    expect(useUi.getState().panel).toBe("workspaces");
    expect(useUi.getState().workspaceDraft).toEqual({ hostIds: ["id-gamma", "id-alpha"] });
    expect(picked()).toEqual([]);
  });

  it("drops a deleted host and clears on request", async () => {
    await mount(<Sidebar width={260} />);
    for (const label of ["beta", "store", "alpha"]) await clickRow(label, true);
    expect(picked()).toEqual(["beta", "store", "alpha"]);
    await act(async () => useHosts.setState({ hosts: [alpha, gamma, store] }));
    expect(picked()).toEqual(["store", "alpha"]);
    expect(q('[data-testid="selection-workspace"]')!.textContent).toBe("New workspace (2)");
    await act(async () => (q('[data-testid="sidebar-selection"] button[aria-label="Clear selection"]') as HTMLElement).click());
    expect(picked()).toEqual([]);
    expect(q('[data-testid="sidebar-selection"]')).toBeNull();
  });
});

describe("new workspace from a selection", () => {
  const form = () => q('[data-testid="workspace-new-form"]');
  const ticked = () =>
    [...form()!.querySelectorAll<HTMLInputElement>("input[type=checkbox]")]
      .filter((c) => c.checked)
      .map((c) => [c.dataset.host, c.closest("label")!.children[1].textContent]);
  const create = async () => {
    await act(async () => q('[data-testid="workspace-create"]')!.click());
    await settle();
  };
  const message = () => q('[data-testid="workspace-message"]')?.textContent ?? "";

  it("opens the form with the hosts picked, in their order, and saves that layout", async () => {
    useUi.getState().newWorkspaceFrom(["id-beta", "id-alpha", "id-gamma"]);
    await mount(<Workspaces />);
    expect(ticked()).toEqual([["alpha", "2"], ["beta", "1"], ["gamma", "3"]]);
    expect(form()!.querySelector('[data-host="store"]')).toBeNull();
    await create();
    expect(form()).toBeNull();
    const [entry] = stored()!;
    expect(leafLabels(entry.workspace)).toEqual(["beta", "alpha", "gamma"]);
    expect(entry.workspace.fileHost.label).toBe("beta");
    expect(entry.workspace.remoteDir).toBe("/srv/beta");
    expect(entry.workspace.name).toBe("beta");
  });

  it("restarts the form when a new selection arrives while the dialog is open", async () => {
    useUi.getState().newWorkspaceFrom(["id-alpha"]);
    await mount(<Workspaces />);
    await act(async () => useUi.getState().newWorkspaceFrom(["id-gamma", "id-beta"]));
    expect(ticked()).toEqual([["beta", "2"], ["gamma", "1"]]);
    // The dialog's own "New workspace" starts from nothing.
    await act(async () => q('[data-testid="workspace-new"]')!.click());
    expect(ticked()).toEqual([]);
  });

  const thirteen = Array.from({ length: 13 }, (_, i) => host(`h${i}`));
  it.each<[string, HostEntry[], string[], string]>([
    ["thirteen hosts", thirteen, thirteen.map((h) => h.id), "Select 1 to 12 saved SSH hosts"],
    ["an FTP host", [alpha, store], ["id-alpha", "id-store"], "Select 1 to 12 saved SSH hosts"],
    ["a route through an alias two hosts carry", [host("web", { proxyJump: "j" }), host("j"), host("j", { id: "id-j2", host: "other" })],
      ["id-web"], "Ambiguous local SSH jump alias: j"],
  ])("refuses %s as the dialog's own form does, saving nothing", async (_, hosts, ids, refusal) => {
    useHosts.setState({ hosts });
    useUi.getState().newWorkspaceFrom(ids);
    await mount(<Workspaces />);
    expect(ticked().length).toBe(ids.length);
    await create();
    // Beside the host list it is about, not at the top of the dialog.
    const list = form()!.querySelector('[data-testid="workspace-hosts"]')!;
    expect(list.getAttribute("aria-invalid")).toBe("true");
    const shown = document.getElementById(list.getAttribute("aria-describedby")!)!;
    expect(shown.textContent).toBe(refusal);
    expect(list.nextElementSibling).toBe(shown);
    expect(message()).toBe("");
    expect(form()).not.toBeNull();
    expect(stored()).toBeNull();
  });
});

describe("deleting a host", () => {
  it("names the hosts that use it as their jump host before it goes", async () => {
    const bastion = host("bastion");
    useHosts.setState({ hosts: [bastion, host("api", { proxyJump: "bastion" }), host("db", { proxyJump: "ops@Bastion:22" }), alpha] });
    await mount(<Sidebar width={260} />);
    act(() => row("bastion").dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, clientX: 5, clientY: 5 })));
    act(() => menuItem("Delete")!.click());
    expect(menuItem("Sure? It is the jump host of api, db")).toBeDefined();

    act(() => row("alpha").dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, clientX: 5, clientY: 5 })));
    act(() => menuItem("Delete")!.click());
    expect(menuItem("Sure?")).toBeDefined();
  });

  it.each([
    ["a second click within 2.8 s deletes", 2_799, true],
    ["a click after 2.8 s does nothing", 2_800, false],
  ])("%s", async (_, later, deleted) => {
    vi.useFakeTimers({ toFake: ["Date"] });
    try {
      const bridge = new FakeBridge().install().on("delete_host", () => null);
      await mount(<Sidebar width={260} />);
      act(() => row("alpha").dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, clientX: 5, clientY: 5 })));
      act(() => menuItem("Delete")!.click());
      vi.setSystemTime(Date.now() + later);
      await act(async () => menuItem("Sure?")!.click());
      await settle();
      expect(bridge.callsOf("delete_host")).toEqual(deleted ? [{ id: "id-alpha" }] : []);
      expect(row("alpha") === null).toBe(deleted);
    } finally {
      vi.useRealTimers();
    }
  });

  it("says why an empty folder name is not taken, and keeps the dialog", async () => {
    const bridge = new FakeBridge().install();
    await mount(<Sidebar width={260} />);
    act(() => el.querySelector("aside > div")!.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, clientX: 5, clientY: 5 })));
    act(() => menuItem("New folder")!.click());
    const input = el.querySelector('[role="dialog"] input') as HTMLInputElement;
    await act(async () => input.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true })));
    expect(el.querySelector('[role="dialog"] [role="alert"]')!.textContent).toBe("Type a name, or choose Cancel.");
    expect(input.getAttribute("aria-invalid")).toBe("true");
    expect(bridge.callsOf("create_folder")).toEqual([]);
  });
});
