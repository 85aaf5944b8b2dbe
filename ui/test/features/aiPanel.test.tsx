// @vitest-environment happy-dom
// The assistant panel over a fake bridge: what a failed question and its retry
// put in the chat and in the requests.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { AiPanel } from "../../src/features/AiPanel";
import { AI_SETTINGS_KEY } from "../../src/lib/aiAssistant";
import { useAiChat } from "../../src/stores/aiPanel";
import { terminalRegistry, useWorkspace, type TerminalHandle } from "../../src/stores/workspace";
import { FakeBridge } from "../support/fakeBridge";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let bridge: FakeBridge;
let root: Root;
let el: HTMLDivElement;

const settle = () => act(async () => {
  for (let i = 0; i < 10; i++) await new Promise((r) => setTimeout(r, 0));
});
function ask(text: string) {
  const input = el.querySelector("[data-ai-input]") as HTMLTextAreaElement;
  act(() => {
    Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!.call(input, text);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
  act(() => input.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true })));
}
const retryButton = () => [...el.querySelectorAll("button")].find((b) => b.textContent === "Retry");
const userMessages = (call: number) =>
  (bridge.callsOf("ai_chat_completion")[call].messages as { role: string; content: string }[])
    .filter((m) => m.role === "user").map((m) => m.content);

beforeEach(async () => {
  localStorage.clear();
  useAiChat.getState().clear();
  // The local provider needs no key, so a question goes out as typed.
  localStorage.setItem(AI_SETTINGS_KEY, JSON.stringify({ providerId: "ollama", includeContext: false, configs: {} }));
  bridge = new FakeBridge().install();
  el = document.createElement("div");
  document.body.appendChild(el);
  root = createRoot(el);
  await act(async () => root.render(<AiPanel onClose={() => {}} />));
});

afterEach(async () => {
  await act(async () => root.unmount());
  el.remove();
  useWorkspace.setState({ tabs: [], activeTabId: null, panes: {} });
});

const closePanel = () => act(async () => root.unmount());
async function openPanel() {
  root = createRoot(el);
  await act(async () => root.render(<AiPanel onClose={() => {}} />));
}

describe("assistant panel", () => {
  it("retries a failed question without asking it twice", async () => {
    const answers: (() => unknown)[] = [
      () => ({ content: "first answer", model: "m" }),
      () => Promise.reject("service unavailable"),
      () => ({ content: "second answer", model: "m" }),
    ];
    bridge.on("ai_chat_completion", () => answers.shift()!());
    ask("uptime?");
    await settle();
    ask("disk?");
    await settle();
    expect(el.textContent).toContain("service unavailable");
    await act(async () => retryButton()!.click());
    await settle();

    expect(userMessages(2)).toEqual(["uptime?", "disk?"]);
    const shown = el.textContent!;
    expect(shown.split("disk?").length - 1).toBe(1);
    expect(shown).toContain("second answer");
    expect(retryButton()).toBeUndefined();
  });

  it("keeps the chat while closed, and a reply that arrives meanwhile lands in it", async () => {
    let reply!: (v: unknown) => void;
    bridge.on("ai_chat_completion", () => new Promise((r) => (reply = r)));
    ask("uptime?");
    await settle();
    await closePanel();
    reply({ content: "up 3 days", model: "m" });
    await settle();
    await openPanel();
    const shown = el.textContent!;
    expect(shown).toContain("uptime?");
    expect(shown).toContain("up 3 days");
    expect(el.querySelectorAll("[data-ai-message]").length).toBe(2);

    // The next question carries the earlier exchange.
    bridge.on("ai_chat_completion", () => ({ content: "fine", model: "m" }));
    ask("and memory?");
    await settle();
    expect(userMessages(1)).toEqual(["uptime?", "and memory?"]);
  });

  it("names the active pane, not its tab, in the terminal context", async () => {
    localStorage.setItem(AI_SETTINGS_KEY, JSON.stringify({ providerId: "ollama", includeContext: true, configs: {} }));
    await closePanel();
    const leaf = { kind: "pane" as const, paneId: "p2", title: "db-primary", subtitle: "", protocol: "ssh" as const, hostId: null, quickConfig: null, tmuxAttachment: null };
    const other = { ...leaf, paneId: "p1", title: "web" };
    useWorkspace.setState({
      tabs: [{ id: "t1", title: "Cluster (2)", kind: "ssh", hostId: null, quickConfig: null, colorTag: "#a78bfa", viewMode: "terminal",
        splitTree: { kind: "split", splitId: "s", direction: "horizontal", ratio: 0.5, first: other, second: leaf }, activePaneId: "p2", terminalOpened: true }],
      activeTabId: "t1",
      panes: { p2: { sessionId: "s2", state: "connected" } },
    });
    terminalRegistry.set("p2", { recentOutput: () => "load average: 0.1" } as unknown as TerminalHandle);
    try {
      await openPanel();
      bridge.on("ai_chat_completion", () => ({ content: "ok", model: "m" }));
      ask("why slow?");
      await settle();
      expect(userMessages(0)[0]).toContain("[Active terminal recent output (db-primary)]\n```\nload average: 0.1\n```");
    } finally {
      terminalRegistry.delete("p2");
    }
  });
});
