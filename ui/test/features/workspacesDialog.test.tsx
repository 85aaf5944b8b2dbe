// @vitest-environment happy-dom
// The workspace dialog: what reaches the library and the files, and that a
// refused file, a cancelled dialog or a storage that refuses writes leaves the
// library as it was.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { HostEntry } from "../../src/api/records";
import Workspaces from "../../src/features/Workspaces";
import { KEYS } from "../../src/lib/storage";
import { exportText, profileOf } from "../../src/lib/workspaceLibrary";
import { layoutOf, type WorkspaceDocument } from "../../src/lib/workspaceDocument";
import { useHosts } from "../../src/stores/hosts";
import { useWorkspace } from "../../src/stores/workspace";
import { FakeBridge } from "../support/fakeBridge";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const host = (label: string, over: Partial<HostEntry> = {}): HostEntry => ({
  id: `id-${label}`, label, group: "", folderId: null, protocol: "ssh", host: `${label}.example`, port: 22, username: "ops",
  authType: "agent", hasPassword: false, privateKeyPath: null, hasPassphrase: false, ftpsImplicit: false,
  defaultRemoteDir: null, proxyJump: null, colorTag: "#38bdf8", lastConnectedAt: null, ...over,
});
const web = host("web");
const db = host("db");
const doc = (name: string): WorkspaceDocument => ({
  format: "brackwen.workspace", version: 1, name, viewMode: "split", fileHost: profileOf(web), activePane: 0,
  layout: layoutOf([profileOf(web), profileOf(db)]),
});

let bridge: FakeBridge;
let root: Root;
let el: HTMLDivElement;

const q = (sel: string) => el.querySelector(sel) as HTMLElement | null;
const message = () => q('[data-testid="workspace-message"]')?.textContent ?? "";
const names = () => [...el.querySelectorAll("[data-workspace]")].map((e) => e.getAttribute("data-workspace"));
const stored = () => JSON.parse(localStorage.getItem(KEYS.workspaceLibrary) ?? "null");
const settle = () => act(async () => {
  for (let i = 0; i < 10; i++) await new Promise((r) => setTimeout(r, 0));
});
const click = async (sel: string) => {
  await act(async () => q(sel)!.click());
  await settle();
};
const mount = async () => {
  el = document.createElement("div");
  document.body.appendChild(el);
  root = createRoot(el);
  await act(async () => root.render(<Workspaces />));
};

beforeEach(() => {
  localStorage.clear();
  bridge = new FakeBridge().install();
  useHosts.setState({ hosts: [web, db] });
  useWorkspace.setState({ tabs: [], activeTabId: null, panes: {} });
});

afterEach(async () => {
  await act(async () => root.unmount());
  el.remove();
});

describe("workspace dialog", () => {
  it.each([
    ["no JSON", "[{", "The saved workspace library could not be loaded.", []],
    ["an object", "{}", "The saved workspace library could not be loaded.", []],
    ["a bad entry beside a good one", JSON.stringify([{ id: "a", workspace: doc("Good") }, { id: "b", workspace: { ...doc("Bad"), version: 2 } }]), "", ["Good"]],
  ])("reads a stored library with %s", async (_, text, shown, listed) => {
    localStorage.setItem(KEYS.workspaceLibrary, text);
    await mount();
    expect(message()).toBe(shown);
    expect(names()).toEqual(listed);
  });

  it.each<[string, unknown, string, string[]]>([
    ["a cancelled dialog", null, "", []],
    ["a file of version 2", exportText({ ...doc("V2"), version: 2 as 1 }), "Unsupported Brackwen workspace format or version", []],
    ["a file the back end refused", { refused: "Workspace file must be UTF-8" }, "Workspace file must be UTF-8", []],
    ["a good file", exportText(doc("From file")), "", ["From file"]],
  ])("imports %s", async (_, answer, shown, listed) => {
    bridge.on("pick_workspace_file", () => {
      // The back end rejects with its text.
      if (answer && typeof answer === "object") return Promise.reject((answer as { refused: string }).refused);
      return answer;
    });
    await mount();
    await click('[data-testid="workspace-import"]');
    expect(message()).toBe(shown);
    expect(names()).toEqual(listed);
    expect((stored() ?? []).map((e: { workspace: WorkspaceDocument }) => e.workspace.name)).toEqual(listed);
  });

  it("exports the document as the file holds it, under the workspace's name", async () => {
    localStorage.setItem(KEYS.workspaceLibrary, JSON.stringify([{ id: "a", workspace: doc("Prod web") }]));
    let saved: Record<string, unknown> | null = null;
    bridge.on("save_workspace_file", (args) => {
      saved = args;
      return true;
    });
    await mount();
    await click('[data-testid="workspace-export"]');
    expect(saved).toEqual({ name: "Prod web", document: exportText(doc("Prod web")) });
    expect(message()).toBe("Workspace exported.");
  });

  it("keeps the library when storage refuses the write", async () => {
    localStorage.setItem(KEYS.workspaceLibrary, JSON.stringify([{ id: "a", workspace: doc("Kept") }]));
    await mount();
    const refuse = vi.spyOn(globalThis.localStorage, "setItem").mockImplementation(() => {
      throw new Error("quota");
    });
    try {
      await click('[data-testid="workspace-remove"]');
      const confirm = [...el.querySelectorAll("button")].find((b) => b.textContent === "Remove" && b !== q('[data-testid="workspace-remove"]'))!;
      await act(async () => confirm.click());
      await settle();
    } finally {
      refuse.mockRestore();
    }
    expect(message()).toBe("Could not save workspaces on this device.");
    expect(names()).toEqual(["Kept"]);
  });

  it("refuses to save a tab that is not made of saved SSH hosts, naming why", async () => {
    useWorkspace.getState().openLocal();
    await mount();
    await click('[data-testid="workspace-save-tab"]');
    expect(message()).toBe("Only tabs made up of saved SSH hosts can be saved as workspaces.Open a saved SSH host first");
    expect(stored()).toBeNull();
  });

  it("offers to replace the entry a tab was opened from", async () => {
    localStorage.setItem(KEYS.workspaceLibrary, JSON.stringify([{ id: "a", workspace: doc("Prod") }, { id: "b", workspace: doc("Other") }]));
    useWorkspace.getState().openWorkspace(doc("Prod"), "a", [web, db], web);
    useWorkspace.getState().setViewMode(useWorkspace.getState().activeTabId!, "terminal");
    await mount();
    await click('[data-testid="workspace-save-tab"]');
    expect(el.textContent).toContain('This tab was opened from "Prod".');
    const replace = [...el.querySelectorAll("button")].find((b) => b.textContent === "Replace it")!;
    await act(async () => replace.click());
    expect(stored().map((e: { id: string; workspace: WorkspaceDocument }) => [e.id, e.workspace.viewMode])).toEqual([["a", "terminal"], ["b", "split"]]);
  });
});
