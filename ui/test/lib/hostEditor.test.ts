import { describe, expect, it } from "vitest";
import type { FolderEntry, HostEntry } from "../../src/api/records";
import { buildQuickConfig, buildSavePayload, changeTransport, formErrors, initialForm, jumpHostLabels, portInput, type HostForm } from "../../src/lib/hostEditor";

const saved: HostEntry = {
  id: "id-1", label: "db", group: "Legacy", folderId: null, protocol: "ssh", host: "db.lan", port: 22,
  username: "pg", authType: "key", hasPassword: false, privateKeyPath: "/k/id", hasPassphrase: true,
  ftpsImplicit: false, defaultRemoteDir: null, proxyJump: "bastion", colorTag: "#123456", lastConnectedAt: null,
};
const folders: FolderEntry[] = [{ id: "f1", name: "Servers", parentId: null }];

function form(p: Partial<HostForm>): HostForm {
  return { ...initialForm(null, null), host: "h", username: "u", ...p };
}

describe("initial values", () => {
  it("defaults to SSH, port 22, password and the SSH colour", () => {
    const f = initialForm(null, null);
    expect([f.protocol, f.port, f.authType, f.colorTag]).toEqual(["ssh", "22", "password", "#38bdf8"]);
  });
  it("uses agent for a given profile without an auth method, keeps a custom colour and the route", () => {
    expect(initialForm(null, { host: "x" }).authType).toBe("agent");
    const f = initialForm(saved, null);
    expect([f.colorTag, f.jumpEnabled, f.proxyJump, f.authType]).toEqual(["#123456", true, "bastion", "key"]);
  });
});

describe("protocol change", () => {
  it("replaces the port only while it holds the previous default", () => {
    let f = form({});
    f = changeTransport(f, "ftps", true);
    expect([f.port, f.authType, f.colorTag]).toEqual(["990", "password", "#34d399"]);
    f = changeTransport(f, "ftps", false);
    expect(f.port).toBe("21");
    f = changeTransport({ ...f, port: "2121" }, "ssh", false);
    expect(f.port).toBe("2121");
  });
});

describe("checks", () => {
  it.each([
    [{ host: " " , username: "" }, true, { host: "hostRequired", username: "usernameRequired" }],
    [{ username: "  " }, true, { username: "usernameRequired" }],
    [{ port: "0" }, true, { port: "portInvalid" }],
    [{ port: "65536" }, true, { port: "portInvalid" }],
    [{ port: "22.5" }, true, { port: "portInvalid" }],
    [{ port: "" }, true, { port: "portInvalid" }],
    [{ jumpEnabled: true, proxyJump: "None" }, true, { proxyJump: "routeRequired" }],
    [{ host: "", username: "", port: "", jumpEnabled: true, proxyJump: "" }, true,
      { host: "hostRequired", username: "usernameRequired", port: "portInvalid", proxyJump: "routeRequired" }],
    [{ jumpEnabled: true, proxyJump: "" }, false, {}],
    [{ jumpEnabled: true, proxyJump: "b1,b2" }, true, {}],
    [{ port: "65535" }, true, {}],
  ] as [Partial<HostForm>, boolean, object][])("%o saving=%s -> %o", (p, saving, expected) => {
    const errors = formErrors(form(p), saving);
    expect(errors).toEqual(expected);
    // Shown in the editor's order of checks.
    expect(Object.keys(errors)).toEqual(Object.keys(expected));
  });

  // A typed route holds at most 2,048 characters, counted as code points, of what is saved (trimmed).
  it.each([
    { name: "2,048 letters", route: "b".repeat(2048), saving: true, expected: {} },
    { name: "2,048 astral characters (4,096 UTF-16 units)", route: "\u{1D538}".repeat(2048), saving: true, expected: {} },
    { name: "2,048 letters between blanks", route: ` ${"b".repeat(2048)} `, saving: true, expected: {} },
    { name: "2,049 letters", route: "b".repeat(2049), saving: true, expected: { proxyJump: "routeTooLong" } },
    { name: "2,049 astral characters", route: "\u{1D538}".repeat(2049), saving: true, expected: { proxyJump: "routeTooLong" } },
    { name: "2,049 letters in quick connect, which carries no route", route: "b".repeat(2049), saving: false, expected: {} },
  ])("a typed route of $name -> $expected", ({ route, saving, expected }) => {
    expect(formErrors(form({ jumpEnabled: true, proxyJump: route }), saving)).toEqual(expected);
  });

  it.each([
    ["2222", "2222"],
    ["22a", "22"],
    ["-1", "1"],
    [" 8 0 ", "80"],
    ["１２", ""],
    ["1234567", "12345"],
  ])("the port field keeps digits only: %j -> %j", (typed, kept) => {
    expect(portInput(typed)).toBe(kept);
  });
});

describe("save payload", () => {
  it("builds a new host with trimmed fields and no secrets left blank", () => {
    const p = buildSavePayload(form({ host: " 10.0.0.5 ", username: " ops ", label: "  ", folderId: "f1", password: "" }), null, folders);
    expect(p).toEqual({
      label: "10.0.0.5", group: "Servers", folderId: "f1", protocol: "ssh", host: "10.0.0.5", port: 22, username: "ops",
      authType: "password", clearPassword: false, clearPassphrase: false, proxyJump: "", colorTag: "#38bdf8",
    });
  });
  it("keeps the edited host's group when it has no folder and sends only secrets of its method", () => {
    const f = { ...initialForm(saved, null), password: "typed-but-key-auth", passphrase: "pp", jumpEnabled: false };
    const p = buildSavePayload(f, saved, folders);
    expect(p.id).toBe("id-1");
    expect(p.group).toBe("Legacy");
    expect(p.password).toBeUndefined();
    expect(p.passphrase).toBe("pp");
    expect(p.privateKeyPath).toBe("/k/id");
    expect(p.proxyJump).toBe("");
    expect(p.ftpsImplicit).toBeUndefined();
  });
  it("FTP saves password auth, FTPS carries the implicit flag, unknown folder falls back to Default", () => {
    const f = changeTransport(form({ authType: "agent", folderId: "missing", defaultRemoteDir: " /srv " }), "ftps", true);
    const p = buildSavePayload(f, null, folders);
    expect([p.authType, p.ftpsImplicit, p.port, p.group, p.folderId, p.defaultRemoteDir]).toEqual(["password", true, 990, "Default", null, "/srv"]);
  });
  it("quick connect carries no label, folder, route or colour", () => {
    const q = buildQuickConfig(form({ label: "x", jumpEnabled: true, proxyJump: "b", password: "pw" }));
    expect(q).toEqual({ protocol: "ssh", host: "h", port: 22, username: "u", authType: "password", password: "pw" });
  });
});

describe("jump host labels", () => {
  it("offers unique alias-safe SSH labels except the edited host and none", () => {
    const mk = (id: string, label: string, protocol: HostEntry["protocol"] = "ssh") => ({ ...saved, id, label, protocol });
    const hosts = [mk("1", "bastion"), mk("2", "dup"), mk("3", "dup"), mk("4", "has space"), mk("5", "none"), mk("6", "ftpbox", "ftp"), mk("7", "self")];
    expect(jumpHostLabels(hosts, "7")).toEqual(["bastion"]);
    // A route names its alias ignoring the case of A–Z: "Gate" beside "gate" is ambiguous.
    expect(jumpHostLabels([...hosts, mk("8", "Gate"), mk("9", "gate"), mk("10", "NONE")], "7")).toEqual(["bastion"]);
  });
});
