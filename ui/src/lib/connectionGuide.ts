// The connection guide's checks: a typed host, port, user and jump list, and
// a pasted `ssh` command taken apart into the same fields.

/** What stops a field or a pasted command; the interface words it. */
export type GuideProblem = "host" | "userMissing" | "userFormat" | "port" | "jumps" | "pasted";

const HOST_LABEL = /^[A-Za-z0-9_](?:[A-Za-z0-9_-]{0,61}[A-Za-z0-9_])?$/;

function ipv6(text: string): string | null {
  if (!/^[0-9A-Fa-f:.]+$/.test(text)) return null;
  try {
    const host = new URL(`http://[${text}]/`).hostname;
    return host.slice(1, -1);
  } catch {
    return null;
  }
}

/** The host as it will be saved, or null. */
export function checkHost(input: string): string | null {
  let text = input.trim();
  if (text.includes(":")) {
    if (text.startsWith("[") && text.endsWith("]")) text = text.slice(1, -1);
    return ipv6(text);
  }
  if (/^\d+(\.\d+){3}$/.test(text)) {
    const ok = text.split(".").every((p) => /^(0|[1-9]\d{0,2})$/.test(p) && Number(p) <= 255);
    return ok ? text : null;
  }
  if (text.endsWith(".")) text = text.slice(0, -1);
  if (text.length === 0 || text.length > 254) return null;
  return text.split(".").every((l) => HOST_LABEL.test(l)) ? text : null;
}

export function checkPort(text: string): number | null {
  if (!/^\d{1,5}$/.test(text)) return null;
  const n = Number(text);
  return n >= 1 && n <= 65535 ? n : null;
}

/** Null when fine, else what is wrong. The detail form also takes "\". */
export function checkUser(user: string, detailForm = false): GuideProblem | null {
  if (user.length === 0) return "userMissing";
  const re = detailForm ? /^[A-Za-z0-9_][A-Za-z0-9_.@\\-]*$/ : /^[A-Za-z0-9_][A-Za-z0-9_.@-]*$/;
  return user.length <= 128 && re.test(user) ? null : "userFormat";
}

function checkHop(hop: string): boolean {
  let rest = hop;
  const at = rest.lastIndexOf("@");
  if (at >= 0) {
    if (checkUser(rest.slice(0, at)) !== null) return false;
    rest = rest.slice(at + 1);
  }
  const bracketed = /^\[([^\]]+)\](?::(\d+))?$/.exec(rest);
  if (bracketed) return ipv6(bracketed[1]) !== null && (bracketed[2] === undefined || checkPort(bracketed[2]) !== null);
  const colon = rest.indexOf(":");
  if (colon >= 0 && rest.indexOf(":", colon + 1) < 0)
    return checkHost(rest.slice(0, colon)) !== null && checkPort(rest.slice(colon + 1)) !== null;
  return checkHost(rest) !== null;
}

/** "none", or up to 8 comma-separated hops without spaces. */
export function checkJumps(text: string): boolean {
  if (text.toLowerCase() === "none") return true;
  if (text.length === 0 || /\s/.test(text)) return false;
  const hops = text.split(",");
  return hops.length <= 8 && hops.every(checkHop);
}

export interface PastedTarget {
  host: string;
  port: number;
  username: string;
  proxyJump: string;
}

/** A pasted `ssh` command as guide fields, or what is wrong with it. */
export function parsePastedSsh(input: string): PastedTarget | { error: GuideProblem } {
  const fail = { error: "pasted" as const };
  if (input.length > 1024 || /[\r\n]/.test(input)) return fail;
  const words = input.split(/[ \t]+/).filter((w) => w.length > 0);
  if (words.length === 0 || (words[0] !== "ssh" && words[0] !== "ssh.exe")) return fail;
  const options: Record<string, string> = {};
  let i = 1;
  for (; i < words.length && words[i].startsWith("-"); i++) {
    const flag = words[i].slice(0, 2);
    if (!["-p", "-l", "-J"].includes(flag) || flag in options) return fail;
    let value = words[i].slice(2);
    if (value === "") {
      if (i + 1 >= words.length) return fail;
      value = words[++i];
    }
    options[flag] = value;
  }
  if (i !== words.length - 1) return fail;
  const destination = words[i];
  const at = destination.lastIndexOf("@");
  let user = options["-l"] ?? "";
  if (at >= 0) {
    if ("-l" in options) return fail;
    user = destination.slice(0, at);
  }
  const host = checkHost(at >= 0 ? destination.slice(at + 1) : destination);
  if (host === null) return { error: "host" };
  const port = options["-p"] === undefined ? 22 : checkPort(options["-p"]);
  if (port === null) return { error: "port" };
  if (user !== "") {
    const bad = checkUser(user);
    if (bad) return { error: bad };
  }
  const proxyJump = options["-J"] ?? "";
  if (proxyJump !== "" && !checkJumps(proxyJump)) return { error: "jumps" };
  return { host, port, username: user, proxyJump: proxyJump.toLowerCase() === "none" ? "" : proxyJump };
}

export type GuideMethod = "vps" | "gateway" | "pasted";

export interface GuideFields {
  host: string;
  port: string;
  username: string;
  jumps: string;
  command: string;
}

export interface GuideProfile {
  protocol: "ssh";
  label: string;
  host: string;
  port: number;
  username: string;
  proxyJump: string;
  authType: "interactive" | "password";
}

/** The host editor's starting values, or the problem per field that stops the guide. */
export function guideProfile(method: GuideMethod, f: GuideFields): GuideProfile | { errors: Partial<Record<keyof GuideFields, GuideProblem>> } {
  const authType = method === "gateway" ? "interactive" : "password";
  if (method === "pasted") {
    const pasted = parsePastedSsh(f.command.trim());
    if ("error" in pasted) return { errors: { command: pasted.error } };
    if (pasted.username === "") return { errors: { command: "userMissing" } };
    return { protocol: "ssh", label: pasted.host, ...pasted, authType };
  }
  const errors: Partial<Record<keyof GuideFields, GuideProblem>> = {};
  const host = checkHost(f.host);
  if (host === null) errors.host = "host";
  const port = checkPort(f.port.trim());
  if (port === null) errors.port = "port";
  const user = checkUser(f.username.trim(), true);
  if (user) errors.username = user;
  const jumps = method === "gateway" ? f.jumps.trim() : "";
  if (jumps !== "" && !checkJumps(jumps)) errors.jumps = "jumps";
  if (host === null || port === null || Object.keys(errors).length > 0) return { errors };
  return {
    protocol: "ssh", label: host, host, port, username: f.username.trim(),
    proxyJump: jumps.toLowerCase() === "none" ? "" : jumps, authType,
  };
}
