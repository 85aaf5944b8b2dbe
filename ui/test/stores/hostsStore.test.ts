// The host library's changes go through the back end and leave the copy as
// the back end has it: reloaded after what it may rearrange (folder renames and
// deletions, moves, imports), patched where the answer is the whole change.
// A refused change is thrown to the caller and leaves the copy as it was.
import { beforeEach, describe, expect, it } from "vitest";
import type { FolderEntry, HostEntry } from "../../src/api/records";
import { useHosts } from "../../src/stores/hosts";
import { FakeBridge } from "../support/fakeBridge";

const host = (id: string, folderId: string | null = null): HostEntry => ({
  id, label: id, group: "", folderId, protocol: "ssh", host: "10.0.0.9", port: 22, username: "ops",
  authType: "agent", hasPassword: false, privateKeyPath: null, hasPassphrase: false, ftpsImplicit: false,
  defaultRemoteDir: null, proxyJump: null, colorTag: "#38bdf8", lastConnectedAt: null,
});
const folder = (id: string, parentId: string | null = null): FolderEntry => ({ id, name: id, parentId });

let bridge: FakeBridge;
// What the back end lists after a change.
let listed: { hosts: HostEntry[]; folders: FolderEntry[] };

beforeEach(() => {
  listed = { hosts: [host("web", "f1"), host("db")], folders: [folder("f1")] };
  bridge = new FakeBridge()
    .install()
    .on("list_hosts", () => listed.hosts)
    .on("list_folders", () => listed.folders);
  useHosts.setState({ hosts: [host("web"), host("db")], folders: [], loaded: true });
});

const library = () => useHosts.getState();
const ids = () => ({ hosts: library().hosts.map((h) => `${h.id}:${h.folderId ?? ""}`), folders: library().folders.map((f) => f.id) });
const reloaded = { hosts: ["web:f1", "db:"], folders: ["f1"] };

describe("host library changes", () => {
  type Case = [string, string, Record<string, unknown>, unknown, () => Promise<unknown>, unknown, ReturnType<typeof ids>];
  const cases: Case[] = [
    ["a folder rename reloads", "rename_folder", { id: "f1", name: "Prod" }, null, () => library().renameFolder("f1", "Prod"), undefined, reloaded],
    ["a folder deletion reloads", "delete_folder", { id: "f1" }, null, () => library().deleteFolder("f1"), undefined, reloaded],
    ["a move reloads", "move_host_to_folder", { hostId: "web", folderId: "f1" }, null, () => library().moveHost("web", "f1"), undefined, reloaded],
    ["an import that adds hosts reloads", "import_ssh_config", {}, [host("new")], () => library().importSshConfig(), 1, reloaded],
    ["an import that adds none leaves the copy", "import_ssh_config", {}, [], () => library().importSshConfig(), 0, { hosts: ["web:", "db:"], folders: [] }],
    ["a new folder is appended", "create_folder", { name: "Lab", parentId: null }, folder("lab"), () => library().createFolder("Lab", null), undefined, { hosts: ["web:", "db:"], folders: ["lab"] }],
    ["a clone is appended and answered", "duplicate_host", { id: "web" }, host("web-copy"), () => library().duplicateHost("web"), host("web-copy"), { hosts: ["web:", "db:", "web-copy:"], folders: [] }],
    ["a deleted host leaves the copy", "delete_host", { id: "db" }, null, () => library().deleteHost("db"), undefined, { hosts: ["web:"], folders: [] }],
  ];
  it.each(cases)("%s", async (_name, command, args, answer, change, result, after) => {
    bridge.on(command, () => answer);
    expect(await change()).toEqual(result);
    expect(bridge.callsOf(command)).toEqual([args]);
    expect(ids()).toEqual(after);
  });

  it.each(cases)("%s: a refusal is thrown and the copy stays", async (_name, command, _args, _answer, change) => {
    bridge.on(command, () => Promise.reject("Folder not found"));
    await expect(change()).rejects.toBe("Folder not found");
    expect(bridge.callsOf("list_hosts")).toEqual([]);
    expect(ids()).toEqual({ hosts: ["web:", "db:"], folders: [] });
  });
});
