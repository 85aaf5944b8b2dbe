// @vitest-environment happy-dom
// The import dialog: what a preview shows, what a confirmation sends, and
// that a cancelled dialog or a failure leaves nothing half-done.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { ProfileImportHost, ProfileImportPreview } from "../../src/api/records";
import ProfileImport from "../../src/features/ProfileImport";
import { en } from "../../src/i18n/en";
import { importAddress, importTarget } from "../../src/lib/profileImport";
import { FakeBridge } from "../support/fakeBridge";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let bridge: FakeBridge;
let root: Root;
let el: HTMLDivElement;

const byId = (id: string) => el.querySelector(`[data-testid="${id}"]`) as HTMLElement | null;
const settle = () => act(async () => {
  for (let i = 0; i < 10; i++) await new Promise((r) => setTimeout(r, 0));
});
const click = async (id: string) => {
  await act(async () => (byId(id) as HTMLButtonElement).click());
  await settle();
};

function host(label: string, status: ProfileImportHost["status"], extra: Partial<ProfileImportHost> = {}): ProfileImportHost {
  return { label, host: "10.0.0.5", port: 22, username: "admin", proxyJump: null, format: "putty", status, ...extra };
}

const PREVIEW: ProfileImportPreview = {
  token: "6f1c2d3e-4b5a-4c6d-8e7f-0123456789ab",
  hosts: [
    host("web", "ready"),
    host("db", "existing", { format: "cloudAws", host: "2001:db8::5", port: 2222 }),
    host("app", "conflict", { format: "openSsh", proxyJump: "gate" }),
    host("api", "ready", { format: "cloudAzure" }),
  ],
  files: [
    { fileName: "a.reg", reason: "unreadable" },
    { fileName: "b.json", reason: "unsupported" },
    { fileName: "c.xts", reason: "xshellArchive" },
    { fileName: "config", reason: "unsafeConfig" },
  ],
  omitted: 6,
  ready: 2,
};

beforeEach(async () => {
  bridge = new FakeBridge().install();
  bridge.on("list_hosts", () => []).on("list_folders", () => []);
  el = document.createElement("div");
  document.body.appendChild(el);
  root = createRoot(el);
  await act(async () => root.render(<ProfileImport />));
});

afterEach(async () => {
  await act(async () => root.unmount());
  el.remove();
});

describe("import dialog", () => {
  it("lists every host with its format and status, and every unused file with its reason", async () => {
    bridge.on("preview_profile_import", () => PREVIEW);
    await click("import-choose");
    const rows = [...byId("import-hosts")!.querySelectorAll("li")].map((li) => li.textContent);
    expect(rows).toEqual([
      "webadmin@10.0.0.5:22PuTTYReady",
      "dbadmin@[2001:db8::5]:2222AWS EC2Already saved",
      "appadmin@10.0.0.5:22→ gateOpenSSHConflicting profile or jump alias",
      "apiadmin@10.0.0.5:22Azure Virtual MachinesReady",
    ]);
    const files = [...byId("import-files")!.querySelectorAll("li")].map((li) => li.textContent);
    expect(files).toEqual([
      "a.regChoose a readable UTF-8 or UTF-16 file under 2 MiB.",
      "b.jsonNo supported SSH profiles or cloud instances with usable IP addresses were found.",
      "c.xtsExtract the Xshell export and select its individual .xsh files.",
      "configCheck the config syntax and keep included files inside the selected folder.",
    ]);
    expect(byId("import-confirm")!.textContent).toBe("Import 2 SSH hosts");
    expect((byId("import-confirm") as HTMLButtonElement).disabled).toBe(false);
  });

  it("confirms with the token, shows the counts and reloads the library once something was added", async () => {
    bridge.on("preview_profile_import", () => PREVIEW).on("confirm_profile_import", () => ({ imported: 2, skipped: 8 }));
    await click("import-choose");
    const listsBefore = bridge.callsOf("list_hosts").length;
    await click("import-confirm");
    expect(bridge.callsOf("confirm_profile_import")).toEqual([{ token: PREVIEW.token }]);
    expect(byId("import-message")!.textContent).toBe("2 added · 8 skipped");
    expect(bridge.callsOf("list_hosts").length).toBe(listsBefore + 1);
    expect(byId("import-hosts")).toBeNull(); // the token is spent
    expect((byId("import-confirm") as HTMLButtonElement).disabled).toBe(true);
  });

  it("does not reload when nothing was added", async () => {
    bridge.on("preview_profile_import", () => PREVIEW).on("confirm_profile_import", () => ({ imported: 0, skipped: 10 }));
    await click("import-choose");
    const listsBefore = bridge.callsOf("list_hosts").length;
    await click("import-confirm");
    expect(bridge.callsOf("list_hosts").length).toBe(listsBefore);
  });

  it("keeps the preview when the dialog is cancelled, drops it when the confirmation fails", async () => {
    let answer: ProfileImportPreview | null = PREVIEW;
    bridge.on("preview_profile_import", () => answer);
    await click("import-choose");
    answer = null;
    await click("import-choose");
    expect(byId("import-hosts")!.querySelectorAll("li").length).toBe(4);
    bridge.on("confirm_profile_import", () => {
      throw "Saved hosts changed. Preview the files again before importing.";
    });
    await click("import-confirm");
    expect(byId("import-hosts")).toBeNull();
    expect(byId("import-message")!.textContent).toBe("Saved hosts changed. Preview the files again before importing.");
  });

  it("cannot confirm a preview without a token", async () => {
    bridge.on("preview_profile_import", () => ({ ...PREVIEW, token: null, ready: 0, hosts: [host("db", "existing")] }));
    await click("import-choose");
    expect(byId("import-confirm")!.textContent).toBe("Import 0 SSH hosts");
    expect((byId("import-confirm") as HTMLButtonElement).disabled).toBe(true);
  });

  it("shows a preview failure as its text", async () => {
    bridge.on("preview_profile_import", () => {
      throw "Select up to 32 files at a time";
    });
    await click("import-choose");
    expect(byId("import-message")!.textContent).toBe("Select up to 32 files at a time");
  });
});

describe("import texts", () => {
  it.each([
    [{ host: "10.0.0.5", port: 22 }, "10.0.0.5:22"],
    [{ host: "fe80::1%eth0", port: 2200 }, "[fe80::1%eth0]:2200"],
    [{ host: "web.example", port: 65535 }, "web.example:65535"],
  ])("address of %o", (h, text) => {
    expect(importAddress(h)).toBe(text);
    expect(importTarget({ ...h, username: "u" })).toBe(`u@${text}`);
  });

  it("has a name for every format and a text for every status and reason", () => {
    expect(Object.keys(en.profileImport.formats).sort()).toEqual(
      ["cloudAws", "cloudAzure", "cloudDigitalOcean", "openSsh", "putty", "xshell"]);
    expect(Object.keys(en.profileImport.statuses).sort()).toEqual(["conflict", "existing", "ready"]);
    expect(Object.keys(en.profileImport.reasons).sort()).toEqual(["unreadable", "unsafeConfig", "unsupported", "xshellArchive"]);
  });
});
