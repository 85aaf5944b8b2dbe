// The workspace library and the ways into and out of it: stored entries,
// files, "New workspace", "Save current tab", and matching profiles to saved
// hosts when a workspace opens.
import { beforeEach, describe, expect, it } from "vitest";
import type { HostEntry } from "../../src/api/records";
import { workspaceProblemText } from "../../src/features/workspaceProblems";
import { en } from "../../src/i18n/en";
import { leaves, type PaneLeaf, type PaneNode } from "../../src/lib/paneTree";
import { hostLeaves, type WorkspaceDocument } from "../../src/lib/workspaceDocument";
import {
  exportText, importText, isError, parseLibrary, planOpen, profileOf, profileStatuses, renameEntry,
  workspaceFromHosts, workspaceFromTab, type LibraryProblem, type TabShape,
} from "../../src/lib/workspaceLibrary";
import { useWorkspace } from "../../src/stores/workspace";
import { reusableSession } from "../../src/stores/fileConnections";
import { FakeBridge } from "../support/fakeBridge";

/** A refusal as the English interface words it; null for none. */
const english = (p: LibraryProblem) => workspaceProblemText(p, en.workspaceUI.errors);
const refusal = (r: unknown) => (isError(r) ? english(r.error) : null);
const UNREADABLE = "The saved workspace library could not be loaded.";

const host = (label: string, over: Partial<HostEntry> = {}): HostEntry => ({
  id: `id-${label}`, label, group: "", folderId: null, protocol: "ssh", host: `${label}.example`, port: 22, username: "ops",
  authType: "agent", hasPassword: false, privateKeyPath: null, hasPassphrase: false, ftpsImplicit: false,
  defaultRemoteDir: null, proxyJump: null, colorTag: "#38bdf8", lastConnectedAt: null, ...over,
});

const web = host("web", { defaultRemoteDir: "/srv/www" });
const db = host("db", { proxyJump: "bastion" });
const bastion = host("bastion", { host: "10.0.0.1" });
const SAVED = [web, db, bastion];

const built = (hosts: HostEntry[], all = SAVED, dir?: string) => {
  const doc = workspaceFromHosts("Prod", hosts, all, dir);
  if (isError(doc)) throw new Error(english(doc.error));
  return doc;
};

describe("stored library", () => {
  const good = built([web]);
  it.each([
    ["nothing stored", null, [], null],
    ["no JSON", "{", [], UNREADABLE],
    ["an object", JSON.stringify({ id: "a", workspace: good }), [], UNREADABLE],
    ["bad entries dropped, good kept in order", JSON.stringify([
      { id: "a", workspace: good },
      { id: "a", workspace: good },
      { id: "x".repeat(65), workspace: good },
      { id: "", workspace: good },
      { id: "v2", workspace: { ...good, version: 2 } },
      "text",
      null,
      { id: "b", workspace: { ...good, name: "Other" } },
    ]), ["a", "b"], null],
  ])("%s", (_, text, ids, error) => {
    const lib = parseLibrary(text);
    expect(lib.entries.map((e) => e.id)).toEqual(ids);
    expect(lib.error && english(lib.error)).toBe(error);
  });

  it("renames through the checker", () => {
    const entries = [{ id: "a", workspace: good }];
    expect(renameEntry(entries, "a", "  Staging  ")).toEqual([{ id: "a", workspace: { ...good, name: "Staging" } }]);
    expect(refusal(renameEntry(entries, "a", "   "))).toBe("Invalid workspace field: name");
    expect(refusal(renameEntry(entries, "a", "x".repeat(81)))).toBe("Invalid workspace field: name");
  });
});

