// The files view's rules: paths, names, sizes, permissions, conflicts, and
// how chosen sources become transfers (questions, Keep Both, folder limits).
import { describe, expect, it } from "vitest";
import type { FileEntry } from "../../src/api/records";
import {
  displayPath,
  findConflict,
  formatSize,
  joinPath,
  keepBothName,
  parentPath,
  parseModeText,
  parsePermissions,
  planRename,
  transferPercent,
  visibleEntries,
  type PendingTarget,
} from "../../src/lib/files";
import { queueTransfers, type ConflictAnswer, type ConflictReply, type QueueDeps } from "../../src/lib/transferQueue";

const file = (dir: string, name: string, size = 1): FileEntry => ({ name, path: joinPath(dir, name), isDir: false, size, modified: null, permissions: null });
const folder = (dir: string, name: string): FileEntry => ({ ...file(dir, name, 0), isDir: true });

describe("paths", () => {
  it.each([
    ["/srv/caf\u0000E9", "/srv/caf\uFFFD"],
    ["/d\u0000FF/x\u0000C3\u0000A9", "/d\uFFFD/x\uFFFD\uFFFD"],
    ["/srv/caf\u00e9/ lead ", "/srv/caf\u00e9/ lead "],
    ["", ""],
  ])("shows %j as %j", (path, want) => expect(displayPath(path)).toBe(want));


  it.each([
    ["/", "a", "/a"],
    ["/home/u", "a", "/home/u/a"],
    ["/home/u//", "a b", "/home/u/a b"],
    ["", "a", "/a"],
  ])("join %j + %j", (dir, name, want) => expect(joinPath(dir, name)).toBe(want));

  it.each([
    ["/", "/"],
    ["/a", "/"],
    ["/a/b", "/a"],
    ["/a/b/", "/a"],
    ["//", "/"],
  ])("parent of %j", (path, want) => expect(parentPath(path)).toBe(want));
});

describe("texts", () => {
  it.each([
    [0, "0 B"],
    [-5, "0 B"],
    [1, "1 B"],
    [1023, "1023 B"],
    [1024, "1.0 KiB"],
    [1536, "1.5 KiB"],
    [10 * 1024, "10 KiB"],
    [10.6 * 1024, "11 KiB"],
    [5 * 1024 ** 2, "5.0 MiB"],
    [3 * 1024 ** 3, "3.0 GiB"],
    [100_000_000, "95 MiB"],
    [2048 * 1024 ** 4, "2048 TiB"],
  ])("size %d is %j", (bytes, want) => expect(formatSize(bytes)).toBe(want));

  it.each([
    ["completed", 0, 0, 100],
    ["running", 50, 200, 25],
    ["running", 1, 3, 33],
    ["running", 2, 3, 67],
    ["running", 500, 200, 100],
    ["running", 10, 0, null],
    ["failed", 10, 100, 10],
  ])("percent of %s %d/%d", (status, bytes, total, want) => expect(transferPercent(status, bytes, total)).toBe(want));
});

describe("permissions", () => {
  it.each([
    ["755", 0o755],
    ["4755", 0o755],
    ["rwxr-xr-x", 0o755],
    ["-rw-r--r--", 0o644],
    ["drwsr-sr-t", 0o755],
    ["rw-", 0o644],
    ["", 0o644],
    [null, 0o644],
    ["888", 0o644],
  ])("%j starts at %o", (text, mode) => expect(parsePermissions(text)).toBe(mode));

  it.each([
    ["644", 0o644],
    ["0644", null],
    ["78", null],
    ["", null],
  ])("octal field %j", (text, mode) => expect(parseModeText(text)).toBe(mode));
});

