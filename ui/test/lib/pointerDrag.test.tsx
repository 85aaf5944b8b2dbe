// @vitest-environment happy-dom
// Following a press of the pointer: when it becomes a drag, what a release,
// Escape, a cancelled pointer or the owner going away do, and that nothing is
// left listening after any of them.
import { act, useEffect } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { followPointer, usePointerDrag, type DragSteps, type Point } from "../../src/lib/pointerDrag";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let log: string[];
const steps = (threshold?: number): DragSteps => ({
  threshold,
  start: (at) => log.push(`start ${at.clientX},${at.clientY}`),
  move: (ev) => log.push(`move ${ev.clientX},${ev.clientY}`),
  drop: (ev) => log.push(`drop ${ev.clientX},${ev.clientY}`),
  cancel: () => log.push("cancel"),
  end: (dragged) => log.push(`end ${dragged}`),
});
const pointer = (type: string, x = 0, y = 0, target: EventTarget = window) =>
  target.dispatchEvent(new PointerEvent(type, { bubbles: true, cancelable: true, clientX: x, clientY: y }));
const escape = () => {
  const e = new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true });
  window.dispatchEvent(e);
  return e;
};
const press: Point = { clientX: 100, clientY: 100 };

beforeEach(() => {
  log = [];
});

describe("a press followed", () => {
  it.each<[string, number | undefined, () => void, string[]]>([
    ["short of the threshold, then let go: no drag", 6, () => {
      pointer("pointermove", 103, 104);
      pointer("pointerup", 103, 104);
    }, ["end false"]],
    ["past the threshold: drags from that move, drops where let go", 6, () => {
      pointer("pointermove", 103, 104);
      pointer("pointermove", 104, 105);
      pointer("pointermove", 120, 100);
      pointer("pointerup", 121, 101);
    }, ["start 104,105", "move 104,105", "move 120,100", "drop 121,101", "end true"]],
    ["with no threshold: drags from the press, even let go unmoved", undefined, () => {
      pointer("pointerup", 100, 100);
    }, ["start 100,100", "drop 100,100", "end true"]],
    ["Escape during the drag cancels it", 6, () => {
      pointer("pointermove", 130, 100);
      escape();
      pointer("pointermove", 140, 100);
      pointer("pointerup", 140, 100);
    }, ["start 130,100", "move 130,100", "cancel", "end true"]],
    ["Escape before the drag began is not its own: the press goes on", 6, () => {
      escape();
      pointer("pointermove", 130, 100);
      pointer("pointerup", 130, 100);
    }, ["start 130,100", "move 130,100", "drop 130,100", "end true"]],
    ["a cancelled pointer cancels the drag", 0, () => {
      pointer("pointermove", 110, 100);
      pointer("pointercancel");
      pointer("pointerup", 140, 100);
    }, ["start 100,100", "move 110,100", "cancel", "end true"]],
    ["a cancelled pointer before the drag just ends the press", 6, () => {
      pointer("pointercancel");
      pointer("pointermove", 140, 100);
    }, ["end false"]],
  ])("%s", (_, threshold, act_, expected) => {
    followPointer(press, steps(threshold));
    act_();
    expect(log).toEqual(expected);
  });

  it("takes Escape from the rest of the page only during the drag", () => {
    followPointer(press, steps(6));
    expect(escape().defaultPrevented).toBe(false);
    pointer("pointermove", 130, 100);
    let reached = false;
    const other = () => (reached = true);
    document.addEventListener("keydown", other);
    try {
      expect(escape().defaultPrevented).toBe(true);
      expect(reached).toBe(false);
    } finally {
      document.removeEventListener("keydown", other);
    }
  });

  it("sees moves and the release that something under the pointer stops", () => {
    const under = document.createElement("div");
    document.body.appendChild(under);
    const swallow = (e: Event) => e.stopPropagation();
    for (const type of ["pointermove", "pointerup"]) under.addEventListener(type, swallow);
    try {
      followPointer(press, steps(0));
      pointer("pointermove", 110, 100, under);
      pointer("pointerup", 120, 100, under);
    } finally {
      under.remove();
    }
    expect(log).toEqual(["start 100,100", "move 110,100", "drop 120,100", "end true"]);
  });

  it("stops when asked: a drag is cancelled, and nothing listens afterwards", () => {
    const stop = followPointer(press, steps(0));
    stop();
    stop();
    pointer("pointermove", 140, 100);
    pointer("pointerup", 140, 100);
    expect(escape().defaultPrevented).toBe(false);
    expect(log).toEqual(["start 100,100", "cancel", "end true"]);
  });
});

describe("a press followed by a component", () => {
  let el: HTMLDivElement;
  let follow: ((press: Point, steps: DragSteps) => void) | null;
  function Owner() {
    const f = usePointerDrag();
    useEffect(() => {
      follow = f;
    }, [f]);
    return null;
  }
  const mount = () => {
    el = document.createElement("div");
    const root = createRoot(el);
    act(() => root.render(<Owner />));
    return root;
  };

  afterEach(() => {
    follow = null;
  });

  it("is cancelled when the component goes away, and nothing listens afterwards", () => {
    const root = mount();
    follow!(press, steps(6));
    pointer("pointermove", 130, 100);
    act(() => root.unmount());
    pointer("pointermove", 140, 100);
    pointer("pointerup", 140, 100);
    expect(log).toEqual(["start 130,100", "move 130,100", "cancel", "end true"]);
  });

  it("follows one press at a time: a new press cancels the one before", () => {
    const root = mount();
    follow!(press, steps(0));
    follow!({ clientX: 5, clientY: 5 }, steps(0));
    pointer("pointerup", 7, 7);
    act(() => root.unmount());
    expect(log).toEqual(["start 100,100", "cancel", "end true", "start 5,5", "drop 7,7", "end true"]);
  });

  it("after a press has ended, going away cancels nothing", () => {
    const root = mount();
    follow!(press, steps(0));
    pointer("pointerup", 100, 100);
    act(() => root.unmount());
    expect(log).toEqual(["start 100,100", "drop 100,100", "end true"]);
  });
});
