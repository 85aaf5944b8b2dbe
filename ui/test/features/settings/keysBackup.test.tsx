// @vitest-environment happy-dom
// The Keys & Backup section: what it sends, what it shows, and that a
// cancelled dialog shows nothing.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { KeysBackupSection } from "../../../src/features/settings/KeysBackupSection";
import { FakeBridge } from "../../support/fakeBridge";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let bridge: FakeBridge;
let root: Root;
let el: HTMLDivElement;

const byId = (id: string) => el.querySelector(`[data-testid="${id}"]`) as HTMLInputElement | HTMLButtonElement;
const settle = () => act(async () => {
  for (let i = 0; i < 10; i++) await new Promise((r) => setTimeout(r, 0));
});
function type(id: string, value: string) {
  const input = byId(id) as HTMLInputElement;
  const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
  act(() => {
    setter.call(input, value);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
}
const click = (id: string) => act(() => (byId(id) as HTMLButtonElement).click());

beforeEach(async () => {
  bridge = new FakeBridge().install();
  bridge.on("list_hosts", () => []).on("list_folders", () => []);
  el = document.createElement("div");
  document.body.appendChild(el);
  root = createRoot(el);
  await act(async () => root.render(<KeysBackupSection />));
});

afterEach(async () => {
  await act(async () => root.unmount());
  el.remove();
});

describe("Keys & Backup", () => {
  it("generates with the default name, shows the key and clears the passphrase", async () => {
    bridge.on("generate_ssh_keypair", () => ({
      privateKeyPath: "/h/.ssh/id_ed25519_brackwen", publicKeyPath: "/h/.ssh/id_ed25519_brackwen.pub",
      publicKey: "ssh-ed25519 AAAA brackwen-id_ed25519_brackwen", fingerprint: "SHA256:x",
    }));
    type("key-passphrase", " ");
    click("generate-key");
    await settle();
    expect(bridge.callsOf("generate_ssh_keypair")).toEqual([{ name: "id_ed25519_brackwen", passphrase: " " }]);
    expect(byId("public-key").textContent).toBe("ssh-ed25519 AAAA brackwen-id_ed25519_brackwen");
    expect((byId("key-passphrase") as HTMLInputElement).value).toBe("");
    // Disabled only while the name is empty: blanks go to the back end, whose answer says why.
    type("key-name", "   ");
    expect(byId("generate-key").disabled).toBe(false);
    type("key-name", "");
    expect(byId("generate-key").disabled).toBe(true);
  });

  it("sends null for an empty passphrase and shows the error text", async () => {
    bridge.on("generate_ssh_keypair", () => Promise.reject("Key file 'id_ed25519_brackwen' already exists in ~/.ssh"));
    click("generate-key");
    await settle();
    expect(bridge.callsOf("generate_ssh_keypair")[0].passphrase).toBeNull();
    expect(el.textContent).toContain("Key file 'id_ed25519_brackwen' already exists in ~/.ssh");
  });

  it("shows a refused name beside the name field, not under the last key made", async () => {
    const answers: unknown[] = [
      { privateKeyPath: "/h/.ssh/work", publicKeyPath: "/h/.ssh/work.pub", publicKey: "ssh-ed25519 AAAA brackwen-work", fingerprint: "SHA256:x" },
    ];
    bridge.on("generate_ssh_keypair", () => answers.length ? answers.shift() : Promise.reject("Key file 'work' already exists in ~/.ssh"));
    type("key-name", "work");
    click("generate-key");
    await settle();
    click("generate-key");
    await settle();
    const name = byId("key-name") as HTMLInputElement;
    expect(name.getAttribute("aria-invalid")).toBe("true");
    const message = document.getElementById(name.getAttribute("aria-describedby")!)!;
    expect(message.textContent).toBe("Key file 'work' already exists in ~/.ssh");
    expect(name.closest("label")!.contains(message)).toBe(true);
    expect(byId("generated-key").textContent).not.toContain("already exists");
    type("key-name", "work2");
    expect(name.getAttribute("aria-invalid")).toBeNull();
    expect(el.textContent).not.toContain("already exists");
  });

  it("enables backups from six characters and reports export, restore and nothing on cancel", async () => {
    const answers: unknown[] = [false, true];
    bridge.on("export_encrypted_backup", () => answers.shift());
    const restores: unknown[] = [null, { foldersImported: 2, hostsImported: 3, hostsSkipped: 1 }];
    bridge.on("import_encrypted_backup", () => restores.shift());
    type("backup-passphrase", "12345");
    expect(byId("export-backup").disabled).toBe(true);
    type("backup-passphrase", "\u{1F511}\u{1F511}\u{1F511}\u{1F511}\u{1F511}\u{1F511}");
    expect(byId("export-backup").disabled).toBe(false);

    click("export-backup");
    await settle();
    expect(el.querySelector('[role="status"]')).toBeNull();
    click("export-backup");
    await settle();
    expect(el.textContent).toContain("Encrypted vault backup exported.");

    click("restore-backup");
    await settle();
    expect(el.querySelector('[role="status"]')).toBeNull();
    click("restore-backup");
    await settle();
    expect(el.textContent).toContain("Restored 2 folder(s), 3 host(s) (1 skipped).");
    expect(bridge.callsOf("list_hosts").length).toBeGreaterThan(0);
  });
});
