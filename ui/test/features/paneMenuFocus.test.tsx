// @vitest-environment happy-dom
// A pane as the user meets it: its menu gives the keyboard back to its
// terminal (after "Record Session" the next typed line must reach the shell,
// not the page's body), its route over jump hosts shows every stage while it
// connects and folds into one line once connected, and a paste of several
// lines waits for a review and goes only to the session it was for.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import type { PaneLeaf } from "../../src/lib/paneTree";
import { useWorkspace } from "../../src/stores/workspace";
import { FakeBridge } from "../support/fakeBridge";

const { Workspace } = await import("../../src/app/Workspace");

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const leaf: PaneLeaf = {
  kind: "pane", paneId: "a", title: "web", subtitle: "", protocol: "ssh", hostId: "host-a", quickConfig: null, tmuxAttachment: null,
};
let root: Root;
let el: HTMLDivElement;
let bridge: FakeBridge;
let channel: unknown;
let failConnect: (error: string) => void;
let finishConnect: (sessionId: string) => void;
const settle = () => act(async () => {
  await new Promise((r) => setTimeout(r, 20));
});
const menuItem = (text: string) =>
  [...document.querySelectorAll('[role="menuitem"]')].find((b) => b.textContent === text) as HTMLElement;
const terminalInput = () => el.querySelector(".xterm-helper-textarea");

// xterm's first load compiles for seconds on a busy machine: once, outside the tests.
beforeAll(async () => {
  await import("../../src/features/TerminalView");
}, 120_000);

beforeEach(async () => {
  bridge = new FakeBridge().install();
  bridge.on("connect_ssh", (args) => {
    channel = args.onEvent;
    // Still connecting until a test says otherwise.
    return new Promise((resolve, reject) => {
      finishConnect = resolve;
      failConnect = reject;
    });
  });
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

  it("proposes the buffer export under the pane's name and the time, the recording with .cast", async () => {
    bridge.on("plugin:dialog|save", () => null);
    const menuButton = el.querySelector('button[aria-label="Menu"]') as HTMLButtonElement;
    for (const item of ["Export Buffer Log", "Record Session (.cast)", "Stop & Export Recording (.cast)"]) {
      act(() => menuButton.click());
      act(() => menuItem(item).click());
      await settle();
    }
    const names = bridge.callsOf("plugin:dialog|save").map((a) => String(a.defaultName));
    expect(names).toHaveLength(2);
    expect(names[0]).toMatch(/^web-\d{4}-\d{2}-\d{2}-\d{2}-\d{2}-\d{2}$/);
    expect(names[1]).toMatch(/^web-\d{4}-\d{2}-\d{2}-\d{2}-\d{2}-\d{2}\.cast$/);
  });

  it("leaves focus in the find bar it opened", async () => {
    act(() => (el.querySelector('button[aria-label="Menu"]') as HTMLButtonElement).click());
    act(() => menuItem("Find in Terminal").click());
    await settle();
    expect(document.activeElement?.tagName).toBe("INPUT");
  });
});

