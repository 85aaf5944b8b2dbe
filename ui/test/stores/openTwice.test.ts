// A host or quick connection asked for twice within 350 ms (a double click, a
// key held down) opens one tab; another view, other details or a later request
// opens another.
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { HostEntry, QuickConnectConfig } from "../../src/api/records";
import { useWorkspace, type ViewMode } from "../../src/stores/workspace";
import { FakeBridge } from "../support/fakeBridge";

const host: HostEntry = {
  id: "h1", label: "web", group: "", folderId: null, protocol: "ssh", host: "10.0.0.9", port: 22, username: "ops",
  authType: "agent", hasPassword: false, privateKeyPath: null, hasPassphrase: false, ftpsImplicit: false,
  defaultRemoteDir: null, proxyJump: null, colorTag: "#38bdf8", lastConnectedAt: null,
};
const quick = (over: Partial<QuickConnectConfig> = {}): QuickConnectConfig => ({
  protocol: "ssh", host: "db.example", port: 22, username: "root", authType: "agent", password: null,
  privateKeyPath: null, passphrase: null, ftpsImplicit: false, ...over,
});

let clock = Date.now();
beforeEach(() => {
  new FakeBridge().install();
  vi.useFakeTimers({ toFake: ["Date"] });
  // Each case starts well clear of the one before.
  vi.setSystemTime((clock += 10_000));
  useWorkspace.setState({ tabs: [], activeTabId: null, panes: {} });
  return () => vi.useRealTimers();
});

type Open = () => void;
const ws = () => useWorkspace.getState();
const openHost = (view: ViewMode, over: Partial<HostEntry> = {}): Open => () => ws().openHost({ ...host, ...over }, view);
const openQuick = (config: QuickConnectConfig, view: ViewMode = "terminal"): Open => () => ws().openQuick(config, view);

describe("opening the same thing twice", () => {
  it.each<[string, Open, Open, number, number]>([
    ["a saved host, same view, 349 ms apart", openHost("terminal"), openHost("terminal"), 349, 1],
    ["a saved host, same view, 350 ms apart", openHost("terminal"), openHost("terminal"), 350, 2],
    ["a saved host, another view", openHost("terminal"), openHost("files"), 0, 2],
    // An FTP host opens its files whichever view was asked for.
    ["a saved FTP host from two views", openHost("terminal", { protocol: "ftp" }), openHost("split", { protocol: "ftp" }), 0, 1],
    ["quick SSH, same details and view", openQuick(quick()), openQuick(quick()), 349, 1],
    ["quick FTP, same details", openQuick(quick({ protocol: "ftp", port: 21 })), openQuick(quick({ protocol: "ftp", port: 21 })), 100, 1],
    ["quick SSH, 350 ms apart", openQuick(quick()), openQuick(quick()), 350, 2],
    ["quick SSH, another view", openQuick(quick()), openQuick(quick(), "split"), 0, 2],
    ["quick SSH, another user", openQuick(quick()), openQuick(quick({ username: "ops" })), 0, 2],
    ["quick SSH, another port", openQuick(quick()), openQuick(quick({ port: 2222 })), 0, 2],
    ["quick SSH, another key", openQuick(quick({ authType: "key", privateKeyPath: "/k/a" })), openQuick(quick({ authType: "key", privateKeyPath: "/k/b" })), 0, 2],
    ["quick FTP then FTPS", openQuick(quick({ protocol: "ftp", port: 990 })), openQuick(quick({ protocol: "ftps", port: 990 })), 0, 2],
    ["a saved host, then a quick connection to its address", openHost("terminal"), openQuick(quick({ host: "10.0.0.9", username: "ops" })), 0, 2],
  ])("%s", (_, first, second, gap, tabs) => {
    first();
    vi.setSystemTime(Date.now() + gap);
    second();
    expect(ws().tabs).toHaveLength(tabs);
  });
});
