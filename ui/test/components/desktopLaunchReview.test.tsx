// @vitest-environment happy-dom
// The review of a desktop launch link: a saved SSH host is shown with its
// address and route and can be connected in a terminal; an id that names an
// FTP host, or nothing saved, gets the no-match text and only "Dismiss".
// Either button takes the id off the list and brings the next one up.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { DesktopLaunchReview } from "../../src/components/DesktopLaunchReview";
import { useHosts } from "../../src/stores/hosts";
import { useUi } from "../../src/stores/ui";
import { useWorkspace } from "../../src/stores/workspace";
import { FakeBridge } from "../support/fakeBridge";
import { savedHost } from "../support/hosts";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const host = savedHost;
const hosts = [
  host("web", { host: "fd00::5", port: 2222, proxyJump: "bastion" }),
  host("store", { protocol: "ftp", port: 21 }),
  host("vault", { protocol: "ftps", port: 990, ftpsImplicit: true }),
];

let root: Root;
let el: HTMLDivElement;
const dialog = () => document.querySelector('[role="dialog"]') as HTMLElement | null;
const buttons = () => [...dialog()!.querySelectorAll("button")].map((b) => b.textContent).filter((t) => t === "Dismiss" || t === "Connect");
const press = (text: string) =>
  act(() => ([...dialog()!.querySelectorAll("button")].find((b) => b.textContent === text) as HTMLButtonElement).click());

beforeEach(async () => {
  new FakeBridge().install();
  useHosts.setState({ hosts, folders: [], loaded: true });
  useUi.setState({ pendingLaunches: [], dialogs: [], editor: null, panel: null });
  useWorkspace.setState({ tabs: [], activeTabId: null, panes: {} });
  el = document.createElement("div");
  document.body.appendChild(el);
  root = createRoot(el);
  await act(async () => root.render(<DesktopLaunchReview />));
});

afterEach(async () => {
  await act(async () => root.unmount());
  el.remove();
  useUi.setState({ pendingLaunches: [] });
});

describe("desktop launch review", () => {
  it("shows a saved SSH host with its address and route, and connects it in a terminal", () => {
    act(() => useUi.getState().addLaunches(["id-web"]));
    expect(dialog()!.textContent).toContain("Review connection request");
    expect(dialog()!.textContent).toContain("ops@[fd00::5]:2222");
    expect(dialog()!.textContent).toContain("Jump route: bastion");
    expect(buttons()).toEqual(["Dismiss", "Connect"]);
    expect(document.activeElement?.textContent).toBe("Dismiss");
    press("Connect");
    expect(useWorkspace.getState().tabs.map((t) => [t.title, t.viewMode])).toEqual([["web", "terminal"]]);
    expect(useUi.getState().pendingLaunches).toEqual([]);
    expect(dialog()).toBeNull();
  });

  it.each([
    ["an FTP host", "id-store"],
    ["an FTPS host", "id-vault"],
    ["no saved host", "id-gone"],
  ])("says a link naming %s matches no saved SSH profile, and offers only Dismiss", (_, id) => {
    act(() => useUi.getState().addLaunches([id]));
    expect(dialog()!.textContent).toContain("The link does not match a saved SSH profile on this device.");
    expect(dialog()!.textContent).not.toContain("store.example");
    expect(buttons()).toEqual(["Dismiss"]);
    press("Dismiss");
    expect(useUi.getState().pendingLaunches).toEqual([]);
    expect(useWorkspace.getState().tabs).toEqual([]);
  });

  it("waits for the host list, then reviews the links one at a time in order", () => {
    useHosts.setState({ loaded: false });
    act(() => useUi.getState().addLaunches(["id-store", "id-web"]));
    expect(dialog()).toBeNull();
    act(() => useHosts.setState({ loaded: true }));
    expect(dialog()!.textContent).toContain("The link does not match");
    press("Dismiss");
    expect(dialog()!.textContent).toContain("ops@[fd00::5]:2222");
    press("Dismiss");
    expect(dialog()).toBeNull();
    expect(useWorkspace.getState().tabs).toEqual([]);
  });
});
