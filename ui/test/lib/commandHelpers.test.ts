// Quick commands and command packs: the text rules, the pack checker, and
// single-quote quoting checked against a real /bin/sh.
import { execFileSync } from "node:child_process";
import { describe, expect, it } from "vitest";
import {
  buildPackCommand, checkPack, PACK_TEXTS, readPackFile, readPacks, shellQuote, withPack, type CommandPack,
} from "../../src/lib/commandPacks";
import { looksDestructive } from "../../src/lib/destructive";
import { isCommandText, readQuickCommands, withQuickCommand, type QuickCommand } from "../../src/lib/quickCommands";
import { filterTips, TIP_CATEGORIES, TIPS } from "../../src/lib/linuxTips";
import { en } from "../../src/i18n/en";
import { zh } from "../../src/i18n/zh";

const cmd = (over: Record<string, unknown> = {}) => ({
  name: "Tail log", description: "Last lines of a log", command: "tail", args: ["-n", "{{lines}}", "--", "{{file}}"],
  parameters: [{ name: "lines", label: "Lines", defaultValue: "80" }, { name: "file", label: "File" }], ...over,
});
const pack = (commands: unknown[], over: Record<string, unknown> = {}) => ({ version: 1, name: "Ops", commands, ...over });

describe("command pack checker", () => {
  it.each([
    ["a good pack", pack([cmd()]), null],
    ["version 2", pack([cmd()], { version: 2 }), PACK_TEXTS.file],
    ["no commands", pack([]), PACK_TEXTS.file],
    ["31 commands", pack(Array.from({ length: 31 }, (_, i) => cmd({ name: `c${i}` }))), PACK_TEXTS.file],
    ["30 commands", pack(Array.from({ length: 30 }, (_, i) => cmd({ name: `c${i}` }))), null],
    ["blank pack name", pack([cmd()], { name: "  " }), PACK_TEXTS.file],
    ["names repeat ignoring case", pack([cmd(), cmd({ name: "TAIL LOG" })]), PACK_TEXTS.command(2)],
    ["no description", pack([cmd({ description: "" })]), PACK_TEXTS.command(1)],
    ["executable with a space", pack([cmd({ command: "tail -f" })]), PACK_TEXTS.command(1)],
    ["executable with a path", pack([cmd({ command: "./bin/run.sh" })]), null],
    ["executable starting with -", pack([cmd({ command: "-rf" })]), PACK_TEXTS.command(1)],
    ["undeclared placeholder", pack([cmd({ args: ["{{lines}}", "{{file}}", "{{other}}"] })]), PACK_TEXTS.command(1)],
    ["unused parameter", pack([cmd({ args: ["{{lines}}"] })]), PACK_TEXTS.command(1)],
    ["braces inside an argument", pack([cmd({ args: ["-n{{lines}}", "{{file}}"] })]), PACK_TEXTS.command(1)],
    ["bad parameter name", pack([cmd({ args: ["{{1x}}"], parameters: [{ name: "1x", label: "X" }] })]), PACK_TEXTS.command(1)],
    ["control in an argument", pack([cmd({ args: ["{{lines}}", "{{file}}", "a\nb"] })]), PACK_TEXTS.command(1)],
    ["bidi override in a name", pack([cmd({ name: "tail\u202e" })]), PACK_TEXTS.command(1)],
    ["line over 2048", pack([cmd({ args: ["{{lines}}", "{{file}}", ...Array(5).fill("x".repeat(500))] })]), PACK_TEXTS.command(1)],
    // Limits count characters: 2,000 of them written as surrogate pairs are 2,000, not 4,000.
    ["a line of 2048 characters, not code units", pack([cmd({ args: ["{{lines}}", "{{file}}", ...Array(4).fill("\u{1F680}".repeat(500))] })]), null],
  ])("%s", (_, value, error) => {
    const r = checkPack(value);
    if (error === null) expect("error" in r).toBe(false);
    else expect(r).toEqual({ error });
  });

  it("reads files of at most 64 KiB of strict UTF-8", () => {
    const text = JSON.stringify(pack([cmd()]));
    expect("error" in readPackFile(new TextEncoder().encode(text))).toBe(false);
    const padded = text.slice(0, -1) + ',"pad":"' + "x".repeat(65536) + '"}';
    expect(readPackFile(new TextEncoder().encode(padded))).toEqual({ error: PACK_TEXTS.file });
    const exact = text.slice(0, -1) + ',"pad":"' + "x".repeat(65536 - text.length - 9) + '"}';
    expect(new TextEncoder().encode(exact).length).toBe(65536);
    expect("error" in readPackFile(new TextEncoder().encode(exact))).toBe(false);
    const bad = new TextEncoder().encode(text);
    bad[bad.indexOf(0x4f)] = 0xff; // the "O" of "Ops"
    expect(readPackFile(bad)).toEqual({ error: PACK_TEXTS.file });
  });

  it("keeps at most 12 packs and replaces one of the same name", () => {
    const p = (name: string) => checkPack(pack([cmd()], { name })) as CommandPack;
    let packs: CommandPack[] = [];
    for (let i = 0; i < 12; i++) packs = withPack(packs, p(`p${i}`)) as CommandPack[];
    expect(withPack(packs, p("another"))).toEqual({ error: "Remove a saved pack to stay within the 12-pack limit." });
    expect((withPack(packs, p("P3")) as CommandPack[]).map((x) => x.name)[3]).toBe("P3");
    expect(readPacks(JSON.stringify([...packs, { version: 2 }]))).toHaveLength(12);
    expect(readPacks("x".repeat(12 * 65536 + 1))).toEqual([]);
  });
});