describe("route over jump hosts", () => {
  const stages = ["dns", "tcp", "handshake", "hostKey", "authentication", "authenticated"];
  it("shows every stage while it connects, then folds into one line that says it connected, with the detail a click away", async () => {
    const route = (hop: number, host: string) => stages.map((stage) => ({ type: "sshRoute", stage, host, port: 22, hop, total: 2 }));
    const detail = () => [...el.querySelectorAll('[data-testid="route-detail"] span')].map((s) => s.textContent);
    for (const message of route(1, "bastion")) await act(async () => bridge.send(channel, message));
    expect(detail()).toEqual([
      "1/2 bastion:22 · Resolving address", "1/2 bastion:22 · Opening TCP connection", "1/2 bastion:22 · SSH handshake",
      "1/2 bastion:22 · Verifying host key", "1/2 bastion:22 · Authenticating", "1/2 bastion:22 · Authenticated",
    ]);
    for (const message of [{ type: "sshRoute", stage: "tunnel", host: "web1", port: 22, hop: 2, total: 2 }, ...route(2, "web1")])
      await act(async () => bridge.send(channel, message));
    const strip = () => el.querySelector('[data-testid="route-strip"]') as HTMLElement;
    expect(el.querySelector('[data-testid="route-summary"]')!.textContent).toBe("Hop 2 of 2 · web1:22 · Authenticated");
    expect(detail()).toHaveLength(13);

    await act(async () => bridge.send(channel, { type: "status", state: "connected", message: "", retryable: false }));
    expect(el.querySelector('[data-testid="route-summary"]')!.textContent).toBe("Connected over 2 hops");
    expect(el.querySelector('[data-testid="route-detail"]')).toBeNull();
    expect(strip().dataset.connected).toBe("true");
    expect(strip().className).toContain("opacity-50");

    act(() => (strip().querySelector("button") as HTMLButtonElement).click());
    expect(el.querySelectorAll('[data-testid="route-detail"] span')).toHaveLength(13);
    expect(strip().className).not.toContain("opacity-50");
  });

  it("shows every stage at once when the connection failed, one hop or several", async () => {
    for (const stage of ["dns", "tcp", "handshake"])
      await act(async () => bridge.send(channel, { type: "sshRoute", stage, host: "web1", port: 22, hop: 1, total: 1 }));
    expect(el.querySelector('[data-testid="route-strip"]')).toBeNull();
    await act(async () => bridge.send(channel, { type: "status", state: "error", message: "SSH hop 1/1 (web1:22) SSH handshake failed" }));
    expect([...el.querySelectorAll('[data-testid="route-detail"] span')].map((s) => s.textContent)).toEqual([
      "1/1 web1:22 · Resolving address", "1/1 web1:22 · Opening TCP connection", "1/1 web1:22 · SSH handshake",
    ]);
    // Folded away by hand, it stays folded.
    act(() => (el.querySelector('[data-testid="route-strip"] button') as HTMLButtonElement).click());
    expect(el.querySelector('[data-testid="route-detail"]')).toBeNull();
  });

  it("shows them when the connection stopped at a host-key challenge too, under the trust dialog", async () => {
    for (const stage of ["dns", "tcp", "handshake", "hostKey"])
      await act(async () => bridge.send(channel, { type: "sshRoute", stage, host: "web1", port: 22, hop: 1, total: 1 }));
    const challenge = { status: "unknown", hostPort: "web1:22", algorithm: "ssh-ed25519", fingerprint: "SHA256:abc", hop: 1, total: 1 };
    await act(async () => failConnect(`HOST_KEY_CHALLENGE:${JSON.stringify(challenge)}`));
    await settle();
    expect(document.querySelector('[role="dialog"]')!.textContent).toContain("SHA256:abc");
    expect([...el.querySelectorAll('[data-testid="route-detail"] span')].map((s) => s.textContent)).toEqual([
      "1/1 web1:22 · Resolving address", "1/1 web1:22 · Opening TCP connection", "1/1 web1:22 · SSH handshake", "1/1 web1:22 · Verifying host key",
    ]);
  });
});

describe("multiline paste", () => {
  const paste = (text: string) =>
    act(async () => {
      const e = new Event("paste", { bubbles: true, cancelable: true });
      Object.defineProperty(e, "clipboardData", { value: { getData: () => text } });
      terminalInput()!.dispatchEvent(e);
    });
  const written = () => bridge.callsOf("write_session").map((a) => [a.sessionId, String.fromCharCode(...(a.data as number[]))]);
  const reviewButton = (text: string) =>
    [...document.querySelectorAll('[role="dialog"] button')].find((b) => b.textContent === text) as HTMLButtonElement;
  const connected = async (sessionId: string) => {
    await act(async () => finishConnect(sessionId));
    await settle();
  };

  it("goes through the review, into this pane on acceptance", async () => {
    await connected("sess-1");
    await paste("ls\npwd\n");
    expect(document.querySelector('[role="dialog"]')!.textContent).toContain("Review multiline paste");
    expect(written()).toEqual([]);
    await act(async () => reviewButton("Paste into this pane").click());
    await settle();
    expect(written()).toEqual([["sess-1", "ls\rpwd\r"]]);
  });

  it("pastes nothing when accepted after the pane's session was replaced", async () => {
    await connected("sess-1");
    await paste("ls\npwd");
    await act(async () => bridge.send(channel, { type: "status", state: "closed", message: "", retryable: false }));
    await act(async () => ([...el.querySelectorAll("button")].find((b) => b.textContent === "Reconnect") as HTMLButtonElement).click());
    await connected("sess-2");
    expect(bridge.callsOf("connect_ssh")).toHaveLength(2);
    await act(async () => reviewButton("Paste into this pane").click());
    await settle();
    expect(written()).toEqual([]);
    expect(document.querySelector('[role="dialog"]')).toBeNull();
  });

  it("lets a single line through at once", async () => {
    await connected("sess-1");
    await paste("uptime");
    await settle();
    expect(document.querySelector('[role="dialog"]')).toBeNull();
    expect(written()).toEqual([["sess-1", "uptime"]]);
  });
});
