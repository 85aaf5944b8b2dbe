// @vitest-environment happy-dom
// A tab of the strip drags as a tab: pressing or double-clicking it never
// moves or maximizes the window; only an empty part of the title bar does.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { TitleBar } from "../../src/components/TitleBar";
import { TabDockLayer } from "../../src/components/TabDocking";
import { useTabDrag } from "../../src/stores/tabDrag";
import { useWorkspace, type Tab } from "../../src/stores/workspace";
import { FakeBridge } from "../support/fakeBridge";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const tab = (id: string): Tab => ({
  id, title: `tab ${id}`, kind: "local", hostId: null, quickConfig: null, colorTag: "#a1a1aa", viewMode: "terminal",
  activePaneId: null, terminalOpened: true,
});

let bridge: FakeBridge;
let root: Root;
let el: HTMLDivElement;

beforeEach(async () => {
  bridge = new FakeBridge().install().on("plugin:window|is_maximized", () => false);
  useTabDrag.setState({ drag: null, notice: null });
  useWorkspace.setState({ tabs: [tab("a"), tab("b"), { ...tab("docked"), ownerTabId: "a" }], activeTabId: "a", panes: {} });
  el = document.createElement("div");
  document.body.appendChild(el);
  root = createRoot(el);
  await act(async () => root.render(<><TitleBar /><TabDockLayer /></>));
});

afterEach(async () => {
  await act(async () => root.unmount());
  el.remove();
});

const tabEl = (title: string) => [...el.querySelectorAll<HTMLElement>("[data-testid='tab']")].find((t) => t.textContent?.includes(title))!;
const windowOps = () => bridge.calls.map((c) => c.cmd).filter((c) => c === "plugin:window|start_dragging" || c === "plugin:window|toggle_maximize");
const mouse = (target: Element, detail: number) =>
  act(() => target.dispatchEvent(new MouseEvent("mousedown", { bubbles: true, button: 0, detail })));
const pointer = (target: EventTarget, type: string, x: number, y: number) =>
  act(() => target.dispatchEvent(new PointerEvent(type, { bubbles: true, button: 0, clientX: x, clientY: y })));

describe("the tab strip and the window", () => {
  it("shows only the tabs of the strip, not files views docked in a tab", () => {
    expect([...el.querySelectorAll("[data-testid='tab']")].map((t) => t.textContent)).toEqual(["tab a", "tab b"]);
  });

  it.each([
    ["a press on a tab", () => tabEl("tab b"), 1, []],
    ["a double click on a tab", () => tabEl("tab b"), 2, []],
    ["a press on the tab's title", () => tabEl("tab b").querySelector("span.truncate")!, 1, []],
    ["a press on the empty strip", () => el.querySelector("[data-testid='tab-strip']")!, 1, ["plugin:window|start_dragging"]],
    ["a double click on the empty strip", () => el.querySelector("[data-testid='tab-strip']")!, 2, ["plugin:window|toggle_maximize"]],
  ])("%s", async (_, target, detail, ops) => {
    await mouse(target(), detail as number);
    expect(windowOps()).toEqual(ops);
  });

  it("a press that travels drags the tab; its release neither moves the window nor chooses the tab", async () => {
    const b = tabEl("tab b");
    await pointer(b, "pointerdown", 100, 20);
    await pointer(window, "pointermove", 103, 21);
    expect(useTabDrag.getState().drag).toBeNull();
    await pointer(window, "pointermove", 140, 300);
    expect(useTabDrag.getState().drag).toMatchObject({ sourceTabId: "b", x: 140, y: 300 });
    expect(el.querySelector("[data-testid='tab-drag-ghost']")?.textContent).toBe("tab b");
    // The release and its click come in one task, as the browser sends them.
    await act(() => {
      window.dispatchEvent(new PointerEvent("pointerup", { bubbles: true, button: 0, clientX: 140, clientY: 300 }));
      b.click();
    });
    expect(useTabDrag.getState().drag).toBeNull();
    expect(useWorkspace.getState().activeTabId).toBe("a");
    expect(windowOps()).toEqual([]);
    // A plain click still chooses it.
    await new Promise((r) => setTimeout(r, 0));
    await act(() => b.click());
    expect(useWorkspace.getState().activeTabId).toBe("b");
  });

  it("a drag whose strip goes away ends with it, docking nothing", async () => {
    await pointer(tabEl("tab b"), "pointerdown", 100, 20);
    await pointer(window, "pointermove", 160, 300);
    expect(el.querySelector("[data-testid='tab-drag-shield']")).not.toBeNull();
    await act(async () => root.render(<TabDockLayer />));
    expect(useTabDrag.getState().drag).toBeNull();
    expect(el.querySelector("[data-testid='tab-drag-shield']")).toBeNull();
    await pointer(window, "pointermove", 200, 300);
    expect(useTabDrag.getState().drag).toBeNull();
  });

  it("Escape during a drag cancels it", async () => {
    await pointer(tabEl("tab b"), "pointerdown", 100, 20);
    await pointer(window, "pointermove", 160, 300);
    expect(useTabDrag.getState().drag).not.toBeNull();
    await act(() => window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true })));
    expect(useTabDrag.getState().drag).toBeNull();
    await pointer(window, "pointermove", 200, 300);
    expect(useTabDrag.getState().drag).toBeNull();
  });
});
