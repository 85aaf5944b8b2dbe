// A title the window gives a tab or pane (a local shell's) is a text of the
// current language and follows a switch; a name from a host, a workspace or a
// quick connection stays as it was given.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { HostEntry } from "../../src/api/records";
import { leaves } from "../../src/lib/paneTree";
import { usePrefs } from "../../src/stores/prefs";
import { useWorkspace } from "../../src/stores/workspace";
import { FakeBridge } from "../support/fakeBridge";

const host: HostEntry = {
  id: "h1", label: "web 1 本地", group: "", folderId: null, protocol: "ssh", host: "10.0.0.9", port: 22, username: "ops",
  authType: "agent", hasPassword: false, privateKeyPath: null, hasPassphrase: false, ftpsImplicit: false,
  defaultRemoteDir: null, proxyJump: null, colorTag: "#38bdf8", lastConnectedAt: null,
};

const titles = () => useWorkspace.getState().tabs.map((t) => [t.title, ...leaves(t.splitTree).map((l) => l.title)]);

beforeEach(() => {
  new FakeBridge().install();
  // A second local shell within 320 ms is ignored: each open is a second apart.
  vi.useFakeTimers({ toFake: ["Date"] });
  useWorkspace.setState({ tabs: [], activeTabId: null, panes: {} });
});

afterEach(() => {
  usePrefs.getState().setLocale("en");
  vi.useRealTimers();
});

let clock = Date.now();
const aSecondLater = () => vi.setSystemTime((clock += 1000));
const openLocal = () => {
  aSecondLater();
  useWorkspace.getState().openLocal();
};

describe("tab titles and the language", () => {
  it.each([
    ["en", "zh", ["Local Shell", "Local Shell"], ["本地终端", "本地终端"]],
    ["zh", "en", ["本地终端", "本地终端"], ["Local Shell", "Local Shell"]],
  ] as const)("a local shell opened in %s follows a switch to %s", (from, to, before, after) => {
    usePrefs.getState().setLocale(from);
    openLocal();
    expect(titles()).toEqual([before]);
    usePrefs.getState().setLocale(to);
    expect(titles()).toEqual([after]);
    usePrefs.getState().setLocale(from);
    expect(titles()).toEqual([before]);
  });

  it("a split of a local pane follows too; names of hosts and quick connections stay", () => {
    usePrefs.getState().setLocale("en");
    openLocal();
    useWorkspace.getState().splitActive("horizontal");
    aSecondLater();
    useWorkspace.getState().openHost(host, "terminal");
    useWorkspace.getState().openQuick({
      protocol: "ssh", host: "db.example", port: 22, username: "root", authType: "agent", password: null,
      privateKeyPath: null, passphrase: null, ftpsImplicit: false,
    });
    usePrefs.getState().setLocale("zh");
    expect(titles()).toEqual([["本地终端", "本地终端", "本地终端"], ["web 1 本地", "web 1 本地"], ["db.example", "db.example"]]);
  });
});
