// @vitest-environment happy-dom
// The checkers' refusals as the Chinese interface shows them: the workspace
// dialog, the connection guide and the font list are driven as a user does,
// and what they show must be the Chinese text, carrying the names and
// numbers of the English one. Then every refusal code, worded in both
// languages: the English as the system has always said it, the Chinese
// translated.
import { act, type ReactNode } from "react";
import { afterAll, beforeEach, describe, expect, it } from "vitest";
import type { HostEntry } from "../../src/api/records";
import AppearanceSettings from "../../src/features/AppearanceSettings";
import ConnectionGuide from "../../src/features/ConnectionGuide";
import Workspaces from "../../src/features/Workspaces";
import { DEFAULT_PREFS, KEYS } from "../../src/lib/storage";
import { workspaceProblemText } from "../../src/features/workspaceProblems";
import { en } from "../../src/i18n/en";
import { zh } from "../../src/i18n/zh";
import type { GuideProblem } from "../../src/lib/connectionGuide";
import { layoutOf, type WorkspaceDocument } from "../../src/lib/workspaceDocument";
import { exportText, profileOf, type LibraryProblem } from "../../src/lib/workspaceLibrary";
import { useHosts } from "../../src/stores/hosts";
import { usePrefs } from "../../src/stores/prefs";
import { useUi } from "../../src/stores/ui";
import { useWorkspace } from "../../src/stores/workspace";
import { FakeBridge } from "../support/fakeBridge";
import { reactRoot } from "../support/reactRoot";

const page = reactRoot();
let bridge: FakeBridge;
const initial = usePrefs.getState();

const host = (label: string, over: Partial<HostEntry> = {}): HostEntry => ({
  id: `id-${label}`, label, group: "", folderId: null, protocol: "ssh", host: `${label}.example`, port: 22, username: "ops",
  authType: "agent", hasPassword: false, privateKeyPath: null, hasPassphrase: false, ftpsImplicit: false,
  defaultRemoteDir: null, proxyJump: null, colorTag: "#38bdf8", lastConnectedAt: null, ...over,
});
const web = host("web");
const db = host("db");
const doc = (over: Partial<WorkspaceDocument> = {}): WorkspaceDocument => ({
  format: "brackwen.workspace", version: 1, name: "Prod", viewMode: "split", fileHost: profileOf(web), activePane: 0,
  layout: layoutOf([profileOf(web), profileOf(db)]), ...over,
});

