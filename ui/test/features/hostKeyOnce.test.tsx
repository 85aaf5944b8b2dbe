// @vitest-environment happy-dom
// A new host in the split view meets its key twice, in the pane and in the
// files view, but the user is asked to trust it once: trusting on either side
// connects the other again, and the files view rides on the pane's session.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import type { PaneLeaf } from "../../src/lib/paneTree";
import { Workspace } from "../../src/app/Workspace";
import { useFileConns } from "../../src/stores/fileConnections";
import { useWorkspace, type Tab } from "../../src/stores/workspace";
import { FakeBridge } from "../support/fakeBridge";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const KEY = { hostPort: "127.0.0.1:2222", algorithm: "ssh-ed25519", fingerprint: "SHA256:new" };
const CHALLENGE = `HOST_KEY_CHALLENGE:${JSON.stringify({ status: "unknown", ...KEY, expectedFingerprint: null })}`;

const leaf: PaneLeaf = { kind: "pane", paneId: "p1", title: "new", subtitle: "", protocol: "ssh", hostId: "host-new", quickConfig: null, tmuxAttachment: null };
const tab: Tab = {
  id: "t", title: "new", kind: "ssh", hostId: "host-new", quickConfig: null, colorTag: "#38bdf8", viewMode: "split",
  splitTree: leaf, activePaneId: "p1", terminalOpened: true,
};

let bridge: FakeBridge;
let trusted: boolean;
/** Held answers of connect_remote_files, when a test answers them itself. */
let held: (() => void)[] | null;
let root: Root;
let el: HTMLDivElement;

const settle = () => act(async () => {
  for (let i = 0; i < 10; i++) await new Promise((r) => setTimeout(r, 0));
});
const trustButton = (within: Element | null) =>
  [...(within?.querySelectorAll("button") ?? [])].find((b) => b.textContent === "Trust & Connect") ?? null;
const paneDialog = () => document.querySelector("[role='dialog']");
const filesCard = () => el.querySelector("[data-testid='host-key-card']");
const fileConnects = () => bridge.callsOf("connect_remote_files").map((a) => a.sshSessionId ?? null);

beforeAll(async () => {
  await import("../../src/features/TerminalView");
}, 120_000);

beforeEach(async () => {
  trusted = false;
  held = null;
  bridge = new FakeBridge().install()
    .on("trust_host_key", () => { trusted = true; })
    .on("connect_ssh", (args) => {
      if (!trusted) throw CHALLENGE;
      // As the shell does: the status comes on the channel before the call answers with the session.
      bridge.send(args.onEvent, { type: "status", state: "connected", message: null });
      return "session-1";
    })
    .on("connect_remote_files", (args) => {
      const answer = () => {
        if (args.sshSessionId === "session-1") return { connId: "conn-riding", initialDir: "/" };
        if (!trusted) throw CHALLENGE;
        return { connId: "conn-own", initialDir: "/" };
      };
      if (!held) return answer();
      // The handshake is over when the call is made; only its answer is held back.
      let settled: () => unknown;
      try {
        const value = answer();
        settled = () => value;
      } catch (e) {
        settled = () => { throw e; };
      }
      return new Promise((resolve, reject) => held!.push(() => {
        try { resolve(settled()); } catch (e) { reject(e); }
      }));
    })
    .on("list_remote_dir", () => [])
    .on("list_local_dir", () => [])
    .on("list_local_drives", () => [])
    .on("get_local_home_dir", () => "/home/u");
  useFileConns.setState({ conns: {} });
  useWorkspace.setState({ tabs: [], activeTabId: null, panes: {} });
  el = document.createElement("div");
  document.body.appendChild(el);
  root = createRoot(el);
});

afterEach(async () => {
  await act(async () => root.unmount());
  el.remove();
  useWorkspace.setState({ tabs: [], activeTabId: null, panes: {} });
});

const open = async () => {
  useWorkspace.setState({ tabs: [tab], activeTabId: "t", panes: {} });
  await act(async () => root.render(<Workspace />));
  await settle();
};

describe("a new host in the split view", () => {
  it.each([
    ["in the pane's dialog", () => trustButton(paneDialog())],
    ["in the files view's card", () => trustButton(filesCard())],
  ])("is trusted once %s; both sides connect, the files over the pane's session", async (_, button) => {
    await open();
    expect(trustButton(paneDialog())).not.toBeNull();
    expect(trustButton(filesCard())).not.toBeNull();

    await act(async () => button()!.click());
    await settle();

    expect(bridge.callsOf("trust_host_key")).toEqual([KEY]);
    expect(paneDialog()).toBeNull();
    expect(filesCard()).toBeNull();
    expect(useWorkspace.getState().panes.p1).toEqual({ sessionId: "session-1", state: "connected" });
    expect(useFileConns.getState().conns.t).toMatchObject({ status: "connected", connId: "conn-riding" });
    // The first try met the key; the second waited for the pane, with no login of its own.
    expect(fileConnects()).toEqual([null, "session-1"]);
    expect(bridge.callsOf("list_remote_dir").map((c) => c.connId)).toEqual(["conn-riding"]);
  });

  it("asks nothing more when the files view meets the key after the pane's trust", async () => {
    held = [];
    await open();
    expect(held).toHaveLength(1);
    await act(async () => trustButton(paneDialog())!.click());
    await settle();
    // The files view's first try, sent before the trust, answers with the key now trusted.
    const first = held.shift()!;
    held = null;
    await act(async () => first());
    await settle();

    expect(filesCard()).toBeNull();
    expect(bridge.callsOf("trust_host_key")).toEqual([KEY]);
    expect(useFileConns.getState().conns.t).toMatchObject({ status: "connected", connId: "conn-riding" });
    expect(fileConnects()).toEqual([null, "session-1"]);
  });
});