describe("workspace files", () => {
  const doc = built([web, db]);

  it("exports with two-space indent and a line break, and imports back to the same entry", () => {
    const text = exportText(doc);
    expect(text.endsWith("}\n")).toBe(true);
    expect(text.split("\n")[1]).toBe('  "format": "brackwen.workspace",');
    const first = importText([], text, "n1");
    if (isError(first)) throw new Error(english(first.error));
    expect(first.selectedId).toBe("n1");
    // The same document, keys in another order: selected, not added twice.
    const reordered = JSON.stringify(Object.fromEntries(Object.entries(JSON.parse(text)).reverse()));
    const again = importText(first.entries, reordered, "n2");
    if (isError(again)) throw new Error(english(again.error));
    expect(again).toEqual({ entries: first.entries, selectedId: "n1" });
    const other = importText(first.entries, exportText({ ...doc, name: "Other" }), "n3");
    if (isError(other)) throw new Error(english(other.error));
    expect(other.entries.map((e) => e.id)).toEqual(["n3", "n1"]);
  });

  it.each([
    ["version 2", { ...doc, version: 2 }, "Unsupported Brackwen workspace format or version"],
    ["ratio 1", { ...doc, layout: { ...doc.layout, ratio: 1 } }, "Invalid workspace split"],
    ["an unused jump profile", { ...doc, jumpProfiles: [...(doc.jumpProfiles ?? []), profileOf(host("spare"))] }, "Workspace includes an unused jump profile"],
  ])("refuses %s and adds nothing", (_, value, error) => {
    expect(refusal(importText([], JSON.stringify(value), "n"))).toBe(error);
  });

  it("refuses a text over 128 Ki characters as no workspace object", () => {
    const padded = exportText(doc).replace("{", `{${" ".repeat(131072)}`);
    expect(refusal(importText([], padded, "n"))).toBe("Invalid workspace object");
  });
});

describe("new workspace from saved hosts", () => {
  it("lays out the picked hosts with the first as file host and its folder", () => {
    const doc = built([web, db, bastion]);
    expect(doc).toMatchObject({ viewMode: "split", activePane: 0, fileHost: profileOf(web), remoteDir: "/srv/www" });
    expect(doc.layout).toMatchObject({ direction: "horizontal", ratio: 2 / 3, first: { direction: "vertical", ratio: 0.5 } });
    expect(hostLeaves(doc.layout).map((l) => (l as { profile: { label: string } }).profile.label)).toEqual(["web", "db", "bastion"]);
    expect(built([db, web], SAVED, " /tmp ").remoteDir).toBe("/tmp");
    expect(built([db]).remoteDir).toBeUndefined();
  });

  it("carries the saved hosts that routes name by alias, following first hops", () => {
    const gw = host("gw", { proxyJump: "Bastion" });
    const inner = host("inner", { proxyJump: "gw,edge.example:2200" });
    const doc = built([inner], [...SAVED, gw, inner]);
    expect(doc.jumpProfiles?.map((p) => p.label).sort()).toEqual(["bastion", "gw"]);
    expect(built([web]).jumpProfiles).toBeUndefined();
  });

  const ftp = host("files", { protocol: "ftp" });
  it.each([
    ["no host", [], SAVED, "Select 1 to 12 saved SSH hosts"],
    ["13 hosts", Array.from({ length: 13 }, (_, i) => host(`h${i}`)), SAVED, "Select 1 to 12 saved SSH hosts"],
    ["an FTP host", [web, ftp], SAVED, "Select 1 to 12 saved SSH hosts"],
    ["an alias two saved hosts carry", [db], [...SAVED, host("BASTION", { id: "other" })], "Ambiguous local SSH jump alias: bastion"],
    ["a route back to the host itself", [host("loop", { proxyJump: "loop.example" })], SAVED, "Repeated SSH endpoint in jump route: loop.example"],
  ])("refuses %s", (_, picked, all, error) => {
    expect(refusal(workspaceFromHosts("Prod", picked, all))).toBe(error);
  });
});

