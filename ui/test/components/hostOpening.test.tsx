// @vitest-environment happy-dom
// Every way of opening a host: SSH hosts open in the default view where no view
// is chosen, FTP and FTPS hosts open their files from every one of them.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { FolderEntry, HostEntry } from "../../src/api/records";
import { HostEditor } from "../../src/components/hostEditor/HostEditor";
import { SearchPalette } from "../../src/components/SearchPalette";
import { Sidebar } from "../../src/components/sidebar/Sidebar";
import { useHosts } from "../../src/stores/hosts";
import { usePrefs } from "../../src/stores/prefs";
import { useUi } from "../../src/stores/ui";
import { useWorkspace } from "../../src/stores/workspace";
import { FakeBridge } from "../support/fakeBridge";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const host = (label: string, over: Partial<HostEntry> = {}): HostEntry => ({
  id: `id-${label}`, label, group: "", folderId: "f1", protocol: "ssh", host: `${label}.example`, port: 22, username: "ops",
  authType: "agent", hasPassword: false, privateKeyPath: null, hasPassphrase: false, ftpsImplicit: false,
  defaultRemoteDir: null, proxyJump: null, colorTag: "#38bdf8", lastConnectedAt: null, ...over,
});
const web = host("web");
const store = host("store", { protocol: "ftp", port: 21, authType: "password" });
const vault = host("vault", { protocol: "ftps", port: 990, ftpsImplicit: true, authType: "password", folderId: null });
const folder: FolderEntry = { id: "f1", name: "Prod", parentId: null };

let root: Root;
let el: HTMLDivElement;
let bridge: FakeBridge;
const settle = () => act(async () => {
  for (let i = 0; i < 10; i++) await new Promise((r) => setTimeout(r, 0));
});
const tabs = () => useWorkspace.getState().tabs.map((t) => [t.title, t.kind, t.viewMode]);
const button = (text: string) => [...document.querySelectorAll("button")].find((b) => b.textContent === text) as HTMLButtonElement;
const menuItem = (text: string) => [...document.querySelectorAll('[role="menuitem"]')].find((b) => b.textContent === text) as HTMLElement;
const row = (label: string) => el.querySelector(`aside [data-host="${label}"]`)!;
function type(input: HTMLInputElement, text: string) {
  act(() => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(input, text);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

beforeEach(async () => {
  localStorage.clear();
  bridge = new FakeBridge().install();
  useHosts.setState({ hosts: [web, store, vault], folders: [folder], search: "" });
  useUi.setState({ editor: null, paletteOpen: false, dialogs: [] });
  useWorkspace.setState({ tabs: [], activeTabId: null, panes: {} });
  usePrefs.getState().setPrefs({ defaultView: "files" });
  el = document.createElement("div");
  document.body.appendChild(el);
  root = createRoot(el);
});

afterEach(async () => {
  await act(async () => root.unmount());
  el.remove();
  // Opening the same host and view twice within 350 ms counts once.
  await new Promise((r) => setTimeout(r, 360));
});

describe("opening hosts", () => {
  const cases: { name: string; run: () => Promise<void>; want: unknown[][] }[] = [
    {
      name: "quick connect over SSH",
      run: async () => {
        await act(async () => root.render(<HostEditor request={{ mode: "quick", host: null, profile: null, folderId: null }} />));
        const [hostField, , userField] = [...document.querySelectorAll<HTMLInputElement>('[role="dialog"] input.field')];
        type(hostField, "10.0.0.5");
        type(userField, "ops");
        act(() => button("Connect").click());
      },
      want: [["10.0.0.5", "ssh", "files"]],
    },
    {
      name: "Save & Connect of an SSH host",
      run: async () => {
        bridge.on("save_host", () => web);
        await act(async () => root.render(<HostEditor request={{ mode: "edit", host: web, profile: null, folderId: null }} />));
        act(() => button("Save & Connect").click());
        await settle();
      },
      want: [["web", "ssh", "files"]],
    },
    {
      name: "Save & Connect of an FTP host",
      run: async () => {
        bridge.on("save_host", () => store);
        await act(async () => root.render(<HostEditor request={{ mode: "edit", host: store, profile: null, folderId: null }} />));
        act(() => button("Save & Connect").click());
        await settle();
      },
      want: [["store", "ftp", "files"]],
    },
    {
      name: "the palette's Enter and click on FTP and FTPS hosts",
      run: async () => {
        useHosts.setState({ search: "store" });
        await act(async () => root.render(<SearchPalette onClose={() => {}} />));
        act(() => el.querySelector("input")!.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true })));
        await act(async () => useHosts.setState({ search: "vault" }));
        act(() => ([...el.querySelectorAll("span")].find((s) => s.textContent === "vault") as HTMLElement).click());
      },
      want: [["store", "ftp", "files"], ["vault", "ftp", "files"]],
    },
    {
      name: "the palette's Enter on an SSH host",
      run: async () => {
        useHosts.setState({ search: "web" });
        await act(async () => root.render(<SearchPalette onClose={() => {}} />));
        act(() => el.querySelector("input")!.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true })));
      },
      want: [["web", "ssh", "files"]],
    },
    {
      name: "the sidebar's double-click on an FTP host",
      run: async () => {
        await act(async () => root.render(<Sidebar width={260} />));
        act(() => row("vault").dispatchEvent(new MouseEvent("dblclick", { bubbles: true })));
      },
      want: [["vault", "ftp", "files"]],
    },
    {
      name: "the sidebar's Add to split with no tab open",
      run: async () => {
        await act(async () => root.render(<Sidebar width={260} />));
        act(() => row("web").dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, clientX: 10, clientY: 10 })));
        act(() => menuItem("Add to split").click());
      },
      want: [["web", "ssh", "files"]],
    },
    {
      name: "a folder cluster of one SSH host",
      run: async () => {
        usePrefs.getState().setPrefs({ defaultView: "split" });
        act(() => useWorkspace.getState().openFolderCluster("Prod", [web]));
      },
      want: [["web", "ssh", "split"]],
    },
    {
      name: "a folder's Open all",
      run: async () => {
        usePrefs.getState().setPrefs({ defaultView: "split" });
        await act(async () => root.render(<Sidebar width={260} />));
        const f = [...el.querySelectorAll("aside [data-drop]")].find((d) => d.textContent?.includes("Prod"))!;
        act(() => f.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, clientX: 10, clientY: 10 })));
        act(() => menuItem("Open all (2)").click());
      },
      want: [["web", "ssh", "split"], ["store", "ftp", "files"]],
    },
  ];

  it.each(cases)("$name", async ({ run, want }) => {
    await run();
    expect(tabs()).toEqual(want);
  });
});
