// @vitest-environment happy-dom
// The editor over a fake bridge: what it sends for a save and a restore, the
// review gate, the conflict text with the draft kept, and leaving it.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { RemoteTextEditor } from "../../src/components/RemoteTextEditor";
import { usePrefs } from "../../src/stores/prefs";
import { FakeBridge } from "../support/fakeBridge";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let bridge: FakeBridge;
let root: Root;
let el: HTMLDivElement;
let onClose: ReturnType<typeof vi.fn>;
let onSaved: ReturnType<typeof vi.fn>;

const doc = (text: string, revision: string, lineEndings = "crlf", hasBom = false) =>
  ({ text, revision, lineEndings, hasBom, readOnly: false });
const byId = (id: string) => el.querySelector(`[data-testid="${id}"]`) as HTMLElement | null;
const settle = () => act(async () => {
  for (let i = 0; i < 10; i++) await new Promise((r) => setTimeout(r, 0));
});
function edit(value: string) {
  const area = byId("editor-text") as HTMLTextAreaElement;
  const setter = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!;
  act(() => {
    setter.call(area, value);
    area.dispatchEvent(new Event("input", { bubbles: true }));
  });
}
const click = (id: string) => act(() => byId(id)!.click());
const key = (k: string, ctrl = false) =>
  act(() => window.dispatchEvent(new KeyboardEvent("keydown", { key: k, ctrlKey: ctrl, bubbles: true })));

async function open() {
  await act(async () =>
    root.render(<RemoteTextEditor connectionId="c1" path="/srv/app.conf" onClose={onClose} onSaved={onSaved} />));
}

beforeEach(() => {
  bridge = new FakeBridge().install();
  onClose = vi.fn();
  onSaved = vi.fn();
  el = document.createElement("div");
  document.body.appendChild(el);
  root = createRoot(el);
});

afterEach(async () => {
  await act(async () => root.unmount());
  el.remove();
  usePrefs.getState().setLocale("en");
});

