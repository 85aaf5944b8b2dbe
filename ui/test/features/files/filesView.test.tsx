// @vitest-environment happy-dom
// The files view over the bridge: opening the connection, both listings,
// stale answers, the operations with their confirmations, transfers and
// their questions, and the host-key card.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { FileEntry } from "../../../src/api/records";
import FilesView from "../../../src/features/files/FilesView";
// The editor loads lazily in the view; compiled here once, not inside a test's time limit.
import "../../../src/components/RemoteTextEditor";
import { deliverDrop, onDropAt } from "../../../src/lib/desktopDrop";
import { joinPath } from "../../../src/lib/files";
import { useFileConns } from "../../../src/stores/fileConnections";
import { usePrefs } from "../../../src/stores/prefs";
import { useTransfers } from "../../../src/stores/transfers";
import { useWorkspace, type Tab } from "../../../src/stores/workspace";
import { FakeBridge } from "../../support/fakeBridge";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const entry = (dir: string, name: string, isDir = false, permissions: string | null = "rw-r--r--"): FileEntry => ({
  name, path: joinPath(dir, name), isDir, size: isDir ? 0 : 2048, modified: "2026-01-02 03:04", permissions,
});

const TAB: Tab = {
  id: "tab1", title: "alpha", kind: "ssh", hostId: "h1", quickConfig: null, colorTag: "#38bdf8", viewMode: "files",
  splitTree: { kind: "pane", paneId: "p1", title: "alpha", subtitle: "", protocol: "ssh", hostId: "h1", quickConfig: null, tmuxAttachment: null },
  activePaneId: "p1", terminalOpened: true,
};

let bridge: FakeBridge;
let root: Root;
let el: HTMLDivElement;
let remoteTree: Record<string, FileEntry[]>;

const settle = () =>
  act(async () => {
    for (let i = 0; i < 10; i++) await new Promise((r) => setTimeout(r, 0));
  });
const q = (sel: string) => document.querySelector(sel) as HTMLElement | null;
const byId = (id: string) => q(`[data-testid="${id}"]`)!;
const row = (side: string, path: string) => q(`[data-testid="side-${side}"] [data-path="${path}"]`)!;
const names = (side: string) => [...document.querySelectorAll(`[data-testid="side-${side}"] [role="option"]`)].map((e) => e.getAttribute("data-path"));
// Events go in inside an async act, so the calls they start answer inside it too.
const fire = (node: Element, event: Event) =>
  act(async () => {
    node.dispatchEvent(event);
    await new Promise((r) => setTimeout(r, 0));
  });
