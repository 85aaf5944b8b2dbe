// Workspace documents: each refusal with its message, in the order the
// checks run, and the walk along the routes.
import { describe, expect, it } from "vitest";
import { workspaceProblemText } from "../../src/features/workspaceProblems";
import { en } from "../../src/i18n/en";
import {
  checkWorkspace, hostLeaves, layoutOf, parseWorkspaceText, type WorkspaceNode, type WorkspaceProfile,
} from "../../src/lib/workspaceDocument";
import { isError } from "../../src/lib/workspaceLibrary";

/** The refusal as the English interface words it; null for none. */
const refusal = (r: unknown) => (isError(r) ? workspaceProblemText(r.error, en.workspaceUI.errors) : null);

const prof = (label: string, host = `${label}.example`, port = 22, proxyJump: string | null = null): WorkspaceProfile =>
  ({ label, host, port, username: "ops", proxyJump });
const leaf = (p: WorkspaceProfile): WorkspaceNode => ({ kind: "host", profile: p });
const doc = (over: Record<string, unknown> = {}) => ({
  format: "brackwen.workspace", version: 1, name: "Prod", viewMode: "split", fileHost: prof("web"), activePane: 0,
  layout: { kind: "split", direction: "horizontal", ratio: 0.5, first: leaf(prof("web")), second: leaf(prof("db")) },
  ...over,
});
const chain = (depth: number): unknown =>
  depth === 0 ? leaf(prof("x")) : { kind: "split", direction: "vertical", ratio: 0.5, first: chain(depth - 1), second: leaf(prof("y")) };

describe("workspace checker", () => {
  it.each([
    ["a good document", doc(), null],
    ["an array", [doc()], "Invalid workspace object"],
    ["version 2", doc({ version: 2 }), "Unsupported Brackwen workspace format or version"],
    ["version 2 and a bad view", doc({ version: 2, viewMode: "x" }), "Unsupported Brackwen workspace format or version"],
    ["a bad view", doc({ viewMode: "grid" }), "Invalid workspace view mode"],
    ["depth 12", doc({ layout: chain(12) }), "Workspace layout is too deeply nested"],
    ["depth 11", doc({ layout: chain(11) }), null],
    ["13 panes", doc({ layout: layoutOf(Array.from({ length: 13 }, (_, i) => prof(`h${i}`))) }), "Too many workspace panes"],
    ["12 panes", doc({ layout: layoutOf(Array.from({ length: 12 }, (_, i) => prof(`h${i}`))) }), null],
    ["ratio 1", doc({ layout: { ...doc().layout, ratio: 1 } }), "Invalid workspace split"],
    ["ratio 0", doc({ layout: { ...doc().layout, ratio: 0 } }), "Invalid workspace split"],
    ["direction", doc({ layout: { ...doc().layout, direction: "diagonal" } }), "Invalid workspace split"],
    ["a leaf without profile", doc({ layout: { kind: "host" } }), "Invalid workspace split"],
    ["active pane 2 of 2", doc({ activePane: 2 }), "Invalid active workspace pane"],
    ["active pane 0.5", doc({ activePane: 0.5 }), "Invalid active workspace pane"],
    ["blank name", doc({ name: " " }), "Invalid workspace field: name"],
    ["name of 81", doc({ name: "n".repeat(81) }), "Invalid workspace field: name"],
    ["remote dir too long", doc({ remoteDir: "/".repeat(4097) }), "Invalid workspace field: remoteDir"],
    ["host with a control", doc({ fileHost: { ...prof("web"), host: "a\tb" } }), "Invalid workspace field: host"],
    ["port 0", doc({ fileHost: { ...prof("web"), port: 0 } }), "Invalid workspace port"],
    ["port as text", doc({ fileHost: { ...prof("web"), port: "22" } }), "Invalid workspace port"],
    ["bad jump profile", doc({ jumpProfiles: [{ label: "gw" }] }), "Invalid workspace jump profiles"],
    ["105 jump profiles", doc({ jumpProfiles: Array.from({ length: 105 }, (_, i) => prof(`j${i}`)) }), "Invalid workspace jump profiles"],
    ["duplicate alias", doc({ fileHost: prof("web", "w", 22, "gw"), jumpProfiles: [prof("gw"), prof("GW", "other")] }), "Duplicate workspace jump alias: GW"],
    ["unused jump profile", doc({ jumpProfiles: [prof("gw")] }), "Workspace includes an unused jump profile"],
    ["used jump profile", doc({ fileHost: prof("web", "web.example", 22, "gw") , jumpProfiles: [prof("gw")] }), null],
  ])("%s", (_, value, error) => {
    expect(refusal(checkWorkspace(value))).toBe(error);
  });

  it("refuses texts over 128 Ki characters and texts that are no JSON", () => {
    const text = JSON.stringify(doc());
    expect(refusal(parseWorkspaceText(text))).toBeNull();
    expect(refusal(parseWorkspaceText(text + " ".repeat(131072 - text.length)))).toBeNull();
    expect(refusal(parseWorkspaceText(text + " ".repeat(131073 - text.length)))).toBe("Invalid workspace object");
    expect(refusal(parseWorkspaceText("{"))).toBe("Invalid workspace object");
  });
});

