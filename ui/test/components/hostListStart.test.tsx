// @vitest-environment happy-dom
// The host list before the first answer: neither the sidebar nor the overview
// claims an empty library while the list is still on its way.
import { act, type ReactNode } from "react";
import { beforeEach, describe, expect, it } from "vitest";
import type { HostEntry } from "../../src/api/records";
import { HostOverview } from "../../src/components/HostOverview";
import { Sidebar } from "../../src/components/sidebar/Sidebar";
import { useHosts } from "../../src/stores/hosts";
import { FakeBridge } from "../support/fakeBridge";
import { reactRoot } from "../support/reactRoot";

const web: HostEntry = {
  id: "id-web", label: "web", group: "", folderId: null, protocol: "ssh", host: "10.0.0.5", port: 22, username: "ops",
  authType: "agent", hasPassword: false, privateKeyPath: null, hasPassphrase: false, ftpsImplicit: false,
  defaultRemoteDir: null, proxyJump: null, colorTag: "#38bdf8", lastConnectedAt: null,
};

const page = reactRoot();
let bridge: FakeBridge;
let answer: (hosts: HostEntry[]) => void;

beforeEach(() => {
  bridge = new FakeBridge().install();
  bridge.on("list_hosts", () => new Promise((r) => (answer = r)));
  bridge.on("list_folders", () => []);
  useHosts.setState({ hosts: [], folders: [], loaded: false, loading: false });
});

describe("host list at start", () => {
  it.each<[string, () => ReactNode, string]>([
    ["sidebar", () => <Sidebar width={260} />, "No saved hosts yet"],
    ["overview", () => <HostOverview />, "0 saved host(s)"],
  ])("the %s says nothing about an empty library until the first list arrives", async (_name, view, emptyText) => {
    await act(async () => page.root.render(view()));
    const loading = act(async () => useHosts.getState().reload());
    expect(page.el.textContent).not.toContain(emptyText);
    answer([web]);
    await loading;
    expect(page.el.textContent).toContain("web");
    expect(page.el.textContent).not.toContain(emptyText);
  });

  it("shows the empty library once the list says so", async () => {
    bridge.on("list_hosts", () => []);
    await act(async () => page.root.render(<HostOverview />));
    await act(async () => useHosts.getState().reload());
    expect(page.el.textContent).toContain("0 saved host(s)");
  });
});
