// Workspace documents as the interface writes and reads them: the checks,
// in the order their messages are given, and the walk along each route.
import { asciiLower } from "./hosts";

export const MAX_WORKSPACE_CHARS = 131072;
export const MAX_PANES = 12;
export const MAX_DEPTH = 12;
export const MAX_JUMP_HOSTS = 8;

export interface WorkspaceProfile {
  label: string;
  host: string;
  port: number;
  username: string;
  proxyJump?: string | null;
}
export type WorkspaceNode =
  | { kind: "host"; profile: WorkspaceProfile }
  | { kind: "split"; direction: "horizontal" | "vertical"; ratio: number; first: WorkspaceNode; second: WorkspaceNode };
export interface WorkspaceDocument {
  format: "brackwen.workspace";
  version: 1;
  name: string;
  viewMode: "terminal" | "split" | "files";
  fileHost: WorkspaceProfile;
  remoteDir?: string;
  activePane: number;
  layout: WorkspaceNode;
  jumpProfiles?: WorkspaceProfile[];
}

type PlainProblem = "object" | "format" | "viewMode" | "tooDeep" | "tooManyPanes" | "split" | "activePane" | "port" | "jumpProfiles" | "unusedJump";
/** Why a document is refused, as a code and what its message names; the interface words it. */
export type WorkspaceProblem =
  | { code: PlainProblem }
  | { code: "field"; field: string }
  | { code: "duplicateAlias"; alias: string }
  | { code: "repeatedEndpoint"; host: string }
  | { code: "routeTooLong"; max: number };

class Invalid extends Error {
  constructor(readonly problem: WorkspaceProblem) {
    super(problem.code);
  }
}
const fail = (problem: WorkspaceProblem | PlainProblem): never => {
  throw new Invalid(typeof problem === "string" ? { code: problem } : problem);
};
const badField = (field: string) => fail({ code: "field", field });

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

function cleanText(v: unknown, max: number): boolean {
  return typeof v === "string" && v.trim().length > 0 && [...v].length <= max && !/[\u0000-\u001f\u007f]/.test(v);
}

/** Host leaves in reading order; nodes that are not splits count as leaves. */
export function hostLeaves(node: unknown): unknown[] {
  const out: unknown[] = [];
  const walk = (n: unknown) => {
    if (isObject(n) && n.kind === "split") {
      walk(n.first);
      walk(n.second);
    } else out.push(n);
  };
  walk(node);
  return out;
}

function depthOf(node: unknown, limit: number): number {
  let deepest = 0;
  const stack: [unknown, number][] = [[node, 0]];
  while (stack.length) {
    const [n, d] = stack.pop()!;
    deepest = Math.max(deepest, d);
    if (deepest >= limit) return deepest;
    if (isObject(n) && n.kind === "split") stack.push([n.first, d + 1], [n.second, d + 1]);
  }
  return deepest;
}

function splitsValid(node: unknown): boolean {
  if (!isObject(node)) return false;
  if (node.kind === "host") return isObject(node.profile);
  if (node.kind !== "split") return false;
  const r = node.ratio;
  return (node.direction === "horizontal" || node.direction === "vertical") && typeof r === "number" &&
    Number.isFinite(r) && r > 0 && r < 1 && splitsValid(node.first) && splitsValid(node.second);
}

function checkProfile(p: Record<string, unknown>) {
  if (!cleanText(p.label, 160)) badField("label");
  if (!cleanText(p.host, 255)) badField("host");
  if (typeof p.port !== "number" || !Number.isInteger(p.port) || p.port < 1 || p.port > 65535) fail("port");
  if (!cleanText(p.username, 128)) badField("username");
  if (p.proxyJump !== undefined && p.proxyJump !== null && p.proxyJump !== "" && !cleanText(p.proxyJump, 2048))
    badField("proxyJump");
}

export interface RouteHop {
  host: string;
  user?: string;
  port?: number;
}

const HOP_HOST = /^[A-Za-z0-9._-]+$/;
const HOP_USER = /^[A-Za-z0-9._-]+$/;

/** The hops of a route text; null when it breaks the grammar. */
export function parseRoute(text: string | null | undefined): RouteHop[] | null {
  const t = (text ?? "").trim();
  if (t === "" || t.toLowerCase() === "none") return [];
  const hops: RouteHop[] = [];
  for (let piece of t.split(",")) {
    piece = piece.trim();
    if (piece.startsWith("ssh://")) piece = piece.slice(6);
    const hop: RouteHop = { host: "" };
    const at = piece.lastIndexOf("@");
    if (at >= 0) {
      hop.user = piece.slice(0, at);
      if (!HOP_USER.test(hop.user)) return null;
      piece = piece.slice(at + 1);
    }
    let portText: string | undefined;
    const bracketed = /^\[([0-9A-Fa-f:.]+)\](?::(\d+))?$/.exec(piece);
    if (bracketed) {
      hop.host = bracketed[1];
      portText = bracketed[2];
    } else if ((piece.match(/:/g) ?? []).length === 1) {
      [hop.host, portText] = piece.split(":");
    } else if (piece.includes(":")) {
      if (!/^[0-9A-Fa-f:.]+$/.test(piece)) return null;
      hop.host = piece;
    } else {
      hop.host = piece;
    }
    if (!hop.host.includes(":") && !HOP_HOST.test(hop.host)) return null;
    if (portText !== undefined) {
      if (!/^\d{1,5}$/.test(portText) || Number(portText) < 1 || Number(portText) > 65535) return null;
      hop.port = Number(portText);
    }
    hops.push(hop);
  }
  return hops.length > MAX_JUMP_HOSTS ? null : hops;
}

