// @vitest-environment happy-dom
// The host list before the first answer: neither the sidebar nor the overview
// claims an empty library while the list is still on its way.
import { act, type ReactNode } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { HostEntry } from "../src/api/records";
import { HostOverview } from "../src/components/HostOverview";
import { Sidebar } from "../src/components/Sidebar";
import { useHosts } from "../src/stores/hosts";
import { FakeBridge } from "./fakeBridge";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const web: HostEntry = {
  id: "id-web", label: "web", group: "", folderId: null, protocol: "ssh", host: "10.0.0.5", port: 22, username: "ops",
  authType: "agent", hasPassword: false, privateKeyPath: null, hasPassphrase: false, ftpsImplicit: false,
  defaultRemoteDir: null, proxyJump: null, colorTag: "#38bdf8", lastConnectedAt: null,
};

let root: Root;
let el: HTMLDivElement;
let bridge: FakeBridge;
let answer: (hosts: HostEntry[]) => void;

beforeEach(() => {
  bridge = new FakeBridge().install();
  bridge.on("list_hosts", () => new Promise((r) => (answer = r)));
  bridge.on("list_folders", () => []);
  useHosts.setState({ hosts: [], folders: [], loaded: false, loading: false });
  el = document.createElement("div");
  document.body.appendChild(el);
  root = createRoot(el);
});

afterEach(async () => {
  await act(async () => root.unmount());
  el.remove();
});

describe("host list at start", () => {
  it.each<[string, () => ReactNode, string]>([
    ["sidebar", () => <Sidebar width={260} />, "No saved hosts yet"],
    ["overview", () => <HostOverview />, "0 saved host(s)"],
  ])("the %s says nothing about an empty library until the first list arrives", async (_name, view, emptyText) => {
    await act(async () => root.render(view()));
    const loading = act(async () => useHosts.getState().reload());
    expect(el.textContent).not.toContain(emptyText);
    answer([web]);
    await loading;
    expect(el.textContent).toContain("web");
    expect(el.textContent).not.toContain(emptyText);
  });

  it("shows the empty library once the list says so", async () => {
    bridge.on("list_hosts", () => []);
    await act(async () => root.render(<HostOverview />));
    await act(async () => useHosts.getState().reload());
    expect(el.textContent).toContain("0 saved host(s)");
  });
});
