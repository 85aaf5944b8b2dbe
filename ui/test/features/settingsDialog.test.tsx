// @vitest-environment happy-dom
// The settings dialog as the user drives it: sections, presets, palettes,
// the font size control, the SSH timers against the back end, the folder
// dialog and the wallpaper refusal.
import { act } from "react";
import { beforeEach, describe, expect, it } from "vitest";
import AppearanceSettings, { type SettingsSection } from "../../src/features/AppearanceSettings";
import { DEFAULT_PREFS, KEYS } from "../../src/lib/storage";
import { usePrefs } from "../../src/stores/prefs";
import { useUi } from "../../src/stores/ui";
import { FakeBridge } from "../support/fakeBridge";
import { chosenValue, choose } from "../support/listbox";
import { reactRoot } from "../support/reactRoot";

let bridge: FakeBridge;
const page = reactRoot();
const initial = usePrefs.getState();

const q = <T extends Element = HTMLElement>(sel: string) => page.el.querySelector(sel) as T;
const byId = <T extends Element = HTMLInputElement>(id: string) => q<T>(`[data-testid="${id}"]`);
const settle = () => act(async () => {
  for (let i = 0; i < 10; i++) await new Promise((r) => setTimeout(r, 0));
});
const click = (node: Element) => act(() => (node as HTMLElement).click());
function setValue(node: HTMLElement, value: string) {
  if (node.getAttribute("role") === "combobox") return choose(node, value);
  act(() => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(node, value);
    node.dispatchEvent(new Event("input", { bubbles: true }));
  });
}
const storedPrefs = () => JSON.parse(localStorage.getItem(KEYS.clientPrefs) ?? "{}");

async function openDialog(section?: SettingsSection) {
  await act(async () => page.root.render(<AppearanceSettings initialSection={section} />));
  await settle();
}

/** A promise the test settles by hand, for calls that must still be running. */
function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((a, b) => ((resolve = a), (reject = b)));
  return { promise, resolve, reject };
}

beforeEach(() => {
  localStorage.clear();
  usePrefs.setState({ ...initial, prefs: DEFAULT_PREFS, fontSize: 13, termTheme: null, resolvedTheme: "dark", wallpaper: null, wallpaperStrength: 26 });
  useUi.setState({ panel: "settings" });
  bridge = new FakeBridge().install();
});

