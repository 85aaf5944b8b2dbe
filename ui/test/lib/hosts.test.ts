import { describe, expect, it } from "vitest";
import type { FolderEntry, HostEntry } from "../../src/api/records";
import { folderPath, hostAddress, hostRoute, hostsRoutedThrough, matchesSearch, overviewGroups, UNGROUPED } from "../../src/lib/hosts";

function host(p: Partial<HostEntry>): HostEntry {
  return {
    id: "h1", label: "web", group: "Default", folderId: null, protocol: "ssh", host: "example.org", port: 22,
    username: "", authType: "password", hasPassword: false, privateKeyPath: null, hasPassphrase: false,
    ftpsImplicit: false, defaultRemoteDir: null, proxyJump: null, colorTag: "#38bdf8", lastConnectedAt: null, ...p,
  };
}

describe("host address", () => {
  it.each([
    [{ username: "root", port: 22 }, "root@example.org"],
    [{ username: "", port: 2222 }, "example.org:2222"],
    [{ protocol: "ftps", ftpsImplicit: true, port: 990, username: "u" }, "u@example.org"],
    [{ protocol: "ftps", ftpsImplicit: false, port: 990 }, "example.org:990"],
    [{ protocol: "ftp", port: 21 }, "example.org"],
    [{ protocol: "ftp", port: 22 }, "example.org:22"],
    [{ host: "::1", username: "me" }, "me@[::1]"],
    [{ host: "[fe80::1]", port: 2200 }, "[fe80::1]:2200"],
  ] as [Partial<HostEntry>, string][])("%o -> %s", (fields, expected) => {
    expect(hostAddress(host(fields))).toBe(expected);
  });
});

describe("route", () => {
  it.each([
    [{ proxyJump: "bastion" }, "bastion"],
    [{ proxyJump: "NONE" }, null],
    [{ proxyJump: "  " }, null],
    [{ proxyJump: null }, null],
    [{ protocol: "ftp", proxyJump: "bastion" }, null],
  ] as [Partial<HostEntry>, string | null][])("%o -> %s", (fields, expected) => {
    expect(hostRoute(host(fields))).toBe(expected);
  });
});

const folders: FolderEntry[] = [
  { id: "a", name: "Prod", parentId: null },
  { id: "b", name: "EU", parentId: "a" },
  { id: "x", name: "Loop1", parentId: "y" },
  { id: "y", name: "Loop2", parentId: "x" },
];

describe("folder path", () => {
  it("walks to the top and stops on a cycle", () => {
    expect(folderPath("b", folders)).toBe("Prod / EU");
    expect(folderPath("x", folders)).toBe("Loop2 / Loop1");
  });
});

describe("search", () => {
  const h = host({ label: "Api Server", folderId: "b", username: "deploy", proxyJump: "bastion", port: 2022 });
  it.each([
    ["", true],
    ["api", true],
    ["API   deploy", true],
    ["prod eu", true],
    ["bastion ssh", true],
    [":2022", true],
    ["api staging", false],
    ["ftp", false],
  ])("%j matches=%s", (query, expected) => {
    expect(matchesSearch(h, folders, query)).toBe(expected);
  });
});

describe("overview groups", () => {
  it("groups by folder path, then group text, with ungrouped last", () => {
    const groups = overviewGroups(
      [
        host({ id: "1", folderId: "b" }),
        host({ id: "2", group: "Lab" }),
        host({ id: "3", group: "Default" }),
        host({ id: "4", folderId: "gone" }),
        host({ id: "5", group: "Alpha" }),
        // A folder that no longer exists is no folder: the group text decides.
        host({ id: "6", folderId: "gone", group: "Lab" }),
        host({ id: "7", folderId: "gone", group: "Default" }),
      ],
      folders,
    );
    expect(groups.map(([k, hs]) => [k, hs.map((h) => h.id)])).toEqual([
      ["Alpha", ["5"]],
      ["Lab", ["2", "6"]],
      ["Prod / EU", ["1"]],
      [UNGROUPED, ["3", "4", "7"]],
    ]);
  });
});

describe("hosts routed through a saved host", () => {
  it("names the SSH hosts whose route uses its label as an alias, in any ASCII case, with user, port or scheme", () => {
    const web1 = host({ id: "j", label: "Web1", host: "10.0.0.1" });
    const routes: [string, string | null, boolean][] = [
      ["a", "web1", true],
      ["b", "ops@WEB1:2222", true],
      ["c", "bastion, ssh://web1", true],
      ["d", "web10", false],
      ["e", "10.0.0.1", false], // an endpoint hop does not need the saved host
      ["f", "none", false],
      ["g", null, false],
      ["h", "[web1]:22", false],
    ];
    const others = routes.map(([id, proxyJump]) => host({ id, label: id, proxyJump }));
    const ftp = host({ id: "ftp", label: "ftp", protocol: "ftp", proxyJump: "web1" });
    expect(hostsRoutedThrough(web1, [web1, ...others, ftp]).map((h) => h.id))
      .toEqual(routes.filter(([, , uses]) => uses).map(([id]) => id));
    expect(hostsRoutedThrough({ ...web1, protocol: "ftp" }, others)).toEqual([]);
  });
});
