// @vitest-environment happy-dom
// Where the settings open from: the title bar button, Ctrl+, (not while
// another dialog is open) and the search palette's action.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Frame } from "../../src/app/Frame";
// Compiled while the file is collected, not inside the first test's time limit;
// the Frame still loads it lazily, as the window does.
import "../../src/features/AppearanceSettings";
import { useUi } from "../../src/stores/ui";
import { FakeBridge } from "../support/fakeBridge";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root;
let el: HTMLDivElement;
const settle = () => act(async () => {
  for (let i = 0; i < 20; i++) await new Promise((r) => setTimeout(r, 0));
});
const key = (init: KeyboardEventInit) => act(() => window.dispatchEvent(new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...init })));

beforeEach(async () => {
  new FakeBridge().install()
    .on("list_hosts", () => [])
    .on("list_folders", () => [])
    .on("take_desktop_launches", () => [])
    .on("plugin:event|listen", () => 1)
    .on("get_ssh_preferences", () => ({ keepaliveSeconds: 15, connectTimeoutSeconds: 15 }));
  useUi.setState({ panel: null, editor: null, paletteOpen: false, authPrompts: [], dialogs: [], pendingLaunches: [] });
  el = document.createElement("div");
  document.body.appendChild(el);
  root = createRoot(el);
  await act(async () => root.render(<Frame />));
  await settle();
});

afterEach(async () => {
  await act(async () => root.unmount());
  el.remove();
});

const dialogTitle = () => el.querySelector('[role="dialog"] h2')?.textContent ?? null;

describe("opening the settings", () => {
  it("Ctrl+, opens them, Escape closes them; not while another dialog is open", async () => {
    key({ key: ",", ctrlKey: true });
    expect(useUi.getState().panel).toBe("settings");
    await vi.waitFor(async () => {
      await settle();
      expect(dialogTitle()).toBe("Settings");
    });
    act(() => el.querySelector('[role="dialog"]')!.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })));
    expect(useUi.getState().panel).toBeNull();
    act(() => useUi.getState().openEditor({ mode: "quick", host: null, profile: null, folderId: null }));
    key({ key: ",", ctrlKey: true });
    expect(useUi.getState().panel).toBeNull();
  });

  it("the title bar button and the search palette action open them", async () => {
    const button = el.querySelector('button[title="Settings"], button[aria-label="Settings"]') as HTMLButtonElement;
    expect(button.disabled).toBe(false);
    act(() => button.click());
    expect(useUi.getState().panel).toBe("settings");
    act(() => useUi.getState().setPanel(null));
    key({ key: "K", ctrlKey: true, shiftKey: true });
    await settle();
    const input = el.querySelector("input") as HTMLInputElement;
    act(() => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(input, "settings");
      input.dispatchEvent(new Event("input", { bubbles: true }));
    });
    act(() => input.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true })));
    await settle();
    expect(useUi.getState().panel).toBe("settings");
  });
});