describe("prepared commands", () => {
  const values = ["plain", "with space", "it's", "'", "", "$(id)", "a;b", "*", "tab\there", "ünïcode", "--", "a=b,c:d@e%f+g/h"];

  it.each(values)("%j survives /bin/sh unchanged", (value) => {
    const out = execFileSync("/bin/sh", ["-c", `printf '%s' ${shellQuote(value)}`], { encoding: "utf8" });
    expect(out).toBe(value);
  });

  it("quotes only what needs it", () => {
    const c = (checkPack(pack([cmd()])) as CommandPack).commands[0];
    expect(buildPackCommand(c, { lines: "80", file: "/var/log/app log" })).toBe("tail -n 80 -- '/var/log/app log'");
    expect(buildPackCommand(c, { lines: "80", file: "x".repeat(257) })).toBeNull();
    // A value the pack's own default may hold is a value the form takes.
    expect(buildPackCommand(c, { lines: "80", file: "\u{1F680}".repeat(256) })).toBe(`tail -n 80 -- '${"\u{1F680}".repeat(256)}'`);
    expect(buildPackCommand(c, { lines: "80", file: "a\nb" })).toBeNull();
  });
});

describe("quick commands", () => {
  it("reading drops invalid and repeated entries and keeps at most 60", () => {
    const many = Array.from({ length: 70 }, (_, i) => ({ id: `q${i}`, name: `n${i}`, command: "ls" }));
    expect(readQuickCommands(JSON.stringify(many))).toHaveLength(60);
    const mixed = [
      { id: "a", name: "List", command: "ls -la" },
      { id: "a", name: "Again", command: "pwd" },
      { id: "b", name: " ", command: "pwd" },
      { id: "c", name: "Bad", command: "ls\u2066" },
      { id: "d", name: "x".repeat(41), command: "ls" },
      { id: "e", name: "ok", command: "y".repeat(2048) },
      "junk",
    ];
    expect(readQuickCommands(JSON.stringify(mixed)).map((q) => q.id)).toEqual(["a", "e"]);
    expect(readQuickCommands("{")).toEqual([]);
    expect(isCommandText("y".repeat(2049), 2048)).toBe(false);
  });

  it.each([
    ["rm -rf build", true], ["ls -la", false], ["sudo /bin/rm x", true], ["mkfs.ext4 /dev/sdb1", true],
    ["kill -9 1", true], ["chmod -R 777 /srv", true], [":(){ :|:& };:", true], ["echo rmdir", false], ["git rm -r --cached x", true],
    // A word behind a backslash or quotes is still the command the shell runs.
    ["\\rm -rf build", true], ["'rm' -rf build", true], ["\"rm\" -rf build", true], ["$(rm x)", true], ["ls;rm x", true],
    ["find . | xargs rm", true], ["dd if=/dev/zero of=/dev/sda", true], ["/sbin/mkfs -t ext4 /dev/sdb", true],
    ["systemctl reboot", true], ["shutdown -h now", true], ["halt", true], ["poweroff", true],
    ["kill -KILL 1", true], ["kill -s KILL 1", true], ["kill -SIGKILL 1", true], ["chmod 777 -R /srv", true],
    // Near misses that run nothing of the kind.
    ["kill -15 1", false], ["chmod -R 755 /srv", false], ["chmod -R 7777 x", false], ["rmdir x", false], ["firm", false],
    ["cat notes.rm", false], ["./rm.sh", false], ["mkfs.btrfs-x", false], ["shutdown.sh", false], ["add x", false],
  ])("%s looks destructive: %s", (text, yes) => expect(looksDestructive(text)).toBe(yes));
});