describe("settings dialog", () => {
  it("shows the five sections and Escape closes it", async () => {
    await openDialog();
    expect([...page.el.querySelectorAll("nav button")].map((b) => b.textContent?.trim())).toEqual(["Terminal", "Connection", "Appearance", "Files & transfers", "Keys & Backup"]);
    click(byId("section-keysBackup"));
    expect(byId("generate-key")).not.toBeNull();
    act(() => q('[role="dialog"]').dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })));
    expect(useUi.getState().panel).toBeNull();
  });

  it("names the connection switches as users know them", async () => {
    await openDialog("connection");
    for (const label of ["Automatically reconnect SSH", "Default SSH view", "Show server metrics in pane headers"])
      expect(page.el.textContent).toContain(label);
  });

  it("presets set scrollback, cursor and blink together", async () => {
    await openDialog();
    const table = [
      { id: "logs", fields: { scrollback: 30000, cursor: "underline", blink: false } },
      { id: "compact", fields: { scrollback: 2000, cursor: "block", blink: false } },
      { id: "everyday", fields: { scrollback: 10000, cursor: "block", blink: true } },
    ];
    for (const { id, fields } of table) {
      click(byId(`preset-${id}`));
      expect(storedPrefs()).toMatchObject(fields);
      expect(byId(`preset-${id}`).getAttribute("aria-pressed")).toBe("true");
    }
    setValue(byId<HTMLElement>("scrollback"), "5000");
    expect(storedPrefs().scrollback).toBe(5000);
    expect(page.el.querySelector('[aria-pressed="true"]')).toBeNull();
  });

  it("filters and searches palettes and stores the one picked", async () => {
    await openDialog();
    const names = () => [...page.el.querySelectorAll('[role="option"]')].map((o) => o.textContent);
    expect(names()).toHaveLength(33);
    click([...page.el.querySelectorAll("button")].find((b) => b.textContent === "Light")!);
    setValue(byId("palette-search"), "rose");
    expect(names()).toEqual(["Rosé Pine Dawn"]);
    click(q('[data-palette="rose-pine-dawn"]'));
    expect(localStorage.getItem(KEYS.termTheme)).toBe("rose-pine-dawn");
    expect(q('[data-palette="rose-pine-dawn"]').getAttribute("aria-selected")).toBe("true");
    setValue(byId("palette-search"), "zzz");
    expect(page.el.textContent).toContain("No palette matches.");
  });

  it("applies a font size in range as typed, and clamps others to 10–22 when the field is left", async () => {
    await openDialog();
    setValue(byId("font-size"), "15");
    expect(usePrefs.getState().fontSize).toBe(15);
    setValue(byId("font-size"), "2");
    expect(usePrefs.getState().fontSize).toBe(15);
    const cases = [
      { typed: "9", stored: "10" },
      { typed: "23", stored: "22" },
      { typed: "16", stored: "16" },
      { typed: "", stored: "16" },
    ];
    for (const { typed, stored } of cases) {
      setValue(byId("font-size"), typed);
      act(() => byId("font-size").dispatchEvent(new FocusEvent("focusout", { bubbles: true })));
      expect(localStorage.getItem(KEYS.fontSize)).toBe(stored);
      expect(byId("font-size").value).toBe(stored);
    }
  });

  it("switches and selects write their fields", async () => {
    await openDialog();
    const cases: { id: string; value?: string; field: string; expected: unknown }[] = [
      { id: "font-family", value: "cascadia-code", field: "fontFamily", expected: "cascadia-code" },
      { id: "font-weight", value: "500", field: "fontWeight", expected: 500 },
      { id: "font-weight-bold", value: "800", field: "fontWeightBold", expected: 800 },
      { id: "line-height", value: "1.35", field: "lineHeight", expected: 1.35 },
      { id: "letter-spacing", value: "0.5", field: "letterSpacing", expected: 0.5 },
      { id: "padding", value: "spacious", field: "terminalPadding", expected: "spacious" },
      { id: "cursor", value: "bar", field: "cursor", expected: "bar" },
      { id: "bright-bold", field: "drawBoldInBrightColors", expected: false },
      { id: "confirm-paste", field: "confirmMultilinePaste", expected: false },
      { id: "copy-on-select", field: "copyOnSelect", expected: true },
      { id: "right-click-paste", field: "rightClickPaste", expected: true },
    ];
    for (const { id, value, field, expected } of cases) {
      const node = byId<HTMLElement>(id);
      if (value === undefined) click(node);
      else setValue(node, value);
      expect(storedPrefs()[field], id).toBe(expected);
    }
    click(byId("log-markers"));
    expect(localStorage.getItem(KEYS.logHighlighting)).toBe("off");
  });
});