describe("route walk", () => {
  const withRoute = (route: string, jumps: WorkspaceProfile[] = []) =>
    checkWorkspace(doc({ fileHost: prof("web", "web.example", 22, route), jumpProfiles: jumps.length ? jumps : undefined }));
  it.each([
    ["a plain hop", "gw.example", [], null],
    ["the target itself", "WEB.example", [], "Repeated SSH endpoint in jump route: WEB.example"],
    ["a repeated hop", "a,b,a", [], "Repeated SSH endpoint in jump route: a"],
    ["the same host on another port", "a,a:2222", [], null],
    ["eight hops", "1,2,3,4,5,6,7,8", [], null],
    ["nine hops", "1,2,3,4,5,6,7,8,9", [], "Invalid workspace field: proxyJump"],
    ["an alias resolves to its profile", "gw", [prof("gw", "web.example")], "Repeated SSH endpoint in jump route: web.example"],
    ["the first alias's own route is followed", "gw", [prof("gw", "g.example", 22, "inner"), prof("inner", "web.example")],
      "Repeated SSH endpoint in jump route: web.example"],
    ["a later alias's route is not", "x,gw", [prof("gw", "g.example", 22, "inner"), prof("inner", "web.example")],
      "Workspace includes an unused jump profile"],
    ["followed routes count toward eight", "gw,5,6,7,8", [prof("gw", "g.example", 22, "1,2,3,4")], "SSH route exceeds 8 jump hosts"],
    ["a cycle of aliases ends", "a", [prof("a", "a.example", 22, "b"), prof("b", "b.example", 22, "a")],
      "Repeated SSH endpoint in jump route: a.example"],
    ["a user makes it no alias", "ops@gw", [prof("gw")], "Workspace includes an unused jump profile"],
    ["ssh:// prefix", "ssh://ops@gw.example:2200", [], null],
    ["a bad route", "a b", [], "Invalid workspace field: proxyJump"],
  ])("%s", (_, route, jumps, error) => {
    expect(refusal(withRoute(route, jumps as WorkspaceProfile[]))).toBe(error);
  });
});

describe("new workspace layout", () => {
  it("splits the first half from the rest, across then down", () => {
    const hosts = ["a", "b", "c", "d", "e"].map((l) => prof(l));
    const layout = layoutOf(hosts);
    expect(hostLeaves(layout).map((n) => (n as { profile: WorkspaceProfile }).profile.label)).toEqual(["a", "b", "c", "d", "e"]);
    expect(layout).toMatchObject({ direction: "horizontal", ratio: 3 / 5, first: { direction: "vertical", ratio: 2 / 3 }, second: { direction: "vertical", ratio: 0.5 } });
    expect(layoutOf([prof("only")])).toEqual(leaf(prof("only")));
  });
});