describe("names", () => {
  it.each([
    ["report.txt", [], "report (1).txt"],
    ["report.txt", ["report (1).txt"], "report (2).txt"],
    ["archive.tar.gz", [], "archive.tar (1).gz"],
    [".bashrc", [], ".bashrc (1)"],
    ["Makefile", ["Makefile (1)", "Makefile (2)"], "Makefile (3)"],
  ])("Keep Both for %j taken %j", (name, taken, want) => expect(keepBothName(name, (c) => taken.includes(c))).toBe(want));

  it("hides dot files unless asked and filters ignoring case", () => {
    const list = [file("/", ".env"), file("/", "Notes.TXT"), file("/", "notes.md"), folder("/", "src")];
    expect(visibleEntries(list, false, "").map((e) => e.name)).toEqual(["Notes.TXT", "notes.md", "src"]);
    expect(visibleEntries(list, true, "").map((e) => e.name)).toEqual([".env", "Notes.TXT", "notes.md", "src"]);
    expect(visibleEntries(list, false, "NOTES").map((e) => e.name)).toEqual(["Notes.TXT", "notes.md"]);
  });
});

describe("conflicts", () => {
  const listing = [file("/r", "report.txt"), folder("/r", "docs"), { ...file("/r", "caf\uFFFD"), path: "/r/caf\u0000E9" }];
  const upload = (remotePath: string, connId = "c1"): PendingTarget => ({ connId, direction: "upload", localPath: "/l/x", remotePath });
  it.each([
    ["free name", "new.txt", [], null],
    ["existing file", "report.txt", [], { name: "report.txt", canOverwrite: true }],
    ["existing folder", "docs", [], { name: "docs", canOverwrite: false }],
    ["running upload to it", "new.txt", [upload("/r/new.txt")], { name: "new.txt", canOverwrite: false }],
    ["existing file being written", "report.txt", [upload("/r/report.txt")], { name: "report.txt", canOverwrite: false }],
    ["upload on another connection", "new.txt", [upload("/r/new.txt", "c2")], null],
    ["download to the same local path", "new.txt", [{ connId: "c1", direction: "download", localPath: "/r/new.txt", remotePath: "/x" }], null],
    // By a name's bytes: one that only reads alike is another file.
    ["a name that reads alike", "caf\uFFFD", [], null],
    ["the same bytes, shown readably", "caf\u0000E9", [], { name: "caf\uFFFD", canOverwrite: true }],
  ])("%s", (_, name, pending, want) =>
    expect(findConflict(name as string, joinPath("/r", name as string), listing, pending as PendingTarget[], "upload", "c1")).toEqual(want));
});

/** A local tree and a queue whose starts and questions are recorded. */
function harness(
  opts: {
    tree?: Record<string, FileEntry[]>;
    dest?: Record<string, FileEntry[]>;
    listing?: FileEntry[];
    /** A bare answer is for that file only. */
    answers?: (ConflictAnswer | ConflictReply)[];
    pending?: PendingTarget[];
  } = {},
) {
  const started: { fileName: string; localPath: string; remotePath: string }[] = [];
  const asked: { name: string; canOverwrite: boolean }[] = [];
  /** Whether each question could be answered for all. */
  const several: boolean[] = [];
  const made: string[] = [];
  const answers = [...(opts.answers ?? [])];
  const tree = opts.tree ?? {};
  const deps: QueueDeps = {
    direction: "upload",
    connId: "c1",
    destDir: "/srv",
    destListing: opts.listing ?? [],
    pending: () => [
      ...(opts.pending ?? []),
      ...started.map((s) => ({ connId: "c1", direction: "upload" as const, localPath: s.localPath, remotePath: s.remotePath })),
    ],
    isSourceDir: async (p) => p in tree,
    listSource: async (dir) => {
      if (!(dir in tree)) throw new Error(`cannot list ${dir}`);
      return tree[dir];
    },
    makeDestDir: async (p) => {
      made.push(p);
      if (p.endsWith("/readonly")) throw new Error("denied");
    },
    listDest: async (dir) => {
      if (dir.endsWith("/unlistable")) throw new Error(`cannot list ${dir}`);
      return opts.dest?.[dir] ?? [];
    },
    ask: async (c, more) => {
      asked.push(c);
      several.push(more);
      const a = answers.shift() ?? null;
      return a !== null && typeof a === "object" ? a : { answer: a, toAll: false };
    },
    usable: () => true,
    start: (t) => started.push(t),
  };
  return { deps, started, asked, made, several };
}