const click = (node: Element, init: MouseEventInit = {}) => fire(node, new MouseEvent("click", { bubbles: true, ...init }));
const dblclick = (node: Element) => fire(node, new MouseEvent("dblclick", { bubbles: true }));
const buttonByText = (text: string) => [...document.querySelectorAll("button")].find((b) => b.textContent?.trim() === text)!;
function type(input: HTMLInputElement, value: string) {
  const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
  act(() => {
    setter.call(input, value);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

async function mount(tab: Tab = TAB) {
  // The terminal was live before the tab opened: its connecting does not start the files view.
  useWorkspace.setState({ panes: { p1: { sessionId: "sess-1", state: "connected" } } });
  useWorkspace.setState({ tabs: [tab], activeTabId: tab.id });
  el = document.createElement("div");
  document.body.appendChild(el);
  root = createRoot(el);
  await act(async () => root.render(<FilesView tab={tab} visible showLocal />));
  await settle();
}

beforeEach(() => {
  bridge = new FakeBridge().install();
  remoteTree = {
    "/srv": [entry("/srv", "docs", true), entry("/srv", "report.txt"), entry("/srv", "run.sh", false, "rwsr-xr-x")],
    "/srv/docs": [entry("/srv/docs", "a.md")],
  };
  bridge
    .on("connect_remote_files", () => ({ connId: "conn-1", initialDir: "/srv" }))
    .on("list_remote_dir", (a) => {
      const list = remoteTree[String(a.path)];
      if (!list) throw `No such file: ${a.path}`;
      return list;
    })
    .on("remote_mkdir", (a) => {
      const path = String(a.path);
      if (!remoteTree[path]) {
        remoteTree[path] = [];
        const parent = path.slice(0, path.lastIndexOf("/")) || "/";
        remoteTree[parent]?.push(entry(parent, path.slice(parent.length + 1), true));
      }
      return null;
    })
    .on("get_local_home_dir", () => "/home/u")
    .on("list_local_drives", () => ["/"])
    .on("list_local_dir", (a) => (a.path === "/home/u" ? [entry("/home/u", "report.txt"), entry("/home/u", "new.bin")] : []));
  useFileConns.setState({ conns: {} });
  useTransfers.setState({ tasks: [] });
  usePrefs.getState().setPrefs({ openTransferQueue: true });
});

afterEach(async () => {
  await act(async () => root.unmount());
  el.remove();
  useWorkspace.setState({ tabs: [], activeTabId: null, panes: {} });
});

describe("opening", () => {
  it("rides on the tab's live terminal session and lists both sides", async () => {
    await mount();
    expect(bridge.callsOf("connect_remote_files")).toEqual([
      { hostId: "h1", quickConfig: null, sshSessionId: "sess-1", authAttemptId: expect.stringMatching(/^[0-9a-f-]{36}$/) },
    ]);
    expect(names("remote")).toEqual(["/srv/docs", "/srv/report.txt", "/srv/run.sh"]);
    expect(names("local")).toEqual(["/home/u/report.txt", "/home/u/new.bin"]);
    expect((byId("remote-path") as HTMLInputElement).value).toBe("/srv");
    expect(useFileConns.getState().conns.tab1).toMatchObject({ status: "connected", connId: "conn-1", currentRemoteDir: "/srv" });
  });

  it("shows the host-key card, trusts the key and connects again", async () => {
    const challenge = { status: "unknown", hostPort: "127.0.0.1:2222", algorithm: "ssh-ed25519", fingerprint: "SHA256:abc", expectedFingerprint: null };
    let first = true;
    bridge.on("connect_remote_files", () => {
      if (first) {
        first = false;
        return Promise.reject(`HOST_KEY_CHALLENGE:${JSON.stringify(challenge)}`);
      }
      return { connId: "conn-2", initialDir: "/srv" };
    });
    await mount();
    expect(byId("host-key-card").textContent).toContain("SHA256:abc");
    await click(buttonByText("Trust & Connect"));
    await settle();
    expect(bridge.callsOf("trust_host_key")).toEqual([{ hostPort: "127.0.0.1:2222", algorithm: "ssh-ed25519", fingerprint: "SHA256:abc" }]);
    expect(names("remote")).toHaveLength(3);
  });

  it("shows any other failure with a retry", async () => {
    bridge.on("connect_remote_files", () => Promise.reject("Authentication failed"));
    await mount();
    expect(el.textContent).toContain("Authentication failed");
    bridge.on("connect_remote_files", () => ({ connId: "conn-3", initialDir: "/srv" }));
    await click(buttonByText("Retry Connection"));
    await settle();
    expect(names("remote")).toHaveLength(3);
  });

  it("connects again when a view left in error is shown, not while it stays in sight", async () => {
    bridge.on("connect_remote_files", () => Promise.reject("Connection refused"));
    await mount();
    await settle();
    expect(bridge.callsOf("connect_remote_files")).toHaveLength(1);
    await act(async () => root.render(<FilesView tab={TAB} visible={false} showLocal />));
    bridge.on("connect_remote_files", () => ({ connId: "conn-4", initialDir: "/srv" }));
    await act(async () => root.render(<FilesView tab={TAB} visible showLocal />));
    await settle();
    expect(bridge.callsOf("connect_remote_files")).toHaveLength(2);
    expect(names("remote")).toHaveLength(3);
  });

  it("drops a connection that answers after its tab closed", async () => {
    let answer!: (v: unknown) => void;
    bridge.on("connect_remote_files", () => new Promise((r) => (answer = r)));
    await mount();
    await act(async () => useWorkspace.setState({ tabs: [] }));
    answer({ connId: "late", initialDir: "/" });
    await settle();
    expect(bridge.callsOf("disconnect_remote_files")).toEqual([{ connId: "late" }]);
    expect(useFileConns.getState().conns.tab1).toBeUndefined();
  });
});

describe("browsing", () => {
  it("opens the local side beside the remote one in split view", async () => {
    el = document.createElement("div");
    document.body.appendChild(el);
    root = createRoot(el);
    useWorkspace.setState({ tabs: [TAB], activeTabId: TAB.id, panes: { p1: { sessionId: "sess-1", state: "connected" } } });
    await act(async () => root.render(<FilesView tab={TAB} visible showLocal={false} />));
    await settle();
    expect(q('[data-testid="side-local"]')).toBeNull();
    await click(byId("show-local"));
    await settle();
    expect(names("local")).toEqual(["/home/u/report.txt", "/home/u/new.bin"]);
    expect(names("remote")).toHaveLength(3);
  });

  it("keeps only the newest listing when answers cross", async () => {
    await mount();
    const held = new Map<string, (v: unknown) => void>();
    bridge.on("list_remote_dir", (a) => new Promise((r) => held.set(String(a.path), r)));
    await dblclick(row("remote", "/srv/docs"));
    await click(byId("remote-parent"));
    held.get("/")!([entry("/", "etc", true)]);
    await settle();
    held.get("/srv/docs")!(remoteTree["/srv/docs"]);
    await settle();
    expect(names("remote")).toEqual(["/etc"]);
    expect(useFileConns.getState().conns.tab1.currentRemoteDir).toBe("/");
  });

  it.each([
    { name: "its own start folder where the tab has one (a workspace's)", start: "/srv/docs", home: "/srv/docs" },
    { name: "the server's start folder otherwise", start: undefined, home: "/srv" },
  ])("lists first and goes home to $name", async ({ start, home }) => {
    remoteTree["/"] = [entry("/", "srv", true)];
    await mount(start ? { ...TAB, initialRemoteDir: start } : TAB);
    expect((byId("remote-path") as HTMLInputElement).value).toBe(start ?? "/srv");
    await click(byId("remote-parent"));
    await click(byId("remote-parent"));
    await settle();
    expect((byId("remote-path") as HTMLInputElement).value).toBe("/");
    await click(q('[data-testid="side-remote"] button[aria-label="Home folder"]')!);
    await settle();
    expect((byId("remote-path") as HTMLInputElement).value).toBe(home);
    expect(names("remote")).toEqual(remoteTree[home].map((e) => e.path));
  });

  it("keeps the entries of a folder that fails to list, with the error", async () => {
    await mount();
    const path = byId("remote-path") as HTMLInputElement;
    type(path, "/missing");
    await fire(path, new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
    await settle();
    expect(byId("remote-error").textContent).toBe("No such file: /missing");
    expect(names("remote")).toHaveLength(3);
    expect(q('[data-testid="remote-reconnect"]')).toBeNull();
  });

  it.each([
    "SFTP connection closed",
    "SFTP connection stuck: the server has not answered an earlier request",
    "The remote file connection was closed",
  ])("offers to reconnect once the server has dropped the connection or is stuck (%s), and lists the same folder again", async (error) => {
    await mount();
    bridge.on("list_remote_dir", () => Promise.reject(error));
    await dblclick(row("remote", "/srv/docs"));
    await settle();
    expect(byId("remote-error").textContent).toContain(error);
    bridge
      .on("connect_remote_files", () => ({ connId: "conn-2", initialDir: "/srv" }))
      .on("list_remote_dir", (a) => remoteTree[String(a.path)]);
    await click(byId("remote-reconnect"));
    await settle();
    expect(bridge.callsOf("disconnect_remote_files")).toEqual([{ connId: "conn-1" }]);
    expect(useFileConns.getState().conns.tab1).toMatchObject({ status: "connected", connId: "conn-2" });
    expect(names("remote")).toEqual(["/srv/docs", "/srv/report.txt", "/srv/run.sh"]);
  });
});

describe("operations", () => {
  it("edits a text file in the editor and lists its folder again after the save", async () => {
    bridge
      .on("read_remote_text", () => ({ text: "x=1\n", revision: "r1", lineEndings: "lf", hasBom: false, readOnly: false }))
      .on("save_remote_text", (a) => ({ text: String(a.text), revision: "r2", lineEndings: "lf", hasBom: false, readOnly: false }));
    await mount();
    await click(row("remote", "/srv/report.txt"));
    await click(byId("remote-edit"));
    await act(async () => {
      await import("../../../src/components/RemoteTextEditor");
    });
    await settle();
    expect(bridge.callsOf("read_remote_text")).toEqual([{ connId: "conn-1", path: "/srv/report.txt" }]);
    const area = byId("editor-text") as HTMLTextAreaElement;
    const setter = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!;
    act(() => {
      setter.call(area, "x=2\n");
      area.dispatchEvent(new Event("input", { bubbles: true }));
    });
    const lists = bridge.callsOf("list_remote_dir").length;
    await click(byId("editor-save"));
    await click(byId("editor-confirm"));
    await settle();
    expect(bridge.callsOf("save_remote_text")).toEqual([{ connId: "conn-1", path: "/srv/report.txt", revision: "r1", text: "x=2\n", encoding: null }]);
    expect(bridge.callsOf("list_remote_dir").slice(lists)).toEqual([{ connId: "conn-1", path: "/srv" }]);
  });

  it("makes a folder by its joined path, the name as typed, and lists again; an empty name is refused with a word why", async () => {
    await mount();
    await click(byId("remote-mkdir"));
    type(byId("name-input") as HTMLInputElement, "   ");
    await click(byId("name-ok"));
    await settle();
    expect(bridge.callsOf("remote_mkdir")).toEqual([]);
    expect(byId("name-input")!.getAttribute("aria-invalid")).toBe("true");
    expect(q('[role="dialog"] [role="alert"]')!.textContent).toBe("Type a name, or choose Cancel.");
    const lists = bridge.callsOf("list_remote_dir").length;

    type(byId("name-input") as HTMLInputElement, " new dir ");
    expect(q('[role="dialog"] [role="alert"]')).toBeNull();
    await click(byId("name-ok"));
    await settle();
    expect(bridge.callsOf("remote_mkdir")).toEqual([{ connId: "conn-1", path: "/srv/ new dir " }]);
    expect(bridge.callsOf("list_remote_dir").length).toBe(lists + 1);
  });

  it("deletes after the confirmation, in order, stopping at the first failure", async () => {
    bridge.on("remote_delete", (a) => {
      if (a.path === "/srv/report.txt") throw "Permission denied";
      return null;
    });
    await mount();
    await click(row("remote", "/srv/docs"));
    await click(row("remote", "/srv/report.txt"), { ctrlKey: true });
    await click(row("remote", "/srv/run.sh"), { ctrlKey: true });
    await click(byId("remote-delete"));
    const dialog = q('[role="dialog"]')!;
    expect(dialog.textContent).toContain("Confirm Permanent Deletion");
    expect(dialog.textContent).toContain("/srv/docs/srv/report.txt/srv/run.sh");
    expect(bridge.callsOf("remote_delete")).toEqual([]);
    await click(byId("confirm-delete"));
    await settle();
    expect(bridge.callsOf("remote_delete")).toEqual([
      { connId: "conn-1", path: "/srv/docs", isDir: true },
      { connId: "conn-1", path: "/srv/report.txt", isDir: false },
    ]);
    expect(byId("remote-error").textContent).toBe("Permission denied");
  });

  it("renames to the joined name, and not at all when unchanged", async () => {
    await mount();
    await click(row("local", "/home/u/new.bin"));
    await click(byId("local-rename"));
    const old = byId("name-input") as HTMLInputElement;
    // The old name is selected, so typing replaces it.
    expect([document.activeElement, old.selectionStart, old.selectionEnd]).toEqual([old, 0, "new.bin".length]);
    await click(byId("name-ok"));
    await settle();
    expect(bridge.callsOf("local_rename")).toEqual([]);
    await click(byId("local-rename"));
    type(byId("name-input") as HTMLInputElement, "old.bin");
    await click(byId("name-ok"));
    await settle();
    expect(bridge.callsOf("local_rename")).toEqual([{ oldPath: "/home/u/new.bin", newPath: "/home/u/old.bin" }]);
  });

  it("renames to the name as typed, blanks and all, and never onto a listed name", async () => {
    await mount();
    await click(row("local", "/home/u/new.bin"));
    await click(byId("local-rename"));
    type(byId("name-input") as HTMLInputElement, "report.txt");
    await click(byId("name-ok"));
    await settle();
    expect(bridge.callsOf("local_rename")).toEqual([]);
    expect(byId("local-error").textContent).toBe('"report.txt" already exists in this folder; choose another name.');
    await click(byId("local-rename"));
    type(byId("name-input") as HTMLInputElement, " new.bin ");
    await click(byId("name-ok"));
    await settle();
    expect(bridge.callsOf("local_rename")).toEqual([{ oldPath: "/home/u/new.bin", newPath: "/home/u/ new.bin " }]);
  });

  it("changes permissions from the entry's text", async () => {
    await mount();
    await click(row("remote", "/srv/run.sh"));
    await click(byId("remote-chmod"));
    expect((byId("perm-octal") as HTMLInputElement).value).toBe("755");
    await click(byId("perm-group-write"));
    expect(byId("apply-chmod").textContent).toBe("chmod 775");
    type(byId("perm-octal") as HTMLInputElement, "640");
    expect((byId("perm-others-read") as HTMLInputElement).checked).toBe(false);
    await click(byId("apply-chmod"));
    await settle();
    expect(bridge.callsOf("remote_chmod")).toEqual([{ connId: "conn-1", path: "/srv/run.sh", mode: 0o640 }]);
  });
});

describe("transfers", () => {
  it("uploads picked files, asks on a clash, keeps both and lists the folder once done", async () => {
    bridge.on("plugin:dialog|open", () => ["/home/u/report.txt", "/home/u/new.bin"]);
    bridge.on("is_local_dir", () => false);
    await mount();
    await click(byId("upload-dialog"));
    await settle();
    expect(bridge.callsOf("plugin:dialog|open")).toEqual([{ title: "Upload files to alpha: /srv", multiple: true }]);
    const dialog = q('[role="dialog"]')!;
    expect(dialog.textContent).toContain('"report.txt" already exists in the destination directory.');
    expect(byId("overwrite")).toBeTruthy();
    await click(byId("keep-both"));
    await settle();
    const starts = bridge.callsOf("start_transfer");
    expect(starts.map((s) => [s.direction, s.localPath, s.remotePath])).toEqual([
      ["upload", "/home/u/report.txt", "/srv/report (1).txt"],
      ["upload", "/home/u/new.bin", "/srv/new.bin"],
    ]);
    expect(byId("transfer-panel")).toBeTruthy();
    expect(byId("transfers-active").textContent).toBe("2 active");

    const lists = bridge.callsOf("list_remote_dir").length;
    await act(async () => bridge.send(starts[1].onProgress, { taskId: starts[1].taskId, bytesTransferred: 2048, totalBytes: 2048, speedBytesPerSec: 0, status: "completed", error: null }));
    await settle();
    expect(bridge.callsOf("list_remote_dir").length).toBe(lists + 1);
    expect(byId("transfers-active").textContent).toBe("1 active");
  });

  it("answers the rest of a pick's clashes at once when asked to, and asks afresh on the next pick", async () => {
    remoteTree["/srv"].push(entry("/srv", "new.bin"));
    bridge.on("plugin:dialog|open", () => ["/home/u/report.txt", "/home/u/new.bin"]);
    bridge.on("is_local_dir", () => false);
    await mount();
    await click(byId("upload-dialog"));
    await settle();
    expect(q('[role="dialog"]')!.textContent).toContain('"report.txt" already exists');
    await click(byId("conflict-to-all"));
    await click(byId("keep-both"));
    await settle();
    expect(q('[role="dialog"]')).toBeNull();
    expect(bridge.callsOf("start_transfer").map((s) => s.remotePath)).toEqual(["/srv/report (1).txt", "/srv/new (1).bin"]);

    // A new pick: the question comes again, its box unticked.
    await click(byId("upload-dialog"));
    await settle();
    expect(q('[role="dialog"]')!.textContent).toContain('"report.txt" already exists');
    expect((byId("conflict-to-all") as HTMLInputElement).checked).toBe(false);
    await click(buttonByText("Cancel"));
    await settle();
    expect(q('[role="dialog"]')!.textContent).toContain('"new.bin" already exists');
    await click(buttonByText("Cancel"));
    await settle();
    expect(bridge.callsOf("start_transfer")).toHaveLength(2);
  });

  it("says why a pick was refused and uploads nothing", async () => {
    bridge.on("plugin:dialog|open", () => {
      throw "Only files whose names are valid UTF-8 can be chosen here: /home/u/caf\uFFFD";
    });
    await mount();
    await click(byId("upload-dialog"));
    await settle();
    expect(byId("remote-error").textContent).toBe("Only files whose names are valid UTF-8 can be chosen here: /home/u/caf\uFFFD");
    expect(bridge.callsOf("start_transfer")).toEqual([]);
  });

  it("downloads a file on double-click, and asks without Overwrite while one is already on its way", async () => {
    bridge.on("start_transfer", () => new Promise(() => {}));
    await mount();
    await dblclick(row("remote", "/srv/run.sh"));
    await settle();
    expect(bridge.callsOf("start_transfer").map((s) => [s.direction, s.remotePath, s.localPath])).toEqual([["download", "/srv/run.sh", "/home/u/run.sh"]]);
    await dblclick(row("remote", "/srv/run.sh"));
    await settle();
    expect(q('[role="dialog"]')!.textContent).toContain("Destination File Exists");
    expect(q('[data-testid="overwrite"]')).toBeNull();
    expect(q('[data-testid="conflict-to-all"]')).toBeNull();
    await click(buttonByText("Cancel"));
    await settle();
    expect(bridge.callsOf("start_transfer")).toHaveLength(1);
  });

  it("cancels from the panel", async () => {
    await mount();
    await dblclick(row("remote", "/srv/report.txt"));
    await settle();
    // report.txt is in the local listing too: overwrite it.
    await click(byId("overwrite"));
    await settle();
    const start = bridge.callsOf("start_transfer")[0];
    await act(async () => bridge.send(start.onProgress, { taskId: start.taskId, bytesTransferred: 512, totalBytes: 2048, speedBytesPerSec: 100, status: "running", error: null }));
    expect(byId("transfer-percent").textContent).toBe("25%");
    await click(byId("cancel-transfer"));
    await settle();
    expect(bridge.callsOf("cancel_transfer")).toEqual([{ taskId: start.taskId }]);
    expect(q('[data-testid="transfer-row"]')!.getAttribute("data-status")).toBe("cancelling");
  });
});

describe("files dropped from the desktop", () => {
  // Where the shell's drop point lands: the page asks the document what is under it.
  const dropOn = (target: Element | null, paths: string[], refused: string[] = []) =>
    act(async () => {
      deliverDrop({ paths, refused, x: 10, y: 10 }, { elementFromPoint: () => target } as unknown as Document);
      await new Promise((r) => setTimeout(r, 0));
    });

  it("uploads to the remote folder through the same question, folders as trees that show at once", async () => {
    bridge.on("is_local_dir", (a) => a.path === "/home/u/tree");
    bridge.on("list_local_dir", (a) =>
      a.path === "/home/u" ? [entry("/home/u", "report.txt")] : a.path === "/home/u/tree" ? [entry("/home/u/tree", "leaf.txt")] : []);
    await mount();
    // Onto a row of the remote listing: the side takes it.
    await dropOn(row("remote", "/srv/docs"), ["/home/u/report.txt", "/home/u/tree"]);
    expect(q('[role="dialog"]')!.textContent).toContain('"report.txt" already exists in the destination directory.');
    await click(byId("keep-both"));
    await settle();
    expect(bridge.callsOf("remote_mkdir")).toEqual([{ connId: "conn-1", path: "/srv/tree" }]);
    expect(bridge.callsOf("start_transfer").map((s) => [s.direction, s.localPath, s.remotePath])).toEqual([
      ["upload", "/home/u/report.txt", "/srv/report (1).txt"],
      ["upload", "/home/u/tree/leaf.txt", "/srv/tree/leaf.txt"],
    ]);
    // No upload has finished: the new folder is listed because it was made there.
    expect(names("remote")).toContain("/srv/tree");
  });

  it("takes a drop anywhere on the view to the remote folder, and says which names it could not take", async () => {
    await mount();
    const onLocal = row("local", "/home/u/new.bin");
    await dropOn(onLocal, ["/home/u/new.bin"], ["/tmp/caf\uFFFD"]);
    await settle();
    expect(byId("files-notice").textContent).toBe(
      "Not uploaded: /tmp/caf\uFFFD. Only files on this computer whose names are valid UTF-8 can be dropped here.");
    // The first upload opened the transfers panel: a drop on it goes the same way.
    await dropOn(byId("transfer-panel"), ["/home/u/report.txt"]);
    await click(byId("keep-both"));
    await settle();
    expect(bridge.callsOf("start_transfer").map((s) => s.remotePath)).toEqual(["/srv/new.bin", "/srv/report (1).txt"]);
  });

  it("takes a drop that lands where nothing takes drops (title bar, sidebar, view bar) while the view is shown", async () => {
    const bar = document.createElement("div");
    document.body.appendChild(bar);
    await mount();
    await dropOn(bar, ["/home/u/new.bin"]);
    await settle();
    expect(bridge.callsOf("start_transfer").map((s) => [s.localPath, s.remotePath])).toEqual([["/home/u/new.bin", "/srv/new.bin"]]);
    // Hidden (another tab shown, or terminals only), it leaves such drops alone.
    await act(async () => root.render(<FilesView tab={TAB} visible={false} showLocal />));
    await dropOn(bar, ["/home/u/report.txt"]);
    await settle();
    expect(bridge.callsOf("start_transfer")).toHaveLength(1);
    bar.remove();
  });

  it("says why a drop before the connection is up uploads nothing", async () => {
    bridge.on("connect_remote_files", () => new Promise(() => {}));
    await mount();
    await dropOn(byId("side-local"), ["/home/u/new.bin"]);
    expect(byId("files-notice").textContent).toContain("the server is not connected");
    expect(bridge.callsOf("start_transfer")).toEqual([]);
  });

  it("queues the first 500 files of a larger drop and says how many it left out and why", async () => {
    const files = Array.from({ length: 600 }, (_, i) => entry("/home/u/big", `f${i}`));
    bridge.on("is_local_dir", (a) => a.path === "/home/u/big");
    bridge.on("list_local_dir", (a) => (a.path === "/home/u/big" ? files : a.path === "/home/u" ? [entry("/home/u", "big", true)] : []));
    bridge.on("start_transfer", () => new Promise(() => {}));
    // Five hundred rows in the transfers panel would only slow the page down here.
    usePrefs.getState().setPrefs({ openTransferQueue: false });
    await mount();
    await dropOn(byId("side-remote"), ["/home/u/big"]);
    await settle();
    expect(bridge.callsOf("start_transfer")).toHaveLength(500);
    expect(byId("files-notice").textContent).toBe(
      "Queued 500 files. 100 more were left out: one drop or selection queues at most 500 files.");
  });

  it("shows where a desktop drag would land while it hovers over the view", async () => {
    await mount();
    const drag = (type: string, target: Element) => {
      const e = new Event(type, { bubbles: true, cancelable: true });
      // As WebKitGTK names a file manager's drag.
      Object.defineProperty(e, "dataTransfer", { value: { types: ["text/uri-list", "text/html"], dropEffect: "none" } });
      act(() => target.dispatchEvent(e));
    };
    const hint = () => q('[data-testid="drop-hint"]');
    // A terminal pane beside the view takes its own drops.
    const outside = document.createElement("div");
    outside.setAttribute("data-drop-target", "pane:beside");
    const offPane = onDropAt("pane:beside", () => {});
    document.body.appendChild(outside);
    // The title bar takes none: a drop there comes to the view.
    const bar = document.createElement("div");
    document.body.appendChild(bar);
    drag("dragenter", byId("side-local"));
    drag("dragover", byId("side-local"));
    expect(hint()!.textContent).toBe("Drop to upload to /srv");
    // From one part of the view to another: enter, leave, then dragover where the pointer is.
    drag("dragenter", row("remote", "/srv/docs"));
    drag("dragleave", byId("side-local"));
    drag("dragover", row("remote", "/srv/docs"));
    await settle();
    await act(() => new Promise((r) => setTimeout(r, 200)));
    expect(hint()).not.toBeNull();
    // Onto something else on the page that takes drops.
    drag("dragenter", outside);
    drag("dragleave", row("remote", "/srv/docs"));
    drag("dragover", outside);
    expect(hint()).toBeNull();
    // Onto a part of the window that takes none.
    drag("dragenter", bar);
    drag("dragleave", outside);
    drag("dragover", bar);
    expect(hint()!.textContent).toBe("Drop to upload to /srv");
    drag("dragover", outside);
    expect(hint()).toBeNull();
    // Back, then out of the window: a leave no dragover follows.
    drag("dragover", byId("side-remote"));
    expect(hint()).not.toBeNull();
    drag("dragleave", byId("side-remote"));
    await act(() => new Promise((r) => setTimeout(r, 200)));
    expect(hint()).toBeNull();
    offPane();
    outside.remove();
    bar.remove();
  });

  it("takes no drop while the tab is hidden", async () => {
    await mount();
    await act(async () => root.render(<FilesView tab={TAB} visible={false} showLocal />));
    await dropOn(byId("side-remote"), ["/home/u/new.bin"]);
    await settle();
    expect(bridge.callsOf("start_transfer")).toEqual([]);
  });
});
