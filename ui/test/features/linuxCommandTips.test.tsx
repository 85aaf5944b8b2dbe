// @vitest-environment happy-dom
// The Linux commands dialog: a pack read through the page's own file input is
// previewed, saved, prepared with its parameters and only ever inserted; the
// tips open with the search the palette handed over.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import LinuxCommandTips from "../../src/features/LinuxCommandTips";
import { KEYS } from "../../src/lib/storage";
import type { PaneLeaf } from "../../src/lib/paneTree";
import { linuxCommandsQuery } from "../../src/lib/palette";
import { usePrefs } from "../../src/stores/prefs";
import { useUi } from "../../src/stores/ui";
import { terminalRegistry, useWorkspace, type TerminalHandle } from "../../src/stores/workspace";
import { FakeBridge } from "../support/fakeBridge";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const PACK = {
  version: 1,
  name: "Ops",
  commands: [
    { name: "Tail log", description: "Last lines", command: "tail", args: ["-n", "{{lines}}", "--", "{{file}}"],
      parameters: [{ name: "lines", label: "Lines", defaultValue: "80" }, { name: "file", label: "File", defaultValue: "./app.log" }] },
    { name: "Disk", description: "Free space", command: "df", args: ["-h"], parameters: [] },
  ],
};

const leaf = (protocol: "ssh" | "local"): PaneLeaf => ({
  kind: "pane", paneId: "p", title: "web", subtitle: "", protocol, hostId: null, quickConfig: null, tmuxAttachment: null,
});

let inserts: Parameters<TerminalHandle["insertCommand"]>[0][];
let root: Root;
let el: HTMLDivElement;

const settle = () => act(async () => {
  for (let i = 0; i < 10; i++) await new Promise((r) => setTimeout(r, 0));
});
const dialog = () => document.querySelector('[role="dialog"]') as HTMLElement;
const buttonIn = (r: ParentNode, text: string) =>
  [...r.querySelectorAll("button")].find((b) => b.textContent?.trim() === text) as HTMLButtonElement;