describe("remote text editor", () => {
  it("saves the reviewed revision, then restores the previous version with its own encoding", async () => {
    let pendingRead: (v: unknown) => void = () => {};
    bridge.on("read_remote_text", () => new Promise((r) => (pendingRead = r)));
    await open();
    expect(el.textContent).toContain("Reading file…");
    pendingRead(doc("a\nb\n", "r1"));
    await settle();
    expect(bridge.callsOf("read_remote_text")).toEqual([{ connId: "c1", path: "/srv/app.conf" }]);

    edit("a\nB\n");
    expect(byId("editor-status")!.textContent).toBe("Unsaved changes");
    key("s", true);
    await settle();
    expect(byId("editor-review")!.textContent).toContain("- b");
    expect(byId("editor-review")!.textContent).toContain("+ B");
    expect(bridge.callsOf("save_remote_text")).toEqual([]);

    bridge.on("save_remote_text", (args) =>
      args.revision === "r1" ? doc(String(args.text), "r2") : doc(String(args.text), "r3", "crlf", false));
    await act(async () => byId("editor-confirm")!.click());
    await settle();
    expect(bridge.callsOf("save_remote_text")[0]).toEqual({
      connId: "c1", path: "/srv/app.conf", revision: "r1", text: "a\nB\n", encoding: null,
    });
    expect(byId("editor-notice")!.textContent).toBe("Saved");
    expect(onSaved).toHaveBeenCalledTimes(1);
    expect(el.textContent).toContain("Previous version");

    click("editor-restore");
    await act(async () => byId("editor-confirm")!.click());
    await settle();
    expect(bridge.callsOf("save_remote_text")[1]).toEqual({
      connId: "c1", path: "/srv/app.conf", revision: "r2", text: "a\nb\n", encoding: { lineEndings: "crlf", hasBom: false },
    });
    expect((byId("editor-text") as HTMLTextAreaElement).value).toBe("a\nb\n");
  });

  it("shows the conflict text and keeps the draft", async () => {
    bridge.on("read_remote_text", () => doc("one\n", "r1"));
    bridge.on("save_remote_text", () => {
      throw { code: "conflict" };
    });
    await open();
    await settle();
    edit("one\ntwo\n");
    click("editor-save");
    await act(async () => byId("editor-confirm")!.click());
    await settle();
    expect(byId("editor-notice")!.textContent).toBe(
      "The file changed or was removed on the server. Copy your edits before reopening it.");
    expect((byId("editor-text") as HTMLTextAreaElement).value).toBe("one\ntwo\n");
    expect(byId("editor-status")!.textContent).toBe("Unsaved changes");
  });

  it("refuses a draft over 512 KiB before any review", async () => {
    bridge.on("read_remote_text", () => doc("x", "r1", "lf", true));
    await open();
    await settle();
    edit("a".repeat(524_288 - 2));
    click("editor-save");
    expect(byId("editor-notice")!.textContent).toBe("The editor supports files up to 512 KiB.");
    expect(byId("editor-review")).toBeNull();
  });

  it("shows a failed read and the read-only state", async () => {
    bridge.on("read_remote_text", () => {
      throw { code: "notText" };
    });
    await open();
    await settle();
    expect(el.textContent).toContain("This file or edit contains unsupported text or binary data.");
    await act(async () => root.unmount());
    root = createRoot(el);
    bridge.on("read_remote_text", () => ({ ...doc("a\r\n", "r1", "mixed"), readOnly: true }));
    await open();
    await settle();
    expect((byId("editor-text") as HTMLTextAreaElement).readOnly).toBe(true);
    expect((byId("editor-save") as HTMLButtonElement).disabled).toBe(true);
  });

  it("asks before discarding unsaved changes; Escape leaves the review first", async () => {
    bridge.on("read_remote_text", () => doc("a\n", "r1"));
    await open();
    await settle();
    edit("changed\n");
    click("editor-save");
    key("Escape");
    expect(byId("editor-review")).toBeNull();
    key("Escape");
    expect(el.textContent).toContain("Discard unsaved changes?");
    expect(onClose).not.toHaveBeenCalled();
    const discard = [...el.querySelectorAll("button")].find((b) => b.textContent === "Discard")!;
    act(() => discard.click());
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it("leaves keys typed outside it, or while its tab is hidden, to their owners", async () => {
    bridge.on("read_remote_text", () => doc("a\n", "r1"));
    await open();
    await settle();
    edit("changed\n");
    // A terminal beside the editor (split view): vi's Escape and XOFF's Ctrl+S are the shell's.
    const terminal = document.createElement("textarea");
    document.body.appendChild(terminal);
    const typeIn = (target: EventTarget, k: string, ctrl = false) =>
      act(() => target.dispatchEvent(new KeyboardEvent("keydown", { key: k, ctrlKey: ctrl, bubbles: true })));
    typeIn(terminal, "s", true);
    expect(byId("editor-review")).toBeNull();
    typeIn(terminal, "Escape");
    expect(el.textContent).not.toContain("Discard unsaved changes?");
    terminal.remove();

    // Keys typed in it, or with focus fallen to the page's body, are its own.
    typeIn(byId("editor-text")!, "s", true);
    expect(byId("editor-review")).not.toBeNull();
    typeIn(document.body, "Escape");
    expect(byId("editor-review")).toBeNull();

    // Its tab hidden: not even the body's keys.
    await act(async () =>
      root.render(<RemoteTextEditor connectionId="c1" path="/srv/app.conf" onClose={onClose} onSaved={onSaved} active={false} />));
    typeIn(document.body, "s", true);
    expect(byId("editor-review")).toBeNull();
    typeIn(document.body, "Escape");
    expect(el.textContent).not.toContain("Discard unsaved changes?");
    expect(onClose).not.toHaveBeenCalled();
  });
  it("keeps the version each save replaced, and asks before a restore drops unsaved edits", async () => {
    bridge.on("read_remote_text", () => doc("v1\n", "r1", "lf"));
    let next = 2;
    bridge.on("save_remote_text", (args) => doc(String(args.text), `r${next++}`, "lf"));
    await open();
    await settle();
    for (const text of ["v2\n", "v3\n"]) {
      edit(text);
      click("editor-save");
      await act(async () => byId("editor-confirm")!.click());
      await settle();
    }
    // After the second save the previous version is v2, not the v1 first opened.
    expect(el.querySelector("details pre")!.textContent).toBe("v2\n");

    edit("draft\n");
    click("editor-restore");
    expect(byId("editor-review")).toBeNull();
    expect(byId("editor-confirm-bar")!.textContent).toContain("Replace your unsaved changes with the previous version?");
    expect(document.activeElement).toBe(byId("editor-confirm-keep"));
    click("editor-confirm-keep");
    expect((byId("editor-text") as HTMLTextAreaElement).value).toBe("draft\n");
    expect(bridge.callsOf("save_remote_text")).toHaveLength(2);

    click("editor-restore");
    click("editor-confirm-yes");
    await act(async () => byId("editor-confirm")!.click());
    await settle();
    expect(bridge.callsOf("save_remote_text")[2]).toMatchObject({ revision: "r3", text: "v2\n" });
    expect((byId("editor-text") as HTMLTextAreaElement).value).toBe("v2\n");
  });

  it("moves focus to the discard question so the keyboard answers it", async () => {
    bridge.on("read_remote_text", () => doc("a\n", "r1"));
    await open();
    await settle();
    edit("changed\n");
    click("editor-close");
    expect(document.activeElement).toBe(byId("editor-confirm-keep"));
    key("Escape");
    expect(byId("editor-confirm-bar")).toBeNull();
    expect(onClose).not.toHaveBeenCalled();
  });

  it("speaks Chinese in the Chinese interface", async () => {
    usePrefs.getState().setLocale("zh");
    bridge.on("read_remote_text", () => doc("a\n", "r1"));
    bridge.on("save_remote_text", () => {
      throw { code: "conflict" };
    });
    await open();
    await settle();
    edit("b\n");
    const bar = el.querySelector("[data-testid=remote-text-editor] > div")!.textContent!;
    for (const word of ["Unsaved changes", "Save", "Close"]) expect(bar).not.toContain(word);
    expect(byId("editor-status")!.textContent).toBe("有未保存的更改");
    click("editor-save");
    expect(byId("editor-review")!.textContent).toContain("保存到服务器");
    expect(byId("editor-review")!.textContent).toContain("返回");
    await act(async () => byId("editor-confirm")!.click());
    await settle();
    expect(byId("editor-notice")!.textContent).toBe("文件已在服务器上被修改或删除。请先复制你的修改，再重新打开。");
    click("editor-close");
    expect(byId("editor-confirm-bar")!.textContent).toBe("放弃未保存的更改？放弃继续编辑");
  });
});
