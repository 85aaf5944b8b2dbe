// @vitest-environment happy-dom
// The overview's protocol filter is the host library's: the sidebar, pinned
// hosts included, follows it; "Via jump host" narrows the overview alone.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { HostOverview } from "../../src/components/HostOverview";
import { Sidebar } from "../../src/components/sidebar/Sidebar";
import { useHosts } from "../../src/stores/hosts";
import { usePrefs } from "../../src/stores/prefs";
import { useWorkspace } from "../../src/stores/workspace";
import { FakeBridge } from "../support/fakeBridge";
import { savedHost } from "../support/hosts";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const host = savedHost;
const hosts = [
  host("web"),
  host("db", { proxyJump: "web" }),
  host("store", { protocol: "ftp", port: 21 }),
  host("vault", { protocol: "ftps", port: 990, ftpsImplicit: true }),
];

let root: Root;
let el: HTMLDivElement;

const shown = (where: "overview" | "sidebar") => {
  const rows = [...el.querySelectorAll(where === "sidebar" ? "aside [data-host]" : "[data-testid=overview] [data-host]")];
  return [...new Set(rows.map((r) => r.getAttribute("data-host")))].sort();
};
const overviewButton = (text: string) =>
  [...el.querySelectorAll("[data-testid=overview] button")].find((b) => b.textContent === text) as HTMLButtonElement;

beforeEach(async () => {
  localStorage.clear();
  new FakeBridge().install();
  useHosts.setState({ hosts, folders: [], search: "", protocolFilter: "all", loaded: true });
  useWorkspace.setState({ tabs: [], activeTabId: null, panes: {} });
  // A pinned FTP host is filtered like the rest.
  usePrefs.setState({ pinned: ["id-store"] });
  el = document.createElement("div");
  document.body.appendChild(el);
  root = createRoot(el);
  await act(async () =>
    root.render(
      <>
        <Sidebar width={260} />
        <div data-testid="overview"><HostOverview /></div>
      </>,
    ));
});

afterEach(async () => {
  await act(async () => root.unmount());
  el.remove();
  useHosts.setState({ protocolFilter: "all" });
});

describe("the overview's protocol filter", () => {
  it.each([
    ["SSH", "ssh", ["db", "web"], ["db", "web"]],
    ["FTP/FTPS", "ftp", ["store", "vault"], ["store", "vault"]],
    ["Via jump host", "ssh", ["db"], ["db", "web"]],
    ["All", "all", ["db", "store", "vault", "web"], ["db", "store", "vault", "web"]],
  ])("%s filters the library as %s: the overview shows %j, the sidebar %j", (button, filter, overview, sidebar) => {
    act(() => overviewButton(button === "All" ? "SSH" : "FTP/FTPS").click());
    act(() => overviewButton(button).click());
    expect(useHosts.getState().protocolFilter).toBe(filter);
    expect(shown("overview")).toEqual(overview);
    expect(shown("sidebar")).toEqual(sidebar);
  });

  it("is named in the sidebar, which clears it for both", () => {
    const strip = () => el.querySelector("[data-testid=sidebar-protocol-filter]");
    expect(strip()).toBeNull();
    act(() => overviewButton("Via jump host").click());
    expect(strip()!.textContent).toBe("SSH");
    act(() => overviewButton("FTP/FTPS").click());
    expect(strip()!.textContent).toBe("FTP/FTPS");
    act(() => (strip()!.querySelector('button[aria-label="Clear filters"]') as HTMLButtonElement).click());
    expect(strip()).toBeNull();
    expect(shown("overview")).toEqual(["db", "store", "vault", "web"]);
    expect(shown("sidebar")).toEqual(["db", "store", "vault", "web"]);
  });

  it("is taken up by an overview shown again, and cleared for both", async () => {
    act(() => overviewButton("FTP/FTPS").click());
    await act(async () => root.render(<Sidebar width={260} />));
    expect(shown("sidebar")).toEqual(["store", "vault"]);
    await act(async () =>
      root.render(
        <>
          <Sidebar width={260} />
          <div data-testid="overview"><HostOverview /></div>
        </>,
      ));
    expect(shown("overview")).toEqual(["store", "vault"]);
    act(() => overviewButton("Clear filters").click());
    expect(useHosts.getState().protocolFilter).toBe("all");
    expect(shown("sidebar")).toEqual(["db", "store", "vault", "web"]);
  });
});
