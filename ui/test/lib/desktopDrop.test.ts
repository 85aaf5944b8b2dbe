// @vitest-environment happy-dom
// What a desktop drop becomes on the page: the payload read strictly, paths
// quoted for a shell the way desktop terminals paste them, and the drop
// handed to whatever is under its point, else to the files view on screen.
import { describe, expect, it } from "vitest";
import {
  carriesFiles, deliverDrop, onDropAt, onUnclaimedDrop, pastedPaths, readDrop, shellQuote, takesDropAt, watchPageDrags, type DesktopDrop,
} from "../../src/lib/desktopDrop";

describe("quoting for a shell", () => {
  it.each([
    ["/tmp/a.txt", "'/tmp/a.txt'"],
    ["/tmp/it's here", "'/tmp/it'\\''s here'"],
    ["/tmp/$(rm -rf ~)`x`;|&", "'/tmp/$(rm -rf ~)`x`;|&'"],
    ["/tmp/two\nlines", "'/tmp/two\nlines'"],
    ["/tmp/''", "'/tmp/'\\'''\\'''"],
  ])("%j", (path, want) => expect(shellQuote(path)).toBe(want));

  it("pastes each path quoted, blank-separated, with a blank after; nothing for none", () => {
    expect(pastedPaths(["/a b", "/c"])).toBe("'/a b' '/c' ");
    expect(pastedPaths([])).toBe("");
  });
});

describe("telling a desktop drag from the page's own", () => {
  const drag = (types: string[]) => {
    const e = new Event("dragover") as DragEvent;
    Object.defineProperty(e, "dataTransfer", { value: { types } });
    return e;
  };
  it("takes a file manager's drag by its formats as WebKitGTK names them, never one that began on the page", () => {
    watchPageDrags(document);
    const cases: [string[], boolean][] = [
      [["text/uri-list", "text/html"], true],
      [["Files"], true],
      [["application/x-tarnfield-paths"], false],
      [["text/plain"], false],
    ];
    for (const [types, want] of cases) expect(carriesFiles(drag(types)), types.join()).toBe(want);
    document.dispatchEvent(new Event("dragstart"));
    expect(carriesFiles(drag(["text/uri-list"]))).toBe(false);
    document.dispatchEvent(new Event("dragend"));
    expect(carriesFiles(drag(["text/uri-list"]))).toBe(true);
  });
});

describe("the shell's payload", () => {
  it.each([
    [{ paths: ["/a"], refused: [], x: 1, y: 2 }, { paths: ["/a"], refused: [], x: 1, y: 2 }],
    [{ paths: ["/a"], refused: [], x: "1", y: 2 }, null],
    [{ paths: [1], refused: [], x: 1, y: 2 }, null],
    [{ paths: ["/a"], x: 1, y: 2 }, null],
    [null, null],
    ["/a", null],
  ])("%j", (payload, want) => expect(readDrop(payload)).toEqual(want));
});

describe("delivery", () => {
  const drop: DesktopDrop = { paths: ["/a"], refused: [], x: 5, y: 6 };

  it("goes to the nearest marked ancestor of the element under the point, only while registered", () => {
    const outer = document.createElement("div");
    outer.setAttribute("data-drop-target", "pane:p1");
    const inner = document.createElement("span");
    outer.appendChild(inner);
    const got: DesktopDrop[] = [];
    let asked: number[] = [];
    const root = { elementFromPoint: (x: number, y: number) => ((asked = [x, y]), inner) } as unknown as Document;
    const off = onDropAt("pane:p1", (d) => got.push(d));
    expect(deliverDrop(drop, root)).toBe(true);
    expect(asked).toEqual([5, 6]);
    expect(got).toEqual([drop]);
    off();
    expect(deliverDrop(drop, root)).toBe(false);
    expect(deliverDrop(drop, { elementFromPoint: () => null } as unknown as Document)).toBe(false);
    expect(got).toHaveLength(1);
  });

  it("lands where no target takes it with the files view shown, the last one shown first; a target under the point still wins", () => {
    const pane = document.createElement("div");
    pane.setAttribute("data-drop-target", "pane:p2");
    const bar = document.createElement("div");
    // Marked, but nothing registered there takes drops.
    const stale = document.createElement("div");
    stale.setAttribute("data-drop-target", "files:gone");
    const at = (el: Element) => ({ elementFromPoint: () => el }) as unknown as Document;
    const got: string[] = [];
    const offPane = onDropAt("pane:p2", () => got.push("pane"));
    expect([takesDropAt(bar), takesDropAt(stale), takesDropAt(pane), takesDropAt(null)]).toEqual([false, false, true, false]);
    expect(deliverDrop(drop, at(bar))).toBe(false);

    const offFirst = onUnclaimedDrop(() => got.push("first"));
    const offSecond = onUnclaimedDrop(() => got.push("second"));
    expect([takesDropAt(bar), takesDropAt(stale), takesDropAt(null)]).toEqual([true, true, true]);
    for (const el of [bar, stale, pane]) expect(deliverDrop(drop, at(el))).toBe(true);
    expect(deliverDrop(drop, { elementFromPoint: () => null } as unknown as Document)).toBe(true);
    // A dialog covers the view: a drop on it or its shade goes nowhere.
    const shade = document.createElement("div");
    shade.setAttribute("data-drop-target", "none");
    const field = document.createElement("input");
    shade.appendChild(field);
    expect([takesDropAt(shade), takesDropAt(field), deliverDrop(drop, at(field))]).toEqual([false, false, false]);
    offSecond();
    deliverDrop(drop, at(bar));
    offFirst();
    offPane();
    expect(deliverDrop(drop, at(bar))).toBe(false);
    expect(got).toEqual(["second", "second", "pane", "second", "first"]);
  });
});
