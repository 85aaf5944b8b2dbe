// @vitest-environment happy-dom
// The sidebar's host menu and the title bar's More menu: where the focus goes
// when they close, what "Move to" offers and how a failure to pin is said.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { FolderEntry, HostEntry } from "../../src/api/records";
import { Sidebar } from "../../src/components/sidebar/Sidebar";
import { TitleBar } from "../../src/components/TitleBar";
import { useHosts } from "../../src/stores/hosts";
import { usePrefs } from "../../src/stores/prefs";
import { useWorkspace } from "../../src/stores/workspace";
import { FakeBridge } from "../support/fakeBridge";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const web: HostEntry = {
  id: "h1", label: "web", group: "", folderId: null, protocol: "ssh", host: "web.example", port: 22, username: "ops",
  authType: "agent", hasPassword: false, privateKeyPath: null, hasPassphrase: false, ftpsImplicit: false,
  defaultRemoteDir: null, proxyJump: null, colorTag: "#38bdf8", lastConnectedAt: null,
};
// More folders than a menu once offered, two of them named alike under different parents.
const folders: FolderEntry[] = [
  ...Array.from({ length: 14 }, (_, i) => ({ id: `f${i}`, name: `team ${i}`, parentId: null })),
  { id: "s1", name: "logs", parentId: "f0" },
  { id: "s2", name: "logs", parentId: "f1" },
];

let root: Root;
let el: HTMLDivElement;
const menuItems = () => [...document.querySelectorAll<HTMLElement>('[role="menuitem"]')];
const menuItem = (text: string) => menuItems().find((b) => b.textContent === text)!;
// As a pointer does: the pressed item takes the focus, then acts.
const press = (item: HTMLElement) => act(() => {
  item.focus();
  item.click();
});
// The host's own row under its folder, not its copy under "Pinned".
const row = () => [...el.querySelectorAll<HTMLElement>('aside [data-host="web"]')].at(-1)!;
const openHostMenu = () => act(() => row().dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, clientX: 20, clientY: 20 })));
const escape = () => act(() => document.activeElement!.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })));

beforeEach(async () => {
  localStorage.clear();
  new FakeBridge().install();
  usePrefs.getState().setLocale("en");
  usePrefs.setState({ pinned: [] });
  useHosts.setState({ hosts: [web], folders, search: "" });
  useWorkspace.setState({ tabs: [], activeTabId: null, panes: {} });
  el = document.createElement("div");
  document.body.appendChild(el);
  root = createRoot(el);
});

afterEach(async () => {
  await act(async () => root.unmount());
  el.remove();
  usePrefs.getState().setLocale("en");
});

describe("host menu", () => {
  it("offers every folder by its path", async () => {
    await act(async () => root.render(<Sidebar width={260} />));
    openHostMenu();
    const moves = menuItems().map((b) => b.textContent!).filter((text) => text.startsWith("Move to"));
    expect(moves).toHaveLength(16);
    expect(moves).toContain("Move to team 13");
    expect(moves).toContain("Move to team 0 / logs");
    expect(moves).toContain("Move to team 1 / logs");
  });

  it("gives the focus back to the host after Pin and after Escape, and takes it while open", async () => {
    await act(async () => root.render(<Sidebar width={260} />));
    openHostMenu();
    expect(document.activeElement?.getAttribute("role")).toBe("menuitem");
    press(menuItem("Pin"));
    expect(usePrefs.getState().pinned).toEqual(["h1"]);
    expect(document.activeElement).toBe(row());
    openHostMenu();
    escape();
    expect(menuItems()).toEqual([]);
    expect(document.activeElement).toBe(row());
  });

  it("says a failure to store the pins in the reader's language", async () => {
    usePrefs.getState().setLocale("zh");
    const refuse = vi.spyOn(localStorage, "setItem").mockImplementation(() => {
      throw new Error("quota");
    });
    try {
      await act(async () => root.render(<Sidebar width={260} />));
      openHostMenu();
      press(menuItem("固定"));
      expect(el.querySelector('aside [role="status"]')?.textContent).toBe("无法保存固定的主机。");
    } finally {
      refuse.mockRestore();
    }
  });
});

describe("More menu", () => {
  it("gives the focus back to its button after the language switch", async () => {
    await act(async () => root.render(<TitleBar />));
    const more = el.querySelector('[data-testid="title-more"]') as HTMLButtonElement;
    more.focus();
    act(() => more.click());
    press(document.querySelector('[data-testid="menu-language"]') as HTMLElement);
    expect(usePrefs.getState().locale).toBe("zh");
    expect(document.activeElement).toBe(more);
  });
});