describe("connection section", () => {
  it("loads the timers once, saves the whole object with one field changed and shows the answer", async () => {
    bridge.on("get_ssh_preferences", () => ({ keepaliveSeconds: 15, connectTimeoutSeconds: 15 }));
    bridge.on("save_ssh_preferences", (a) => a.preferences);
    await openDialog();
    expect(bridge.callsOf("get_ssh_preferences")).toHaveLength(0);
    click(byId("section-connection"));
    await settle();
    click(byId("section-terminal"));
    click(byId("section-connection"));
    await settle();
    expect(bridge.callsOf("get_ssh_preferences")).toHaveLength(1);
    setValue(byId<HTMLElement>("keepalive"), "60");
    await settle();
    setValue(byId<HTMLElement>("connect-timeout"), "10");
    await settle();
    expect(bridge.callsOf("save_ssh_preferences")).toEqual([
      { preferences: { keepaliveSeconds: 60, connectTimeoutSeconds: 15 } },
      { preferences: { keepaliveSeconds: 60, connectTimeoutSeconds: 10 } },
    ]);
    expect(chosenValue(byId("keepalive"))).toBe("60");
    expect(page.el.textContent).toContain("Timers apply to new SSH connections.");
  });

  it("runs one call at a time, and shows load and save failures with a retry", async () => {
    const load = deferred<unknown>();
    const loads = [() => load.promise, () => ({ keepaliveSeconds: 30, connectTimeoutSeconds: 15 })];
    bridge.on("get_ssh_preferences", () => loads.shift()!());
    await openDialog("connection");
    expect(page.el.textContent).toContain("Loading connection settings…");
    load.reject("database is locked");
    await settle();
    expect(page.el.textContent).toContain("Could not load SSH settings. database is locked");
    click(byId("ssh-retry"));
    await settle();
    expect(chosenValue(byId("keepalive"))).toBe("30");

    const save = deferred<unknown>();
    bridge.on("save_ssh_preferences", () => save.promise);
    setValue(byId<HTMLElement>("keepalive"), "10");
    setValue(byId<HTMLElement>("connect-timeout"), "60");
    expect(bridge.callsOf("save_ssh_preferences")).toHaveLength(1);
    save.reject("SSH preferences out of range");
    await settle();
    expect(page.el.textContent).toContain("Could not save SSH settings. SSH preferences out of range");
    expect(chosenValue(byId("keepalive"))).toBe("30");
  });

  it("stores reconnect, default view and server metrics", async () => {
    bridge.on("get_ssh_preferences", () => ({ keepaliveSeconds: 15, connectTimeoutSeconds: 15 }));
    await openDialog("connection");
    click(byId("auto-reconnect"));
    click(byId("server-metrics"));
    setValue(byId<HTMLElement>("default-view"), "terminal");
    expect(storedPrefs()).toMatchObject({ sshAutoReconnect: false, showServerMetrics: false, defaultView: "terminal" });
  });
});

describe("appearance and files sections", () => {
  it("stores the theme and refuses an image that is not a picture", async () => {
    await openDialog("appearance");
    click([...page.el.querySelectorAll("button")].find((b) => b.textContent === "White")!);
    expect(localStorage.getItem(KEYS.theme)).toBe("light");
    const input = byId("wallpaper-file");
    Object.defineProperty(input, "files", { value: [new File(["GIF89a not a background"], "x.gif")], configurable: true });
    act(() => input.dispatchEvent(new Event("change", { bubbles: true })));
    await settle();
    expect(page.el.textContent).toContain("Could not save this background. Try a smaller JPEG, PNG or WebP image.");
    expect(localStorage.getItem(KEYS.wallpaperImage)).toBeNull();
  });

  it("sets visibility and removes the image with both keys", async () => {
    usePrefs.getState().setWallpaper("data:image/jpeg;base64,/9j/4AAQ");
    await openDialog("appearance");
    setValue(byId("wallpaper-strength"), "40");
    expect(localStorage.getItem(KEYS.wallpaperStrength)).toBe("40");
    click(byId("remove-wallpaper"));
    expect([localStorage.getItem(KEYS.wallpaperImage), localStorage.getItem(KEYS.wallpaperStrength)]).toEqual([null, null]);
    expect(byId("wallpaper-strength")).toBeNull();
  });

  it("picks the starting folder with the folder dialog, keeps it on cancel, and clears it for home", async () => {
    const answers: unknown[] = ["/srv/projects", null];
    bridge.on("plugin:dialog|open", () => answers.shift());
    await openDialog("files");
    expect(byId("local-folder").textContent).toBe("Home folder");
    click(byId("choose-folder"));
    await settle();
    expect(bridge.callsOf("plugin:dialog|open")[0]).toMatchObject({ directory: true, multiple: false, title: "Choose folder" });
    expect(storedPrefs().localFolder).toBe("/srv/projects");
    click(byId("choose-folder"));
    await settle();
    expect(storedPrefs().localFolder).toBe("/srv/projects");
    click(byId("use-home"));
    expect(storedPrefs().localFolder).toBe("");
    click(byId("show-hidden"));
    click(byId("open-transfers"));
    expect(storedPrefs()).toMatchObject({ showHiddenFiles: true, openTransferQueue: false });
  });
});
