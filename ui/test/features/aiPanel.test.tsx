// @vitest-environment happy-dom
// The assistant panel over a fake bridge: what a failed question and its retry
// put in the chat and in the requests.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { AiPanel } from "../../src/features/AiPanel";
import { AI_SETTINGS_KEY } from "../../src/lib/aiAssistant";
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
});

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
});
