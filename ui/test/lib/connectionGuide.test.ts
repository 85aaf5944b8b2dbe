// The connection guide's checks and the pasted-command parser.
import { describe, expect, it } from "vitest";
import { checkHost, checkJumps, checkPort, checkUser, guideProfile, parsePastedSsh, type GuideFields, type GuideMethod } from "../../src/lib/connectionGuide";

describe("pasted ssh commands", () => {
  it.each([
    ["ssh -p 2222 -J j admin@10.0.0.5", { host: "10.0.0.5", port: 2222, username: "admin", proxyJump: "j" }],
    ["ssh -p2222 -Jbastion,ops@gw:2200 admin@10.0.0.5", { host: "10.0.0.5", port: 2222, username: "admin", proxyJump: "bastion,ops@gw:2200" }],
    ["ssh.exe\t-l deploy  web.example.", { host: "web.example", port: 22, username: "deploy", proxyJump: "" }],
    ["ssh web.example", { host: "web.example", port: 22, username: "", proxyJump: "" }],
    ["ssh root@[2001:DB8::0001]", { host: "2001:db8::1", port: 22, username: "root", proxyJump: "" }],
    ["ssh -J none u@h", { host: "h", port: 22, username: "u", proxyJump: "" }],
  ])("%s", (cmd, fields) => {
    expect(parsePastedSsh(cmd)).toEqual(fields);
  });

  it.each([
    ["ssh -o ProxyCommand=x admin@10.0.0.5", "pasted"],
    ["ssh -i key admin@h", "pasted"],
    ["ssh -p 22 -p 23 h", "pasted"],
    ["ssh -l a b@h", "pasted"],
    ["ssh", "pasted"],
    ["ssh -p", "pasted"],
    ["ssh h1 h2", "pasted"],
    ["ssh h -p 22", "pasted"],
    ["scp h", "pasted"],
    ["ssh h\nrm -rf /", "pasted"],
    [`ssh ${"h".repeat(1021)}`, "pasted"],
    [`ssh ${"h".repeat(1020)}`, "host"],
    ["ssh -p 0 h", "port"],
    ["ssh -p 65536 h", "port"],
    ["ssh 999.1.1.1", "host"],
    ["ssh u@-h", "host"],
    ["ssh -user@h", "pasted"],
    ["ssh .u@h", "userFormat"],
    ["ssh -J 'a b' h", "pasted"],
    ["ssh -J a,,b h", "jumps"],
    ["ssh -J 1,2,3,4,5,6,7,8,9 h", "jumps"],
  ])("%s is refused", (cmd, error) => {
    expect(parsePastedSsh(cmd)).toEqual({ error });
  });
});

describe("typed fields", () => {
  it.each([
    ["10.0.0.5", "10.0.0.5"],
    ["010.0.0.5", null],
    ["256.0.0.1", null],
    ["[fe80::1]", "fe80::1"],
    ["fe80::g", null],
    ["host_1.example.com.", "host_1.example.com"],
    ["-host.example", null],
    ["host-.example", null],
    ["a..b", null],
    [`${"a".repeat(63)}.b`, `${"a".repeat(63)}.b`],
    [`${"a".repeat(64)}.b`, null],
    ["", null],
  ])("host %s", (text, host) => expect(checkHost(text)).toBe(host));

  it.each([["22", 22], ["65535", 65535], ["0", null], ["65536", null], ["022", 22], ["123456", null], ["2a", null]])(
    "port %s", (text, port) => expect(checkPort(text)).toBe(port));

  it("users", () => {
    expect(checkUser("")).toBe("userMissing");
    expect(checkUser("ops.admin@corp")).toBeNull();
    expect(checkUser("CORP\\ops")).toBe("userFormat");
    expect(checkUser("CORP\\ops", true)).toBeNull();
    expect(checkUser("a".repeat(129))).toBe("userFormat");
    expect(checkUser("-a")).toBe("userFormat");
  });

  it.each([
    ["none", true], ["NONE", true], ["gw", true], ["u@gw:2222,[::1]:22,b", true],
    ["a b", false], ["", false], ["gw:0", false], ["[::1]:0", false], ["::1:22", true], ["1,2,3,4,5,6,7,8", true], ["1,2,3,4,5,6,7,8,9", false],
  ])("jumps %s", (text, ok) => expect(checkJumps(text)).toBe(ok));
});

describe("guide to host editor", () => {
  const fields = (over: Partial<GuideFields> = {}): GuideFields => ({ host: "", port: "22", username: "", jumps: "", command: "", ...over });
  it.each<[string, GuideMethod, Partial<GuideFields>, unknown]>([
    ["a pasted command", "pasted", { command: "  ssh -p 2222 -J j admin@10.0.0.5 " },
      { protocol: "ssh", label: "10.0.0.5", host: "10.0.0.5", port: 2222, username: "admin", proxyJump: "j", authType: "password" }],
    ["a pasted command with -o", "pasted", { command: "ssh -o StrictHostKeyChecking=no admin@10.0.0.5" }, { errors: { command: "pasted" } }],
    ["a pasted command without a user", "pasted", { command: "ssh 10.0.0.5" }, { errors: { command: "userMissing" } }],
    ["a direct server", "vps", { host: " [2001:db8::1] ", port: "2200", username: "ops", jumps: "ignored,here" },
      { protocol: "ssh", label: "2001:db8::1", host: "2001:db8::1", port: 2200, username: "ops", proxyJump: "", authType: "password" }],
    ["a company server behind two hops", "gateway", { host: "app.corp", username: "CORP\\ann", jumps: "bastion,ops@gw:2222" },
      { protocol: "ssh", label: "app.corp", host: "app.corp", port: 22, username: "CORP\\ann", proxyJump: "bastion,ops@gw:2222", authType: "interactive" }],
    ["a company server with route none", "gateway", { host: "app.corp", username: "ann", jumps: "NONE" },
      { protocol: "ssh", label: "app.corp", host: "app.corp", port: 22, username: "ann", proxyJump: "", authType: "interactive" }],
    ["every field wrong", "gateway", { host: "01.2.3.4", port: "0", username: "", jumps: "a b" },
      { errors: { host: "host", port: "port", username: "userMissing", jumps: "jumps" } }],
    ["a user of the wrong form", "vps", { host: "h", username: "-x" }, { errors: { username: "userFormat" } }],
  ])("%s", (_, method, over, expected) => {
    expect(guideProfile(method, fields(over))).toEqual(expected);
  });
});
