import { describe, expect, it } from "vitest";
import { applyPreset, layoutTree, leaves, movePane, removePane, setRatio, splitPane, type PaneLeaf, type PaneNode } from "../../src/lib/paneTree";
import { bufferExportText, CastRecorder, classifyLogLine, exportBaseName, insertionText, recentOutput } from "../../src/lib/terminalText";
import { broadcastSessionIds, pushHistory } from "../../src/lib/broadcast";
import { paletteEntries } from "../../src/lib/palette";
import type { HostEntry } from "../../src/api/records";

let n = 0;
const id = () => `s${++n}`;
const leaf = (paneId: string): PaneLeaf => ({ kind: "pane", paneId, title: paneId, subtitle: "", protocol: "local", hostId: null, quickConfig: null, tmuxAttachment: null });
const order = (t: PaneNode | undefined) => leaves(t).map((l) => l.paneId);

describe("pane tree", () => {
  it("splits, moves and collapses", () => {
    let t: PaneNode = leaf("a");
    t = splitPane(t, "a", leaf("b"), "horizontal", id);
    t = splitPane(t, "b", leaf("c"), "vertical", id);
    expect(order(t)).toEqual(["a", "b", "c"]);
    expect(order(movePane(t, "c", -1))).toEqual(["a", "c", "b"]);
    expect(order(movePane(t, "a", -1))).toEqual(["a", "b", "c"]);
    t = removePane(t, "b")!;
    expect(t.kind === "split" && t.second.kind === "pane" && t.second.paneId).toBe("c");
    expect(removePane(removePane(t, "a")!, "c")).toBeUndefined();
  });

  it("clamps divider ratios and lays panes out to cover the area", () => {
    let t = splitPane(leaf("a"), "a", leaf("b"), "horizontal", id);
    const sid = t.kind === "split" ? t.splitId : "";
    t = setRatio(t, sid, 0.99);
    expect(t.kind === "split" && t.ratio).toBe(0.85);
    const grid = applyPreset(splitPane(splitPane(t, "b", leaf("c"), "vertical", id), "c", leaf("d"), "vertical", id), "grid", null, id);
    const area = layoutTree(grid).panes.reduce((s, p) => s + p.rect.w * p.rect.h, 0);
    expect(area).toBeCloseTo(1);
    const main = applyPreset(grid, "mainLeft", "c", id);
    const first = layoutTree(main).panes[0];
    expect([first.leaf.paneId, first.rect.w]).toEqual(["c", 0.62]);
    expect(order(applyPreset(grid, "rows", null, id))).toEqual(["a", "b", "c", "d"]);
  });
});

describe("terminal text", () => {
  it("names exports after the pane title and UTC time", () => {
    expect(exportBaseName("root@db 1/prod", new Date(Date.UTC(2025, 2, 4, 5, 6, 7)))).toBe("root_db_1_prod-2025-03-04-05-06-07");
    expect(bufferExportText(["a", "b", "", ""])).toBe("a\nb\n");
  });

  // Letters and digits of any script stay; every other run becomes one "_".
  it.each([
    ["ü", "ü"],
    ["生产服务器", "生产服务器"],
    ["生产 / 数据库", "生产_数据库"],
    ["web-01.prod_eu", "web-01.prod_eu"],
    ["٣ серверы", "٣_серверы"],
    ["tmux · main", "tmux_main"],
    ["a\u{1F600}\u{1F600}b", "a_b"],
    ["²", "_"],
    ["", "session"],
  ])("export name of the title %j", (title, name) => {
    expect(exportBaseName(title, new Date(0))).toBe(`${name}-1970-01-01-00-00-00`);
  });

  it("records asciicast v2 with split UTF-8 sequences decoded whole", () => {
    let now = 0;
    const rec = new CastRecorder(() => now, () => 1_700_000_000_500);
    const euro = new TextEncoder().encode("€");
    now = 1234.56789;
    rec.push(euro.slice(0, 1));
    rec.push(euro.slice(1));
    const [header, event] = rec.finish({ title: "t" }).trimEnd().split("\n").map((l) => JSON.parse(l));
    expect(header).toEqual({ version: 2, width: 80, height: 24, timestamp: 1_700_000_000, title: "t" });
    expect(event).toEqual([1.2346, "o", "€"]);
  });

  it.each([
    ["ERROR: disk full", "error"],
    ["npm ERR! code", "error"],
    ["Traceback (most recent call last):", "error"],
    ["raise ValueError('x')", "error"],
    ["java.lang.NullPointerException", "error"],
    ["构建失败", "error"],
    ["DeprecationWarning: old api", "warning"],
    ["[warn] slow", "warning"],
    ["terror, forewarned, failsafe", null],
    ["all good", null],
  ])("log line %j is %s", (line, level) => {
    expect(classifyLogLine(line)).toBe(level);
  });

  it("wraps inserted commands in bracketed paste when the terminal asks for it", () => {
    expect(insertionText("ls", true, true)).toBe("\x1b[200~ls\x1b[201~\r");
    expect(insertionText("ls", false, false)).toBe("ls");
    expect(recentOutput([...Array(50).keys()].map((i) => (i % 10 === 0 ? " " : `l${i}`)))).toBe(
      [...Array(45).keys()].map((i) => i + 5).filter((i) => i % 10 !== 0).map((i) => `l${i}`).slice(-40).join("\n"),
    );
  });
});

describe("broadcast", () => {
  it("sends to each session once, own first, and keeps 40 distinct commands newest first", () => {
    expect(broadcastSessionIds("a", ["b", null, "a", "b", "c"])).toEqual(["a", "b", "c"]);
    let h: string[] = [];
    for (let i = 0; i < 45; i++) h = pushHistory(h, `cmd${i % 42}`);
    expect(h).toHaveLength(40);
    expect(h[0]).toBe("cmd2");
    expect(pushHistory(h, "  ")).toBe(h);
  });
});

describe("search palette", () => {
  const host = { id: "h", label: "kube-master", host: "10.0.0.1", port: 22, username: "", protocol: "ssh", group: "", folderId: null, proxyJump: null, ftpsImplicit: false } as unknown as HostEntry;
  const actions = [
    { id: "linuxCommands" as const, label: "Linux commands", keywords: [] },
    { id: "toggleSync" as const, label: "Toggle synchronized input", keywords: ["sync"] },
  ];
  it("lists tabs, then hosts, then actions; container words offer Linux commands", () => {
    const e = paletteEntries({ query: "kubectl", tabs: [{ id: "t", title: "kubectl logs" }], hosts: [host], folders: [], actions, hasTerminals: false });
    expect(e.map((x) => x.kind)).toEqual(["tab", "action"]);
    const s = paletteEntries({ query: "sync", tabs: [], hosts: [], folders: [], actions, hasTerminals: false });
    expect(s).toEqual([]);
  });
});
