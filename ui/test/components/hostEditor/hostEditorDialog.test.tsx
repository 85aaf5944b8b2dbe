// @vitest-environment happy-dom
// The host editor's jump host choice as the user meets it: saved hosts whose
// name a route cannot carry are shown greyed with the reason, and can be
// picked by their address instead; a typed route too long is kept as pasted
// and refused with the field's message.
import { act } from "react";
import { beforeEach, describe, expect, it } from "vitest";
import type { HostEntry } from "../../../src/api/records";
import { HostEditor } from "../../../src/components/hostEditor/HostEditor";
import { useHosts } from "../../../src/stores/hosts";
import { FakeBridge } from "../../support/fakeBridge";
import { reactRoot } from "../../support/reactRoot";

const host = (label: string, over: Partial<HostEntry> = {}): HostEntry => ({
  id: `id-${label}`, label, group: "", folderId: null, protocol: "ssh", host: "10.0.0.9", port: 22, username: "ops",
  authType: "agent", hasPassword: false, privateKeyPath: null, hasPassphrase: false, ftpsImplicit: false,
  defaultRemoteDir: null, proxyJump: null, colorTag: "#38bdf8", lastConnectedAt: null, ...over,
});

const page = reactRoot();
const button = (text: string) => [...page.el.querySelectorAll("button")].find((b) => b.textContent === text)!;
function type(input: HTMLInputElement, text: string) {
  act(() => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(input, text);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

let bridge: FakeBridge;

beforeEach(() => {
  bridge = new FakeBridge().install();
});

describe("jump host choice", () => {
  it("says why a saved host cannot be picked by name and offers its address", async () => {
    useHosts.setState({
      hosts: [
        host("bastion"),
        host("web 1", { host: "fe80::1", port: 2222, username: "admin" }),
        host("跳板机"),
        host("none"),
      ],
      folders: [],
    });
    await act(async () => page.root.render(<HostEditor request={{ mode: "new", host: null, profile: null, folderId: null }} />));
    act(() => button("Saved host").click());
    // Opened from the keyboard: the test's DOM runs a label's click on its first button, which a browser does not.
    const list = page.el.querySelector("[data-testid=jump-saved]") as HTMLElement;
    act(() => list.focus());
    act(() => list.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true })));
    expect([...document.querySelectorAll('[role="listbox"] [role="option"]')].map((o) => o.textContent)).toEqual(["bastion"]);
    const refused = (id: string) => page.el.querySelector(`[data-jump-refused="${id}"]`)!.textContent;
    expect(refused("id-web 1")).toContain('A name used as a jump host may hold only letters, digits, ".", "_" and "-".');
    expect(refused("id-跳板机")).toContain('A name used as a jump host may hold only letters, digits, ".", "_" and "-".');
    expect(refused("id-none")).toContain('"none" means no jump host.');

    act(() => (page.el.querySelector('[data-jump-refused="id-web 1"] button') as HTMLButtonElement).click());
    const route = page.el.querySelector('input[placeholder^="alias"]') as HTMLInputElement;
    expect(route.value).toBe("admin@[fe80::1]:2222");
  });

  it("opens the saved-host choice even when no name can be picked", async () => {
    useHosts.setState({ hosts: [host("web 1")], folders: [] });
    await act(async () => page.root.render(<HostEditor request={{ mode: "new", host: null, profile: null, folderId: null }} />));
    expect(button("Saved host").disabled).toBe(false);
    act(() => button("Saved host").click());
    expect(page.el.querySelector("[data-testid=jump-saved]")).toBeNull();
    expect(page.el.querySelector('[data-jump-refused="id-web 1"]')!.textContent).toContain("Use its address");
  });

  it("says why the saved-host choice rests while no SSH host is saved", async () => {
    const why = "No SSH host is saved yet to choose as the jump host. Type its address instead.";
    for (const hosts of [[], [host("files", { protocol: "ftp", port: 21 })]]) {
      useHosts.setState({ hosts, folders: [] });
      await act(async () => page.root.render(<HostEditor request={{ mode: "new", host: null, profile: null, folderId: null }} />));
      expect(button("Saved host").disabled).toBe(true);
      expect(button("Saved host").title).toBe(why);
      expect(page.el.querySelector('[data-testid="jump-saved-none"]')!.textContent).toBe(why);
    }
    useHosts.setState({ hosts: [host("bastion")], folders: [] });
    await act(async () => page.root.render(<HostEditor request={{ mode: "new", host: null, profile: null, folderId: null }} />));
    expect(page.el.querySelector('[data-testid="jump-saved-none"]')).toBeNull();
  });

  it("takes a pasted route whole and refuses one over 2,048 characters with the route's limit", async () => {
    useHosts.setState({ hosts: [], folders: [] });
    bridge.on("save_host", () => host("web"));
    await act(async () => page.root.render(<HostEditor request={{ mode: "edit", host: host("web"), profile: null, folderId: null }} />));
    act(() => button("Typed route").click());
    const route = page.el.querySelector('input[placeholder^="alias"]') as HTMLInputElement;
    const pasted = `ops@gate.example:22,${"h".repeat(2030)}`;
    type(route, pasted);
    await act(async () => button("Save").click());
    expect(route.value).toBe(pasted);
    expect(route.hasAttribute("maxlength")).toBe(false);
    expect(route.getAttribute("aria-invalid")).toBe("true");
    expect(page.el.querySelector("#host-editor-proxyJump-error")!.textContent).toBe("A jump route holds at most 2,048 characters.");
    expect(bridge.callsOf("save_host")).toEqual([]);

    type(route, pasted.slice(0, 2048));
    expect(route.getAttribute("aria-invalid")).toBeNull();
    await act(async () => {
      button("Save").click();
      await new Promise((r) => setTimeout(r, 0));
    });
    expect(bridge.callsOf("save_host").map((c) => (c.payload as { proxyJump: string }).proxyJump)).toEqual([pasted.slice(0, 2048)]);
  });
});