describe("save current tab", () => {
  const pane = (h: HostEntry | null, id: string, over: Partial<PaneLeaf> = {}): PaneLeaf => ({
    kind: "pane", paneId: id, title: id, subtitle: "", protocol: "ssh", hostId: h?.id ?? null, quickConfig: null, tmuxAttachment: null, ...over,
  });
  const tree: PaneNode = {
    kind: "split", splitId: "s1", direction: "vertical", ratio: 0.3, first: pane(web, "p1"),
    second: { kind: "split", splitId: "s2", direction: "horizontal", ratio: 0.7, first: pane(db, "p2"), second: pane(web, "p3") },
  };
  const tab = (over: Partial<TabShape> = {}): TabShape => ({
    kind: "ssh", title: `  ${"T".repeat(90)}`, hostId: db.id, viewMode: "files", splitTree: tree, activePaneId: "p2", ...over,
  });

  it("keeps directions, ratios, the active pane, the view and the folder", () => {
    const doc = workspaceFromTab(tab(), SAVED, "/var/log");
    if (isError(doc)) throw new Error(english(doc.error));
    expect(doc).toMatchObject({
      name: "T".repeat(80), viewMode: "files", activePane: 1, remoteDir: "/var/log", fileHost: profileOf(db),
      layout: { direction: "vertical", ratio: 0.3, second: { direction: "horizontal", ratio: 0.7 } },
      jumpProfiles: [profileOf(bastion)],
    });
  });

  it("cuts a long name to 80 characters without splitting one", () => {
    const title = `${"T".repeat(79)}\u{1F680}tail`;
    const fromTab = workspaceFromTab(tab({ title }), SAVED, null);
    const fromHosts = workspaceFromHosts(title, [web], SAVED);
    for (const doc of [fromTab, fromHosts]) {
      if (isError(doc)) throw new Error(english(doc.error));
      expect(doc.name).toBe(`${"T".repeat(79)}\u{1F680}`);
    }
  });

  const quick = { protocol: "ssh" as const, host: "h", port: 22, username: "u", authType: "password" as const, password: null, privateKeyPath: null, passphrase: null, ftpsImplicit: false };
  it.each([
    ["no tab", undefined, "Open a saved SSH host first"],
    ["a local tab", tab({ kind: "local", hostId: null }), "Open a saved SSH host first"],
    ["an FTP tab", tab({ kind: "ftp", splitTree: undefined }), "Open a saved SSH host first"],
    ["a folder cluster without a file host", tab({ hostId: null }), "The file pane needs a saved SSH host"],
    ["a file host since deleted", tab({ hostId: "gone" }), "The file pane needs a saved SSH host"],
    ["a quick-connect pane", tab({ splitTree: { ...tree, first: pane(null, "q", { quickConfig: quick }) } }), "Save all SSH hosts in this tab before saving its layout"],
    ["a local pane", tab({ splitTree: { ...tree, first: pane(null, "l", { protocol: "local" }) } }), "Save all SSH hosts in this tab before saving its layout"],
  ])("refuses %s", (_, t, error) => {
    expect(refusal(workspaceFromTab(t, SAVED, null))).toBe(error);
  });
});

describe("opening matches profiles to saved hosts", () => {
  const doc = built([web, db]);
  const twin = host("web-copy", { id: "twin", host: "WEB.example" });

  it.each<[string, HostEntry[], string | null, Record<string, string>]>([
    ["all saved", SAVED, null, { web: "linked", db: "linked", bastion: "jump" }],
    ["a different user", [host("web", { username: "root" }), db, bastion], "Missing local SSH profile: web", { web: "missing" }],
    ["a second candidate of another label", [...SAVED, twin], null, { web: "linked" }],
    ["two candidates, neither of the label", [host("a", { host: "web.example" }), host("b", { host: "web.example" }), db, bastion], "Missing local SSH profile: web", { web: "missing" }],
    ["one candidate of another label", [host("renamed", { host: "web.example" }), db, bastion], null, { web: "linked" }],
    ["a route changed", [web, host("db", { proxyJump: "10.0.0.1" }), bastion], "Missing local SSH profile: db", { db: "missing" }],
    ["a route differing only in case and the default port", [web, host("db", { proxyJump: "BASTION:22" }), bastion], null, { db: "linked" }],
    ["the jump alias moved", [web, db, host("bastion", { host: "10.0.0.9" })], "Resolve the local SSH jump alias conflict: bastion", { bastion: "aliasConflict" }],
    ["the jump alias doubled", [...SAVED, host("Bastion", { id: "b2", host: "10.0.0.1", port: 2222 })], "Resolve the local SSH jump alias conflict: bastion", { bastion: "aliasConflict" }],
  ])("%s", (_, hosts, error, statuses) => {
    const plan = planOpen(doc, hosts);
    if (error) expect(refusal(plan)).toBe(error);
    else if (isError(plan)) throw new Error(english(plan.error));
    else expect(plan.paneHosts.map((h) => h.host.toLowerCase())).toEqual(["web.example", "db.example"]);
    const shown = Object.fromEntries(profileStatuses(doc, hosts).map((s) => [s.profile.label, s.kind]));
    expect(shown).toMatchObject(statuses);
  });

  it("names a missing file host apart from the panes", () => {
    const only = { ...built([web]), fileHost: profileOf(db), jumpProfiles: [profileOf(bastion)] };
    expect(refusal(planOpen(only, [web, bastion]))).toBe("Missing local file profile: db");
  });

  // The back end folds A–Z only when it resolves an alias: a label with the
  // Kelvin sign is another host, not a second "k8s-gw".
  it("folds only ASCII letters when it matches an alias", () => {
    const gw = host("k8s-gw", { host: "10.0.0.7" });
    const app = host("app", { proxyJump: "K8S-GW" });
    const kelvin = host("\u212A8s-gw", { id: "kelvin", host: "10.0.0.8" });
    const all = [app, gw, kelvin];
    const made = built([app], all);
    expect(made.jumpProfiles?.map((p) => p.host)).toEqual(["10.0.0.7"]);
    expect(planOpen(made, all)).not.toHaveProperty("error");
    expect(profileStatuses(made, all).map((s) => s.kind)).toEqual(["linked", "jump"]);
  });
});