describe("saving a quick command", () => {
  const list: QuickCommand[] = [{ id: "a", name: "List", command: "ls" }];
  const full = Array.from({ length: 60 }, (_, i) => ({ id: `q${i}`, name: `n${i}`, command: "ls" }));
  it.each([
    ["a new one is appended with a fresh id", list, { id: null, name: " Disk ", command: "df -h" }, [...list, { id: "new", name: "Disk", command: "df -h" }]],
    ["an edit keeps its place and id", list, { id: "a", name: "All", command: "ls -la" }, [{ id: "a", name: "All", command: "ls -la" }]],
    ["an unknown id is added", list, { id: "gone", name: "Up", command: "uptime" }, [...list, { id: "new", name: "Up", command: "uptime" }]],
    ["two lines", list, { id: null, name: "Two", command: "ls\npwd" }, "invalidCommand"],
    ["a carriage return", list, { id: null, name: "CR", command: "ls\r" }, "invalidCommand"],
    ["a C1 control", list, { id: null, name: "C1", command: "ls\u009b" }, "invalidCommand"],
    ["an isolate", list, { id: null, name: "Iso", command: "ls \u2066x" }, "invalidCommand"],
    ["a blank command", list, { id: null, name: "Blank", command: "   " }, "invalidCommand"],
    // The name is checked first, and on its own: each refusal names its field.
    ["a blank name", list, { id: null, name: "  ", command: "ls" }, "invalidName"],
    ["a name of 41", list, { id: null, name: "n".repeat(41), command: "ls\npwd" }, "invalidName"],
    ["a 61st", full, { id: null, name: "More", command: "ls" }, "limit"],
    ["an edit of the 60th", full, { id: "q59", name: "Last", command: "pwd" }, [...full.slice(0, 59), { id: "q59", name: "Last", command: "pwd" }]],
  ])("%s", (_, before, draft, expected) => {
    expect(withQuickCommand(before, draft, () => "new")).toEqual(expected);
  });
});

describe("Linux command tips", () => {
  it("has 37 tips in seven categories, each a well-formed shell line with texts in both languages", () => {
    const per = Object.fromEntries(TIP_CATEGORIES.map((c) => [c, TIPS.filter((t) => t.category === c).length]));
    expect(per).toEqual({ logs: 5, system: 5, files: 4, development: 3, kubernetes: 8, k3s: 6, docker: 6 });
    expect(new Set(TIPS.map((t) => t.command)).size).toBe(37);
    expect(Object.keys(en.linuxCommandTips.tips).sort()).toEqual(TIPS.map((t) => t.id).sort());
    for (const tip of TIPS) {
      for (const texts of [en, zh]) {
        expect(texts.linuxCommandTips.tips[tip.id].title.trim(), tip.id).not.toBe("");
        expect(texts.linuxCommandTips.tips[tip.id].detail.trim(), tip.id).not.toBe("");
      }
    }
    // Parsed, not run, by one shell: a quoting slip shows here with its line.
    expect(() => execFileSync("/bin/sh", ["-n", "-c", TIPS.map((t) => t.command).join("\n")], { stdio: "pipe" })).not.toThrow();
  });

  it.each([
    ["all", "", 37],
    ["k3s", "", 6],
    ["all", "k8s", 8],
    ["all", "docker logs", 2],
    ["all", "JOURNAL", 7], // the log category and the two journalctl lines of K3s
    ["logs", "tail", 2],
    ["system", "k3s", 0],
    ["all", "nothing-like-this", 0],
  ] as const)("category %s with search %j lists %i tips", (category, query, n) => {
    expect(filterTips(en.linuxCommandTips, category, query)).toHaveLength(n);
  });

  it("searches the Chinese titles and details too", () => {
    expect(filterTips(zh.linuxCommandTips, "all", "磁盘").map((t) => t.id)).toEqual(["diskFree", "dockerStats", "dockerDf"]);
  });
});