describe("queueing transfers", () => {
  it("offers Overwrite only for a plain file nobody writes, and keeps both as report (1) then (2)", async () => {
    const listing = [file("/srv", "report.txt"), file("/srv", "report (1).txt")];
    const h = harness({ listing, answers: ["keepBoth", "keepBoth", "overwrite"] });
    await queueTransfers([{ path: "/l/report.txt" }, { path: "/l2/report.txt" }, { path: "/l3/report.txt" }], h.deps);
    expect(h.started.map((s) => s.remotePath)).toEqual(["/srv/report (2).txt", "/srv/report (3).txt", "/srv/report.txt"]);
    expect(h.asked).toEqual([
      { name: "report.txt", canOverwrite: true },
      { name: "report.txt", canOverwrite: true },
      // the first two now write elsewhere; the file itself is still only in the listing
      { name: "report.txt", canOverwrite: true },
    ]);
  });

  it("asks without Overwrite while an upload to the same path runs, and a cancelled answer skips that file only", async () => {
    const h = harness({ pending: [{ connId: "c1", direction: "upload", localPath: "/other", remotePath: "/srv/a.txt" }], answers: [null] });
    await queueTransfers([{ path: "/l/a.txt" }, { path: "/l/b.txt" }], h.deps);
    expect(h.asked).toEqual([{ name: "a.txt", canOverwrite: false }]);
    expect(h.started.map((s) => s.fileName)).toEqual(["b.txt"]);
  });

  it("refuses an Overwrite answer that was not offered", async () => {
    const h = harness({ listing: [folder("/srv", "a")], answers: ["overwrite"] });
    await queueTransfers([{ path: "/l/a", isDir: false }], h.deps);
    expect(h.started).toEqual([]);
  });

  it("skips . and .. as sources", async () => {
    const h = harness();
    await queueTransfers([{ path: "/l/." }, { path: "/l/.." }, { path: "/l/ok" }], h.deps);
    expect(h.started.map((s) => s.fileName)).toEqual(["ok"]);
  });

  it("copies a 600-file tree as its first 500 files and counts the 100 it left out", async () => {
    const names = Array.from({ length: 300 }, (_, i) => `f${i}`);
    const tree = {
      "/l/big": [folder("/l/big", "one"), folder("/l/big", "two")],
      "/l/big/one": names.map((n) => file("/l/big/one", n)),
      "/l/big/two": names.map((n) => file("/l/big/two", n)),
    };
    const h = harness({ tree, listing: [] });
    const outcome = await queueTransfers([{ path: "/l/big" }, { path: "/l/after.txt" }], h.deps);
    // The 100 past the limit, and the file dropped beside the folder.
    expect(outcome).toEqual({ queued: 500, leftOut: 101, leftOutAtLeast: false, tooDeep: 0 });
    expect(h.started).toHaveLength(500);
    expect(h.started[0]).toEqual({ fileName: "f0", localPath: "/l/big/one/f0", remotePath: "/srv/big/one/f0" });
    expect(h.started[499].localPath).toBe("/l/big/two/f199");
    expect(h.asked).toEqual([]);
    expect(h.made).toEqual(["/srv/big", "/srv/big/one", "/srv/big/two"]);
  });

  it("queues the files of a folder that raise no question in one run, so the page draws once for them", async () => {
    const tree = { "/l/d": ["a", "b", "c", "d"].map((n) => file("/l/d", n)) };
    const h = harness({ tree, dest: { "/srv/d": [file("/srv/d", "d")] }, answers: ["keepBoth"] });
    const start = h.deps.start;
    // How many had started when anything else could first run.
    let firstTurn = -1;
    h.deps.start = (t) => {
      if (h.started.length === 0) queueMicrotask(() => (firstTurn = h.started.length));
      start(t);
    };
    await queueTransfers([{ path: "/l/d" }], h.deps);
    // The question about "d" is the first wait.
    expect(h.started.map((s) => s.fileName)).toEqual(["a", "b", "c", "d (1)"]);
    expect(firstTurn).toBe(3);
  });

  it("descends 12 levels below the chosen folder and no further", async () => {
    const tree: Record<string, FileEntry[]> = {};
    let dir = "/l/deep";
    for (let level = 0; level <= 14; level++) {
      tree[dir] = [file(dir, `at${level}`), folder(dir, "d")];
      dir = joinPath(dir, "d");
    }
    const h = harness({ tree });
    const outcome = await queueTransfers([{ path: "/l/deep" }], h.deps);
    expect(h.started.map((s) => s.fileName)).toEqual(Array.from({ length: 13 }, (_, i) => `at${i}`));
    expect(outcome).toEqual({ queued: 13, leftOut: 0, leftOutAtLeast: false, tooDeep: 1 });
  });

  it("stops counting what it leaves out after a bounded number of folders, and says so", async () => {
    const full = Array.from({ length: 500 }, (_, i) => file("/l/wide", `f${i}`));
    const tree: Record<string, FileEntry[]> = { "/l/wide": [...full, ...Array.from({ length: 250 }, (_, i) => folder("/l/wide", `d${i}`))] };
    for (let i = 0; i < 250; i++) tree[`/l/wide/d${i}`] = [file(`/l/wide/d${i}`, "x")];
    const h = harness({ tree });
    const outcome = await queueTransfers([{ path: "/l/wide" }], h.deps);
    expect(outcome).toEqual({ queued: 500, leftOut: 200, leftOutAtLeast: true, tooDeep: 0 });
  });

  it("skips names that could leave the tree, and a failing branch stops only itself", async () => {
    const tree = {
      "/l/t": [file("/l/t", ".."), file("/l/t", "a\\b"), file("/l/t", "nul\0x"), file("/l/t", ""), file("/l/t", "ok"), folder("/l/t", "gone"), folder("/l/t", "readonly"), folder("/l/t", "z")],
      "/l/t/readonly": [file("/l/t/readonly", "r")],
      "/l/t/z": [file("/l/t/z", "last")],
    };
    const h = harness({ tree });
    await queueTransfers([{ path: "/l/t" }], h.deps);
    // A folder that cannot be made is still tried (its files fail on their own).
    // A backslash is a name's own byte on Linux.
    expect(h.started.map((s) => s.remotePath)).toEqual(["/srv/t/a\\b", "/srv/t/ok", "/srv/t/readonly/r", "/srv/t/z/last"]);
  });

  it("starts nothing once the connection is no longer the view's", async () => {
    const h = harness();
    let live = true;
    h.deps.usable = () => live;
    h.deps.start = (t) => {
      h.started.push(t);
      live = false;
    };
    await queueTransfers([{ path: "/l/a" }, { path: "/l/b" }], h.deps);
    expect(h.started.map((s) => s.fileName)).toEqual(["a"]);
  });

  // Remote names as the back end carries them: bytes that are not UTF-8 as NUL and two hex digits.
  const remote = (dir: string, carried: string, isDir = false): FileEntry => ({
    name: displayPath(carried),
    path: joinPath(dir, carried),
    isDir,
    size: 1,
    modified: null,
    permissions: null,
  });

  it("a recursive download takes each source path as listed and saves each under its own bytes", async () => {
    const tree = {
      "/srv/R": [
        remote("/srv/R", " lead"),
        remote("/srv/R", "lead"),
        remote("/srv/R", "caf\u0000E9"),
        remote("/srv/R", "caf\uFFFD"),
        remote("/srv/R", ".hidden"),
        remote("/srv/R", "x "),
        remote("/srv/R", "d\u0000FF", true),
        remote("/srv/R", "d\uFFFD", true),
      ],
      "/srv/R/d\u0000FF": [remote("/srv/R/d\u0000FF", "in")],
      "/srv/R/d\uFFFD": [remote("/srv/R/d\uFFFD", "in")],
    };
    const h = harness({ tree });
    h.deps.direction = "download";
    h.deps.destDir = "/home/u";
    await queueTransfers([{ path: "/srv/R", isDir: true }], h.deps);
    expect(h.started.map((s) => [s.remotePath, s.localPath, s.fileName])).toEqual([
      ["/srv/R/ lead", "/home/u/R/ lead", " lead"],
      ["/srv/R/lead", "/home/u/R/lead", "lead"],
      ["/srv/R/caf\u0000E9", "/home/u/R/caf\u0000E9", "caf\uFFFD"],
      ["/srv/R/caf\uFFFD", "/home/u/R/caf\uFFFD", "caf\uFFFD"],
      ["/srv/R/.hidden", "/home/u/R/.hidden", ".hidden"],
      ["/srv/R/x ", "/home/u/R/x ", "x "],
      ["/srv/R/d\u0000FF/in", "/home/u/R/d\u0000FF/in", "in"],
      ["/srv/R/d\uFFFD/in", "/home/u/R/d\uFFFD/in", "in"],
    ]);
    expect(h.made).toEqual(["/home/u/R", "/home/u/R/d\u0000FF", "/home/u/R/d\uFFFD"]);
  });

  it("a chosen remote file keeps its path and is saved under its own bytes, asked about only by them", async () => {
    // The local folder holds a file literally named with U+FFFD.
    const h = harness({ listing: [file("/home/u", "caf\uFFFD")], answers: ["keepBoth"] });
    h.deps.direction = "download";
    h.deps.destDir = "/home/u";
    await queueTransfers([{ path: "/srv/caf\u0000E9", isDir: false }, { path: "/srv/caf\uFFFD", isDir: false }], h.deps);
    expect(h.asked).toEqual([{ name: "caf\uFFFD", canOverwrite: true }]);
    expect(h.started).toEqual([
      { fileName: "caf\uFFFD", localPath: "/home/u/caf\u0000E9", remotePath: "/srv/caf\u0000E9" },
      { fileName: "caf\uFFFD (1)", localPath: "/home/u/caf\uFFFD (1)", remotePath: "/srv/caf\uFFFD" },
    ]);
  });

  it("asks about every file a folder copy would replace, as for a chosen file", async () => {
    const tree = {
      "/l/t": [file("/l/t", "a.txt"), file("/l/t", "b.txt"), file("/l/t", "new.txt"), folder("/l/t", "sub"), folder("/l/t", "unlistable")],
      "/l/t/sub": [file("/l/t/sub", "c.txt"), file("/l/t/sub", "d.txt")],
      "/l/t/unlistable": [file("/l/t/unlistable", "e.txt")],
    };
    const dest = {
      "/srv/t": [file("/srv/t", "a.txt"), folder("/srv/t", "b.txt"), file("/srv/t", "b (1).txt")],
      "/srv/t/sub": [file("/srv/t/sub", "c.txt"), file("/srv/t/sub", "d.txt")],
    };
    const h = harness({ tree, dest, answers: ["overwrite", "keepBoth", null, "keepBoth"] });
    await queueTransfers([{ path: "/l/t" }], h.deps);
    expect(h.asked).toEqual([
      { name: "a.txt", canOverwrite: true },
      { name: "b.txt", canOverwrite: false },
      { name: "c.txt", canOverwrite: true },
      { name: "d.txt", canOverwrite: true },
    ]);
    // A destination folder that cannot be listed could hide what is in the way: that branch stops.
    expect(h.started.map((s) => [s.fileName, s.localPath, s.remotePath])).toEqual([
      ["a.txt", "/l/t/a.txt", "/srv/t/a.txt"],
      ["b (2).txt", "/l/t/b.txt", "/srv/t/b (2).txt"],
      ["new.txt", "/l/t/new.txt", "/srv/t/new.txt"],
      ["d (1).txt", "/l/t/sub/d.txt", "/srv/t/sub/d (1).txt"],
    ]);
  });

  describe("an answer given for all the remaining conflicts", () => {
    // a.txt and sub/c.txt are files in the way, b.txt a folder in the way, new.txt is free.
    const tree = {
      "/l/t": [file("/l/t", "a.txt"), file("/l/t", "b.txt"), file("/l/t", "new.txt"), folder("/l/t", "sub")],
      "/l/t/sub": [file("/l/t/sub", "c.txt")],
    };
    const dest = {
      "/srv/t": [file("/srv/t", "a.txt"), folder("/srv/t", "b.txt")],
      "/srv/t/sub": [file("/srv/t/sub", "c.txt")],
    };
    it.each<[string, (ConflictAnswer | ConflictReply)[], string[], string[]]>([
      ["keep both stands for every later conflict", [{ answer: "keepBoth", toAll: true }],
        ["a.txt"], ["/srv/t/a (1).txt", "/srv/t/b (1).txt", "/srv/t/new.txt", "/srv/t/sub/c (1).txt"]],
      // Where overwriting is not offered, the file is asked about; the standing answer goes on after it.
      ["overwrite stands only where overwriting is offered", [{ answer: "overwrite", toAll: true }, "keepBoth"],
        ["a.txt", "b.txt"], ["/srv/t/a.txt", "/srv/t/b (1).txt", "/srv/t/new.txt", "/srv/t/sub/c.txt"]],
      ["cancel for all skips every later conflict and still copies what is free", [{ answer: null, toAll: true }],
        ["a.txt"], ["/srv/t/new.txt"]],
      ["an answer for this file only asks again", ["keepBoth", null, "overwrite"],
        ["a.txt", "b.txt", "c.txt"], ["/srv/t/a (1).txt", "/srv/t/new.txt", "/srv/t/sub/c.txt"]],
    ])("%s", async (_, answers, asked, targets) => {
      const h = harness({ tree, dest, answers });
      await queueTransfers([{ path: "/l/t" }], h.deps);
      expect(h.asked.map((c) => c.name)).toEqual(asked);
      expect(h.started.map((s) => s.remotePath)).toEqual(targets);
    });

    it("ends with its batch: the next drop or pick is asked afresh", async () => {
      const h = harness({ tree, dest, answers: [{ answer: null, toAll: true }, "keepBoth"] });
      await queueTransfers([{ path: "/l/t" }], h.deps);
      await queueTransfers([{ path: "/l/t/sub/c.txt" }, { path: "/l/t/new.txt" }], { ...h.deps, destDir: "/srv/t/sub", destListing: dest["/srv/t/sub"] });
      expect(h.asked.map((c) => c.name)).toEqual(["a.txt", "c.txt"]);
      expect(h.started.map((s) => s.remotePath)).toEqual(["/srv/t/new.txt", "/srv/t/sub/c (1).txt", "/srv/t/sub/new.txt"]);
      // Both batches could meet more than one conflict: "for all" was offered each time.
      expect(h.several).toEqual([true, true]);
    });

    it("is not offered for a single chosen file", async () => {
      const h = harness({ listing: [file("/srv", "a.txt")], answers: [{ answer: "keepBoth", toAll: true }] });
      await queueTransfers([{ path: "/l/a.txt" }], h.deps);
      expect(h.several).toEqual([false]);
      expect(h.started.map((s) => s.remotePath)).toEqual(["/srv/a (1).txt"]);
    });
  });

  it("downloads map the remote source and the local target", async () => {
    const h = harness({ listing: [] });
    h.deps.direction = "download";
    h.deps.destDir = "/home/u";
    await queueTransfers([{ path: "/srv/x.log", isDir: false }], h.deps);
    expect(h.started).toEqual([{ fileName: "x.log", localPath: "/home/u/x.log", remotePath: "/srv/x.log" }]);
  });
});

