// @vitest-environment happy-dom
// The sidebar's two drags: its edge sets the width (kept when let go, put
// back on Escape or a cancelled pointer), and a host dragged a few pixels
// moves into the folder it is let go on, or nowhere after Escape.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { HostEntry } from "../../../src/api/records";
import { Divider } from "../../../src/components/sidebar/Divider";
import { useHostDrag } from "../../../src/components/sidebar/useHostDrag";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root;
let el: HTMLDivElement;
const pointer = (target: EventTarget, type: string, x: number, y = 100) =>
  act(() => target.dispatchEvent(new PointerEvent(type, { bubbles: true, cancelable: true, button: 0, clientX: x, clientY: y })));
const escape = () => act(() => window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true })));

beforeEach(() => {
  el = document.createElement("div");
  document.body.appendChild(el);
  root = createRoot(el);
});

afterEach(() => {
  act(() => root.unmount());
  el.remove();
});

describe("the sidebar's edge", () => {
  let calls: [number, boolean][];
  const edge = () => el.firstElementChild!;
  beforeEach(() => {
    calls = [];
    // The window is 1024 pixels wide in this DOM: x = 256 is a ratio of 0.25.
    act(() => root.render(<Divider ratio={0.2} onRatio={(r, persist) => calls.push([r, persist])} />));
  });

  it.each<[string, () => Promise<unknown>, [number, boolean][]]>([
    ["let go: the width is kept and stored", () => pointer(window, "pointerup", 256), [[0.25, false], [0.25, true]]],
    ["Escape: the width goes back and nothing is stored", escape, [[0.25, false], [0.2, false]]],
    ["a cancelled pointer: the same", () => pointer(window, "pointercancel", 0), [[0.25, false], [0.2, false]]],
    ["the sidebar goes away: the same", async () => act(() => root.render(<></>)), [[0.25, false], [0.2, false]]],
  ])("dragged, then %s", async (_, end, expected) => {
    await pointer(edge(), "pointerdown", 204.8);
    await pointer(window, "pointermove", 256);
    await end();
    // Nothing follows the pointer afterwards.
    await pointer(window, "pointermove", 512);
    await pointer(window, "pointerup", 512);
    expect(calls).toEqual(expected);
  });
});

describe("a host dragged to a folder", () => {
  const host = { id: "h1", label: "web" } as HostEntry;
  let moved: [string, string | null][];
  let drag: ReturnType<typeof useHostDrag>["drag"];
  function Rows() {
    const d = useHostDrag((h, folderId) => moved.push([h.id, folderId]));
    drag = d.drag;
    return (
      <>
        <div data-testid="host" onPointerDown={(e) => d.startPointer(host, e)} />
        <div data-drop="f1" data-testid="folder" />
      </>
    );
  }
  beforeEach(() => {
    moved = [];
    act(() => root.render(<Rows />));
    // The folder row is under every point.
    document.elementFromPoint = () => el.querySelector("[data-testid='folder']");
  });

  it.each<[string, () => Promise<unknown>, [string, string | null][]]>([
    ["let go on the folder: moves there", () => pointer(window, "pointerup", 110), [["h1", "f1"]]],
    ["Escape: moves nowhere", escape, []],
  ])("%s", async (_, end, expected) => {
    await pointer(el.querySelector("[data-testid='host']")!, "pointerdown", 100);
    await pointer(window, "pointermove", 103);
    expect(drag).toBeNull();
    await pointer(window, "pointermove", 110);
    expect(drag).toMatchObject({ host: { id: "h1" }, over: "f1" });
    await end();
    await pointer(window, "pointerup", 110);
    expect(drag).toBeNull();
    expect(moved).toEqual(expected);
  });
});
