// @vitest-environment happy-dom
// A notice that floats over the page is drawn on an opaque surface in both
// themes: the text under it must not show through its own. For every piece
// of a notice's text, the nearest background under it (its own element's or
// an ancestor's) is resolved against the stylesheet, through the theme
// variables of the dark and the light theme, down to the colour at the
// bottom of that background.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { TitleBar } from "../../src/components/TitleBar";
import { DockOverlay, TabDockLayer } from "../../src/components/TabDocking";
import type { PaneLeaf } from "../../src/lib/paneTree";
import { useTabDrag } from "../../src/stores/tabDrag";
import { useWorkspace, type Tab } from "../../src/stores/workspace";
import { FakeBridge } from "../support/fakeBridge";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const css = readFileSync(join(__dirname, "../../src/index.css"), "utf8").replace(/\/\*[\s\S]*?\*\//g, "");

/** The declarations of every block whose selector (or at-rule) is `head`. */
function declarations(head: (h: string) => boolean): Map<string, string> {
  const out = new Map<string, string>();
  for (const [, h, body] of css.matchAll(/([^{};]+)\{([^{}]*)\}/g)) {
    if (!head(h.trim())) continue;
    for (const [, name, value] of body.matchAll(/([\w-]+)\s*:\s*([^;]+);/g)) out.set(name, value.trim());
  }
  return out;
}

const dark = declarations((h) => h.split(",").map((s) => s.trim()).includes(':root[data-theme="dark"]'));
const light = new Map([...dark, ...declarations((h) => h === ':root[data-theme="light"]')]);
const themeColours = declarations((h) => h === "@theme inline");

/** Splits at the commas that are not inside parentheses. */
function layers(value: string): string[] {
  const out = [""];
  let depth = 0;
  for (const c of value) {
    if (c === "(") depth++;
    if (c === ")") depth--;
    if (c === "," && depth === 0) out.push("");
    else out[out.length - 1] += c;
  }
  return out.map((s) => s.trim());
}

function resolve(value: string, theme: Map<string, string>): string {
  const v = /^var\((--[\w-]+)\)$/.exec(value);
  return v ? resolve(theme.get(v[1]) ?? themeColours.get(v[1]) ?? "unset", theme) : value;
}

/** The colour at the bottom of a class's background, or null when the class draws none. */
function backgroundColour(cls: string, theme: Map<string, string>): string | null {
  const utility = declarations((h) => h === `@utility ${cls}`);
  const value = utility.get("background") ?? utility.get("background-color") ?? (cls.startsWith("bg-") ? themeColours.get(`--color-${cls.slice(3)}`) : undefined);
  return value === undefined ? null : resolve(layers(value).at(-1)!, theme);
}

const opaque = (colour: string) =>
  /^#([0-9a-f]{3}|[0-9a-f]{6})$/i.test(colour) || /^rgb\(\s*\d+\s*,\s*\d+\s*,\s*\d+\s*\)$/.test(colour);

/** The backgrounds an element draws itself, one per class that draws one. */
const ownBackgrounds = (e: Element, theme: Map<string, string>) =>
  [...e.classList].map((c) => backgroundColour(c, theme)).filter((c) => c !== null);

/** Each piece of text in `notice` with the backgrounds of the nearest element at or above it that draws one. */
function backgroundsUnderText(notice: Element, theme: Map<string, string>): [string, string[]][] {
  const out: [string, string[]][] = [];
  const walk = document.createTreeWalker(notice, NodeFilter.SHOW_TEXT);
  for (let text = walk.nextNode(); text; text = walk.nextNode()) {
    if (!text.textContent?.trim()) continue;
    let e: Element | null = text.parentElement;
    while (e && ownBackgrounds(e, theme).length === 0) e = e.parentElement;
    out.push([text.textContent, e ? ownBackgrounds(e, theme) : []]);
  }
  return out;
}

const tab = (id: string): Tab => ({
  id, title: `tab ${id}`, kind: "local", hostId: null, quickConfig: null, colorTag: "#a1a1aa", viewMode: "terminal",
  activePaneId: null, terminalOpened: true,
});

const pane: PaneLeaf = {
  kind: "pane", paneId: "a1", title: "a1", subtitle: "", protocol: "local", hostId: null, quickConfig: null, tmuxAttachment: null,
};

/** Tab b dragged to (x, y) with a and b both tabs of connected SSH terminals, so that a takes it. */
async function dragLiveTab(x: number, y: number) {
  const ssh = (t: Tab, paneId: string): Tab => ({ ...t, kind: "ssh", splitTree: { ...pane, paneId, protocol: "ssh" }, activePaneId: paneId });
  await act(() => {
    useWorkspace.setState({
      tabs: [ssh(tab("a"), "a1"), ssh(tab("b"), "b1")],
      panes: { a1: { sessionId: "s-a1", state: "connected" }, b1: { sessionId: "s-b1", state: "connected" } },
    });
    useTabDrag.getState().begin("b", x, y);
  });
}

/** Tab a's pane area: 800 × 600 from y = 100, so the strip above it is no drop spot. */
function PaneArea() {
  const area = { current: null as HTMLDivElement | null };
  return (
    <div ref={(d) => {
      if (d) d.getBoundingClientRect = () => ({ left: 0, top: 100, right: 800, bottom: 700, width: 800, height: 600, x: 0, y: 100, toJSON: () => ({}) });
      area.current = d;
    }}>
      <DockOverlay tabId="a" node={pane} area={area} visible />
    </div>
  );
}

let root: Root;
let el: HTMLDivElement;

beforeEach(async () => {
  new FakeBridge().install()
    .on("plugin:window|is_maximized", () => false)
    .on("plugin:window|is_fullscreen", () => {
      throw new Error("no full screen here");
    });
  useWorkspace.setState({ tabs: [tab("a"), tab("b")], activeTabId: "a", panes: {} });
  el = document.createElement("div");
  document.body.appendChild(el);
  root = createRoot(el);
  await act(async () => root.render(<><TitleBar /><TabDockLayer /><PaneArea /></>));
});

afterEach(async () => {
  await act(async () => root.unmount());
  el.remove();
  useTabDrag.setState({ drag: null, notice: null });
});

describe("floating notices", () => {
  it.each<[string, () => Promise<void>, string]>([
    ["a refused docking", async () => act(() => useTabDrag.getState().refuse("noTarget", "a")), "[data-testid='dock-notice']"],
    ["a dragged tab off any drop spot", async () => act(() => useTabDrag.getState().begin("b", 10, 10)), "[data-testid='tab-drag-ghost']"],
    // Tab b is a local shell: tab a's pane refuses it.
    ["a drop target that refuses the dragged tab", async () => act(() => useTabDrag.getState().begin("b", 400, 400)), "[data-testid='dock-target'][data-refused]"],
    ["a drop target that takes the dragged tab beside a pane", () => dragLiveTab(400, 400), "[data-testid='dock-target'][data-pane='a1']:not([data-refused])"],
    // At the area's edge: beside every pane of the tab.
    ["a drop target that takes the dragged tab beside the whole tab", () => dragLiveTab(5, 400), "[data-testid='dock-target'][data-pane='']:not([data-refused])"],
    ["full screen that failed", async () => {
      await act(async () => {
        window.dispatchEvent(new KeyboardEvent("keydown", { key: "F11", bubbles: true, cancelable: true }));
        await new Promise((r) => setTimeout(r, 20));
      });
    }, "[data-testid='title-bar-notice']"],
  ])("%s is opaque in both themes", async (_, show, selector) => {
    await show();
    const notice = el.querySelector<HTMLElement>(selector);
    expect(notice).not.toBeNull();
    for (const theme of [dark, light]) {
      const pieces = backgroundsUnderText(notice!, theme);
      expect(pieces).not.toHaveLength(0);
      for (const [text, colours] of pieces) {
        expect(colours, text).toHaveLength(1);
        expect(opaque(colours[0]!), `${colours[0]} under "${text}"`).toBe(true);
      }
    }
  });
});