const click = (b: Element | null | undefined) => act(() => (b as HTMLElement).click());
function type(input: HTMLInputElement, value: string) {
  const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
  act(() => {
    setter.call(input, value);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

async function choose(bytes: Uint8Array) {
  const input = dialog().querySelector("[data-pack-file]") as HTMLInputElement;
  const file = new File([new Uint8Array(bytes)], "pack.json", { type: "application/json" });
  Object.defineProperty(input, "files", { value: [file], configurable: true });
  act(() => input.dispatchEvent(new Event("change", { bubbles: true })));
  await settle();
}
const json = (v: unknown) => new TextEncoder().encode(JSON.stringify(v));

async function open(query = "", protocol: "ssh" | "local" = "ssh") {
  useUi.setState({ panel: "linuxCommands", linuxCommandsQuery: query });
  useWorkspace.setState({
    tabs: [{ id: "t", title: "web", kind: "ssh", hostId: null, quickConfig: null, colorTag: "#38bdf8", viewMode: "terminal", splitTree: leaf(protocol), activePaneId: "p", terminalOpened: true }],
    activeTabId: "t",
    panes: { p: { sessionId: "s", state: "connected" } },
    broadcastEnabled: false,
  });
  root = createRoot(el);
  await act(async () => root.render(<LinuxCommandTips />));
}

beforeEach(() => {
  new FakeBridge().install();
  inserts = [];
  localStorage.clear();
  usePrefs.getState().setLocale("en");
  terminalRegistry.set("p", {
    logicalLines: () => [], scrollToRow: () => {}, recentOutput: () => "",
    insertCommand: (p) => {
      inserts.push(p);
      return true;
    },
  });
  el = document.createElement("div");
  document.body.appendChild(el);
});

afterEach(async () => {
  await act(async () => root.unmount());
  el.remove();
  terminalRegistry.delete("p");
});

// Rendering the dialog takes seconds of a loaded machine; no speed is measured here.
const SLOW_DOM = { timeout: 60_000 };

describe("command packs", SLOW_DOM, () => {
  it("previews a chosen file, saves it, and inserts a prepared command without running it", async () => {
    await open();
    click(buttonIn(dialog(), "Command packs"));
    await choose(json(PACK));
    expect(dialog().querySelector("[data-pack-preview]")!.textContent).toContain("2 command(s)");
    expect(localStorage.getItem(KEYS.commandPacks)).toBeNull(); // nothing is kept before saving
    click(buttonIn(dialog(), "Save pack"));
    expect(JSON.parse(localStorage.getItem(KEYS.commandPacks)!)).toEqual([PACK]);

    click(buttonIn(dialog().querySelector('[data-pack-command="Tail log"]')!, "Prepare"));
    expect(dialog().querySelector("[data-pack-line]")!.textContent).toBe("tail -n 80 -- ./app.log");
    type(dialog().querySelector('input[aria-label="File"]') as HTMLInputElement, "/var/log/my app.log");
    expect(dialog().querySelector("[data-pack-line]")!.textContent).toBe("tail -n 80 -- '/var/log/my app.log'");
    expect(dialog().textContent).toContain("After inserting the command, press Enter there to run it.");
    click(buttonIn(dialog(), "Insert into active pane"));
    expect(inserts).toEqual([{ text: "tail -n 80 -- '/var/log/my app.log'", run: false, sessionId: "s", pauseSync: false }]);
    expect(useUi.getState().panel).toBeNull();
  });

  it("replaces a saved pack of the same name and refuses a 13th", async () => {
    localStorage.setItem(KEYS.commandPacks, JSON.stringify(Array.from({ length: 12 }, (_, i) => ({ ...PACK, name: `p${i}` }))));
    await open();
    click(buttonIn(dialog(), "Command packs"));
    await choose(json({ ...PACK, name: "P3", commands: [PACK.commands[1]] }));
    click(buttonIn(dialog(), "Replace saved pack"));
    const saved = JSON.parse(localStorage.getItem(KEYS.commandPacks)!);
    expect(saved).toHaveLength(12);
    expect(saved[3]).toEqual({ ...PACK, name: "P3", commands: [PACK.commands[1]] });
    await choose(json({ ...PACK, name: "another" }));
    click(buttonIn(dialog(), "Save pack"));
    expect(dialog().querySelector('[role="alert"]')!.textContent).toBe("Remove a saved pack to stay within the 12-pack limit.");
    expect(JSON.parse(localStorage.getItem(KEYS.commandPacks)!)).toEqual(saved);
  });

  it.each([
    ["a file over 64 KiB", new Uint8Array(64 * 1024 + 1).fill(0x20), "Choose a UTF-8 command pack JSON file up to 64 KiB. Version 1 supports up to 30 commands."],
    ["bytes that are not UTF-8", Uint8Array.from([0x7b, 0xff, 0x7d]), "Choose a UTF-8 command pack JSON file up to 64 KiB. Version 1 supports up to 30 commands."],
    ["an undeclared parameter", json({ ...PACK, commands: [PACK.commands[1], { ...PACK.commands[0], args: ["{{count}}"] }] }), "Check command 2. Use a unique name, a description, an executable and declared parameters."],
  ])("refuses %s and keeps nothing", async (_, bytes, text) => {
    await open();
    click(buttonIn(dialog(), "Command packs"));
    await choose(bytes);
    expect(dialog().querySelector('[role="alert"]')!.textContent).toBe(text);
    expect(dialog().querySelector("[data-pack-preview]")).toBeNull();
    expect(localStorage.getItem(KEYS.commandPacks)).toBeNull();
  });

  it("inserts only into an SSH pane", async () => {
    localStorage.setItem(KEYS.commandPacks, JSON.stringify([PACK]));
    await open("", "local");
    click(buttonIn(dialog(), "Command packs"));
    click(buttonIn(dialog().querySelector('[data-pack-command="Disk"]')!, "Prepare"));
    click(buttonIn(dialog(), "Insert into active pane"));
    expect(inserts).toEqual([]);
    expect(dialog().textContent).toContain("Open and connect an SSH terminal to insert a command.");
  });
});

describe("tips", SLOW_DOM, () => {
  it.each([
    ["docker", "docker", 6],
    ["kubectl logs", "kubectl logs", 2],
    ["linux commands", "", 37],
  ])("the palette's search %j opens the tips filtered by %j", async (palette, handed, shown) => {
    expect(linuxCommandsQuery(palette)).toBe(handed);
    await open(linuxCommandsQuery(palette));
    expect((dialog().querySelector('input[aria-label="Search commands"]') as HTMLInputElement).value).toBe(handed);
    expect(dialog().querySelectorAll("[data-tip]")).toHaveLength(shown);
  });

  it("filters by category and shows the texts of the chosen language", async () => {
    usePrefs.getState().setLocale("zh");
    await open();
    click(buttonIn(dialog(), "K3s"));
    expect(dialog().querySelectorAll("[data-tip]")).toHaveLength(6);
    expect(dialog().textContent).toContain("K3s 版本");
  });
});