describe("opening a workspace as a tab", () => {
  beforeEach(() => {
    // A pane that connects starts the idle files view of its host: it stays connecting here.
    new FakeBridge().install().on("connect_remote_files", () => new Promise(() => {}));
    useWorkspace.setState({ tabs: [], activeTabId: null, panes: {}, broadcastEnabled: true, composeBarOpen: true });
  });

  const open = (doc: WorkspaceDocument) => {
    const plan = planOpen(doc, SAVED);
    if (isError(plan)) throw new Error(english(plan.error));
    useWorkspace.getState().openWorkspace(doc, "entry-1", plan.paneHosts, plan.fileHost);
    const s = useWorkspace.getState();
    return s.tabs.find((t) => t.id === s.activeTabId)!;
  };

  it("gives fresh ids each time, the document's view and pane, and switches sync off", () => {
    const doc = { ...built([web, db, bastion]), activePane: 2, viewMode: "terminal" as const };
    const a = open(doc);
    const b = open(doc);
    const ids = (t: typeof a) => [t.id, ...leaves(t.splitTree).map((l) => l.paneId)];
    expect(new Set([...ids(a), ...ids(b)]).size).toBe(8);
    expect(leaves(b.splitTree).map((l) => l.hostId)).toEqual([web.id, db.id, bastion.id]);
    expect(b).toMatchObject({ title: "Prod", viewMode: "terminal", hostId: web.id, projectWorkspaceId: "entry-1", initialRemoteDir: "/srv/www" });
    expect(b.activePaneId).toBe(leaves(b.splitTree)[2].paneId);
    expect(useWorkspace.getState()).toMatchObject({ broadcastEnabled: false, composeBarOpen: false });
  });

  it.each([
    ["split with a pane of the file host", "split", [web, db], web, true],
    ["split without a pane of the file host", "split", [db], web, false],
    ["files", "files", [web], web, false],
  ] as const)("%s: the files view waits for that pane: %s", (_, viewMode, panes, fileHost, waits) => {
    const doc = { ...built([...panes]), viewMode, fileHost: profileOf(fileHost) };
    expect(open(doc).filesWaitForPane ?? false).toBe(waits);
  });

  it("lets the files view ride only on a pane of its own host", () => {
    const tab = open({ ...built([db, web]), fileHost: profileOf(web) });
    const [dbPane, webPane] = leaves(tab.splitTree);
    const ws = useWorkspace.getState();
    ws.setPaneRuntime(dbPane.paneId, { sessionId: "s-db", state: "connected" });
    expect(reusableSession(useWorkspace.getState().tabs[0])).toBeNull();
    ws.setPaneRuntime(webPane.paneId, { sessionId: "s-web", state: "connected" });
    expect(reusableSession(useWorkspace.getState().tabs[0])).toBe("s-web");
  });

  it("lets the waiting files view go once its host's pane settles", () => {
    const tab = open(built([web, db]));
    const [p1, p2] = leaves(tab.splitTree);
    const waiting = () => useWorkspace.getState().tabs[0].filesWaitForPane ?? false;
    useWorkspace.getState().setPaneRuntime(p2.paneId, { sessionId: "s2", state: "connected" });
    expect(waiting()).toBe(true);
    useWorkspace.getState().setPaneRuntime(p1.paneId, { sessionId: null, state: "error" });
    expect(waiting()).toBe(false);
  });
});