const q = (sel: string) => page.el.querySelector(sel) as HTMLElement;
const settle = () => act(async () => {
  for (let i = 0; i < 10; i++) await new Promise((r) => setTimeout(r, 0));
});
const click = async (node: Element) => {
  await act(async () => (node as HTMLElement).click());
  await settle();
};
const button = (text: string) => [...page.el.querySelectorAll("button")].find((b) => b.textContent?.trim() === text)!;
function type(input: Element, value: string) {
  act(() => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(input, value);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
}
const mount = async (node: ReactNode) => {
  await act(async () => page.root.render(node));
  await settle();
};
const alerts = () => [...page.el.querySelectorAll('[role="alert"]')].map((a) => a.textContent ?? "");

// Workspace dialog.
const message = () => [...q('[data-testid="workspace-message"]').children].map((c) => c.textContent ?? "").filter(Boolean);
const importing = async (text: string) => {
  bridge.on("pick_workspace_file", () => text);
  await mount(<Workspaces />);
  await click(q('[data-testid="workspace-import"]'));
  return message();
};
const stored = (d: WorkspaceDocument) => localStorage.setItem(KEYS.workspaceLibrary, JSON.stringify([{ id: "a", workspace: d }]));

// Connection guide: the method, then its fields, then the review that checks them.
const guide = async (method: string, fields: Record<string, string>) => {
  await mount(<ConnectionGuide />);
  await click([...page.el.querySelectorAll('[role="radio"]')].find((r) => r.textContent?.includes(method))!);
  await click(button("下一步"));
  for (const [name, value] of Object.entries(fields)) type(q(`input[name="${name}"]`), value);
  await click(q('[data-testid="guide-review"]'));
  return alerts();
};

beforeEach(() => {
  localStorage.clear();
  bridge = new FakeBridge().install();
  usePrefs.setState({ ...initial, prefs: DEFAULT_PREFS });
  usePrefs.getState().setLocale("zh");
  useHosts.setState({ hosts: [web, db] });
  useWorkspace.setState({ tabs: [], activeTabId: null, panes: {} });
  useUi.setState({ panel: null, workspaceDraft: null });
});
afterAll(() => usePrefs.setState(initial));

const cases: [string, () => Promise<string[]>, string[], string[]][] = [
  ["an unreadable workspace library", async () => {
    localStorage.setItem(KEYS.workspaceLibrary, "[{");
    await mount(<Workspaces />);
    return message();
  }, ["The saved workspace library could not be loaded."], []],
  ["a tab that is no saved SSH host, and why", async () => {
    useWorkspace.getState().openLocal();
    await mount(<Workspaces />);
    await click(q('[data-testid="workspace-save-tab"]'));
    return message();
  }, ["Only tabs made up of saved SSH hosts can be saved as workspaces.", "Open a saved SSH host first"], []],
  ["a workspace file of another version", () => importing(exportText({ ...doc(), version: 2 as 1 })),
    ["Unsupported Brackwen workspace format or version"], []],
  ["a workspace file that is no JSON", () => importing("{"), ["Invalid workspace object"], []],
  ["a workspace file whose route comes back to its host", () => importing(exportText(doc({ fileHost: { ...profileOf(web), proxyJump: "web.example" } }))),
    ["Repeated SSH endpoint in jump route: web.example"], ["web.example"]],
  ["a workspace file with a bad port", () => importing(exportText(doc({ fileHost: { ...profileOf(web), port: 0 } }))),
    ["Invalid workspace port"], []],
  ["a workspace whose host is no longer saved", async () => {
    stored(doc());
    useHosts.setState({ hosts: [db] });
    await mount(<Workspaces />);
    await click(q('[data-testid="workspace-open"]'));
    return message();
  }, ["Missing local SSH profile: web"], ["web"]],
  ["a blank new name", async () => {
    stored(doc());
    await mount(<Workspaces />);
    type(q('[data-testid="workspace-detail"] input'), "  ");
    await click(button("重命名"));
    return message();
  }, ["Invalid workspace field: name"], ["name"]],
  ["a new workspace of no host", async () => {
    await mount(<Workspaces />);
    await click(q('[data-testid="workspace-new"]'));
    await click(q('[data-testid="workspace-create"]'));
    return alerts();
  }, ["Select 1 to 12 saved SSH hosts"], ["12"]],
  ["a company server with every field wrong", () => guide("公司网络", { host: "01.2.3.4", port: "0", username: "", jumps: "a b" }),
    ["Enter a hostname or IP address.", "Enter a port between 1 and 65535.", "Enter the login user supplied with the server.",
      "Enter one jump host or a list separated by commas."], ["65535"]],
  ["a direct server with a user of the wrong form", () => guide("直连 SSH", { host: "h", username: "-x" }),
    ["Check the format of the login user with your provider or IT team."], []],
  ["a pasted command with an option the guide does not take", () => guide("粘贴 SSH 命令", { command: "ssh -o X=y admin@h" }),
    ["Enter one SSH command with a destination. Supported options are -p, -l and -J."], ["-p", "-l", "-J"]],
  ["the system font in the font list", async () => {
    await mount(<AppearanceSettings initialSection="terminal" />);
    await click(q('[data-testid="font-family"]'));
    return [document.querySelector('[role="option"][data-value="system-mono"]')?.textContent ?? ""];
  }, ["System monospace"], []],
];

describe("checker messages in Chinese", () => {
  it.each(cases)("%s", async (_, run, english, kept) => {
    const shown = await run();
    expect(shown).toHaveLength(english.length);
    for (const text of shown) {
      expect(english).not.toContain(text);
      expect(text).toMatch(/\p{Script=Han}/u);
    }
    for (const part of kept) expect(shown.join("\n")).toContain(part);
  });
});

// Keyed by code, so a code added without its case here does not compile.
const WORKSPACE: { [C in LibraryProblem["code"]]: [LibraryProblem & { code: C }, string] } = {
  libraryUnreadable: [{ code: "libraryUnreadable" }, "The saved workspace library could not be loaded."],
  object: [{ code: "object" }, "Invalid workspace object"],
  format: [{ code: "format" }, "Unsupported Brackwen workspace format or version"],
  viewMode: [{ code: "viewMode" }, "Invalid workspace view mode"],
  tooDeep: [{ code: "tooDeep" }, "Workspace layout is too deeply nested"],
  tooManyPanes: [{ code: "tooManyPanes" }, "Too many workspace panes"],
  split: [{ code: "split" }, "Invalid workspace split"],
  activePane: [{ code: "activePane" }, "Invalid active workspace pane"],
  field: [{ code: "field", field: "remoteDir" }, "Invalid workspace field: remoteDir"],
  port: [{ code: "port" }, "Invalid workspace port"],
  jumpProfiles: [{ code: "jumpProfiles" }, "Invalid workspace jump profiles"],
  duplicateAlias: [{ code: "duplicateAlias", alias: "GW" }, "Duplicate workspace jump alias: GW"],
  unusedJump: [{ code: "unusedJump" }, "Workspace includes an unused jump profile"],
  repeatedEndpoint: [{ code: "repeatedEndpoint", host: "10.0.0.1" }, "Repeated SSH endpoint in jump route: 10.0.0.1"],
  routeTooLong: [{ code: "routeTooLong", max: 8 }, "SSH route exceeds 8 jump hosts"],
  selectHosts: [{ code: "selectHosts", max: 12 }, "Select 1 to 12 saved SSH hosts"],
  ambiguousAlias: [{ code: "ambiguousAlias", alias: "bastion" }, "Ambiguous local SSH jump alias: bastion"],
  noSshTab: [{ code: "noSshTab" }, "Open a saved SSH host first"],
  fileHostUnsaved: [{ code: "fileHostUnsaved" }, "The file pane needs a saved SSH host"],
  unsavedPanes: [{ code: "unsavedPanes" }, "Save all SSH hosts in this tab before saving its layout"],
  missingProfile: [{ code: "missingProfile", label: "web" }, "Missing local SSH profile: web"],
  missingFileProfile: [{ code: "missingFileProfile", label: "db" }, "Missing local file profile: db"],
  aliasConflict: [{ code: "aliasConflict", label: "jump-1" }, "Resolve the local SSH jump alias conflict: jump-1"],
};
const GUIDE: Record<GuideProblem, string> = {
  host: "Enter a hostname or IP address.",
  userMissing: "Enter the login user supplied with the server.",
  userFormat: "Check the format of the login user with your provider or IT team.",
  port: "Enter a port between 1 and 65535.",
  jumps: "Enter one jump host or a list separated by commas.",
  pasted: "Enter one SSH command with a destination. Supported options are -p, -l and -J.",
};

/** The words a message names: what stays as it is in either language. */
const named = (p: LibraryProblem) => Object.entries(p).filter(([k]) => k !== "code").map(([, v]) => String(v));

describe("every refusal in English and Chinese", () => {
  it.each<[string, (t: typeof en) => string, string, string[]]>([
    ...Object.entries(WORKSPACE).map(([code, [problem, english]]): [string, (t: typeof en) => string, string, string[]] =>
      [`workspace ${code}`, (t) => workspaceProblemText(problem, t.workspaceUI.errors), english, named(problem)]),
    ["workspace tab not savable", (t) => t.workspaceUI.tabNotSavable, "Only tabs made up of saved SSH hosts can be saved as workspaces.", []],
    ...Object.entries(GUIDE).map(([code, english]): [string, (t: typeof en) => string, string, string[]] =>
      [`guide ${code}`, (t) => t.connectionGuide.errors[code as GuideProblem], english, []]),
    ["system font", (t) => t.appearanceSettings.systemMonospace, "System monospace", []],
  ])("%s", (_, word, english, kept) => {
    expect(word(en)).toBe(english);
    const chinese = word(zh);
    expect(chinese).not.toBe(english);
    expect(chinese).toMatch(/\p{Script=Han}/u);
    for (const part of kept) expect(chinese).toContain(part);
  });
});