describe("rename", () => {
  const listed = [file("/d", " a"), file("/d", "a"), file("/d", "caf\u0000E9"), folder("/d", "sub")];
  listed[2].name = "caf\uFFFD";
  it.each([
    [" a", "", { kind: "none" }],
    [" a", " a", { kind: "none" }],
    [" a", "a", { kind: "exists" }],
    ["a", " a", { kind: "exists" }],
    ["a", "sub", { kind: "exists" }],
    ["a", "caf\uFFFD", { kind: "exists" }],
    ["a", "a ", { kind: "move", to: "/d/a " }],
    [" a", "  a", { kind: "move", to: "/d/  a" }],
    ["caf\u0000E9", "caf\uFFFD", { kind: "none" }],
    ["caf\u0000E9", "cafe", { kind: "move", to: "/d/cafe" }],
  ])("%j to %j", (from, name, want) => {
    const entry = listed.find((e) => e.path === joinPath("/d", from))!;
    expect(planRename(entry, name, listed)).toEqual(want);
  });
  it("moves within the entry's own folder, whatever folder is listed", () => {
    expect(planRename(file("/other", "x"), "y", listed)).toEqual({ kind: "move", to: "/other/y" });
    expect(planRename(file("/other", "x"), "a", listed)).toEqual({ kind: "move", to: "/other/a" });
  });
});