/** A hop naming a profile by its label, ignoring ASCII case. */
function aliasOf(hop: RouteHop, byAlias: Map<string, WorkspaceProfile>): WorkspaceProfile | undefined {
  if (hop.user !== undefined || hop.port !== undefined) return undefined;
  return byAlias.get(asciiLower(hop.host));
}

/** Walks one profile's route; answers the aliases it named. */
export function walkRoute(profile: WorkspaceProfile, byAlias: Map<string, WorkspaceProfile>): Set<string> {
  const named = new Set<string>();
  const seen = new Set<string>([`${asciiLower(profile.host)}:${profile.port}`]);
  const following = new Set<string>();
  let count = 0;
  const visit = (host: string, port: number) => {
    const key = `${asciiLower(host)}:${port}`;
    if (seen.has(key)) fail({ code: "repeatedEndpoint", host });
    seen.add(key);
    if (++count > MAX_JUMP_HOSTS) fail({ code: "routeTooLong", max: MAX_JUMP_HOSTS });
  };
  const walk = (route: RouteHop[], followFirst: boolean) => {
    route.forEach((hop, i) => {
      const alias = aliasOf(hop, byAlias);
      if (!alias) return visit(hop.host, hop.port ?? 22);
      named.add(asciiLower(alias.label));
      // Only the first hop's own route is followed, as OpenSSH does; an
      // alias met again while following would loop, and is a repeat anyway.
      if (i === 0 && followFirst) {
        const key = asciiLower(alias.label);
        if (following.has(key)) fail({ code: "repeatedEndpoint", host: alias.host });
        following.add(key);
        walk(parseRoute(alias.proxyJump) ?? fail("jumpProfiles"), true);
      }
      visit(alias.host, alias.port);
    });
  };
  walk(parseRoute(profile.proxyJump) ?? badField("proxyJump"), true);
  return named;
}

/** The document, or the first problem that refuses it. */
export function checkWorkspace(value: unknown): WorkspaceDocument | { error: WorkspaceProblem } {
  try {
    return checkOrThrow(value);
  } catch (e) {
    if (e instanceof Invalid) return { error: e.problem };
    throw e;
  }
}

/** A stored or chosen text: over 128 Ki characters or not JSON is no workspace object. */
export function parseWorkspaceText(text: string): WorkspaceDocument | { error: WorkspaceProblem } {
  if (text.length > MAX_WORKSPACE_CHARS) return { error: { code: "object" } };
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return { error: { code: "object" } };
  }
  return checkWorkspace(value);
}

function checkOrThrow(d: unknown): WorkspaceDocument {
  if (!isObject(d)) fail("object");
  const doc = d as Record<string, unknown>;
  if (doc.format !== "brackwen.workspace" || doc.version !== 1) fail("format");
  if (!["terminal", "split", "files"].includes(doc.viewMode as string)) fail("viewMode");
  if (depthOf(doc.layout, MAX_DEPTH) >= MAX_DEPTH) fail("tooDeep");
  const leaves = hostLeaves(doc.layout);
  if (leaves.length > MAX_PANES) fail("tooManyPanes");
  if (!splitsValid(doc.layout)) fail("split");
  const active = doc.activePane;
  if (typeof active !== "number" || !Number.isInteger(active) || active < 0 || active >= leaves.length)
    fail("activePane");
  if (!cleanText(doc.name, 80) || (doc.name as string).trim() !== doc.name) badField("name");
  if (doc.remoteDir !== undefined && (typeof doc.remoteDir !== "string" || [...doc.remoteDir].length > 4096 ||
      /[\u0000-\u001f\u007f]/.test(doc.remoteDir)))
    badField("remoteDir");
  if (!isObject(doc.fileHost)) badField("fileHost");
  const profiles = [...leaves.map((l) => (l as { profile: Record<string, unknown> }).profile), doc.fileHost as Record<string, unknown>];
  profiles.forEach(checkProfile);
  const jumps = doc.jumpProfiles ?? [];
  if (!Array.isArray(jumps) || jumps.length > 104 || !jumps.every(isObject)) fail("jumpProfiles");
  try {
    (jumps as Record<string, unknown>[]).forEach(checkProfile);
  } catch {
    fail("jumpProfiles");
  }
  const byAlias = new Map<string, WorkspaceProfile>();
  for (const j of jumps as WorkspaceProfile[]) {
    const key = asciiLower(j.label);
    if (byAlias.has(key)) fail({ code: "duplicateAlias", alias: j.label });
    byAlias.set(key, j);
  }
  const named = new Set<string>();
  for (const p of profiles as unknown as WorkspaceProfile[]) for (const a of walkRoute(p, byAlias)) named.add(a);
  if ([...byAlias.keys()].some((k) => !named.has(k))) fail("unusedJump");
  return d as WorkspaceDocument;
}

/** "New workspace": the first ceil(n/2) hosts, then the rest, split across and down by turns. */
export function layoutOf(profiles: WorkspaceProfile[], depth = 0): WorkspaceNode {
  if (profiles.length === 1) return { kind: "host", profile: profiles[0] };
  const half = Math.ceil(profiles.length / 2);
  return {
    kind: "split",
    direction: depth % 2 === 0 ? "horizontal" : "vertical",
    ratio: half / profiles.length,
    first: layoutOf(profiles.slice(0, half), depth + 1),
    second: layoutOf(profiles.slice(half), depth + 1),
  };
}
