// A tmux tab wears its host's colour: the saved host's, or the colour of an
// unsaved SSH connection.
import { beforeEach, describe, expect, it } from "vitest";
import type { HostEntry } from "../../src/api/records";
import type { PaneLeaf } from "../../src/lib/paneTree";
import { useHosts } from "../../src/stores/hosts";
import { useWorkspace } from "../../src/stores/workspace";
import { FakeBridge } from "../support/fakeBridge";

const host: HostEntry = {
  id: "h1", label: "db", group: "", folderId: null, protocol: "ssh", host: "10.0.0.9", port: 22, username: "ops",
  authType: "agent", hasPassword: false, privateKeyPath: null, hasPassphrase: false, ftpsImplicit: false,
  defaultRemoteDir: null, proxyJump: null, colorTag: "#f472b6", lastConnectedAt: null,
};
const leaf = (over: Partial<PaneLeaf>): PaneLeaf => ({
  kind: "pane", paneId: "p1", title: "db", subtitle: "", protocol: "ssh", hostId: null, quickConfig: null, tmuxAttachment: null, ...over,
});

beforeEach(() => {
  new FakeBridge().install();
  useHosts.setState({ hosts: [host] });
  useWorkspace.setState({ tabs: [], activeTabId: null, panes: {} });
});

describe("tmux tab", () => {
  it.each([
    ["a saved host's pane", leaf({ hostId: "h1" }), "#f472b6"],
    ["an unsaved connection's pane", leaf({ quickConfig: { protocol: "ssh", host: "10.0.0.9", port: 22, username: "ops", authType: "agent", password: null, privateKeyPath: null, passphrase: null, ftpsImplicit: false } }), "#38bdf8"],
  ])("from %s takes its colour", (_name, source, colour) => {
    useWorkspace.getState().openTmux(source, "s1", "$1", "work");
    const tab = useWorkspace.getState().tabs[0];
    expect(tab.title).toBe("tmux · work");
    expect(tab.colorTag).toBe(colour);
  });
});
