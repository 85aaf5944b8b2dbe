// @vitest-environment happy-dom
// The page's own drop-down list, by keyboard and pointer, inside a dialog:
// the keys a native list answers, and Escape closing the list, not the dialog.
import { act, useState } from "react";
import { describe, expect, it, vi } from "vitest";
import { Listbox } from "../../src/components/Listbox";
import { Modal } from "../../src/components/ui";
import { anyDialogOpen, useUi } from "../../src/stores/ui";
import { reactRoot } from "../support/reactRoot";

const page = reactRoot();
const OPTIONS = [
  { value: "", label: "No folder" },
  { value: "f1", label: "Prod" },
  { value: "f2", label: "Prod / db" },
  { value: "f3", label: "Staging" },
];

function Form({ onClose, initial = "" }: { onClose: () => void; initial?: string }) {
  const [value, setValue] = useState(initial);
  return (
    <Modal title="Host" onClose={onClose}>
      <Listbox testId="folder" label="Folder" value={value} onChange={setValue} options={OPTIONS} />
    </Modal>
  );
}

const combobox = () => document.querySelector('[data-testid="folder"]') as HTMLButtonElement;
const options = () => [...document.querySelectorAll('[role="listbox"] [role="option"]')];
const key = (k: string) => act(() => combobox().dispatchEvent(new KeyboardEvent("keydown", { key: k, bubbles: true, cancelable: true })));
const activeLabel = () => document.getElementById(combobox().getAttribute("aria-activedescendant") ?? "")?.textContent;

describe("listbox", () => {
  it("opens, moves and takes an option with the keyboard, the focus staying on the button", async () => {
    await act(async () => page.root.render(<Form onClose={() => {}} />));
    act(() => combobox().focus());
    key("ArrowDown");
    expect(combobox().getAttribute("aria-expanded")).toBe("true");
    expect(options().map((o) => o.textContent)).toEqual(OPTIONS.map((o) => o.label));
    expect(activeLabel()).toBe("No folder");
    key("ArrowDown");
    key("ArrowDown");
    expect(activeLabel()).toBe("Prod / db");
    key("End");
    expect(activeLabel()).toBe("Staging");
    key("Home");
    key("ArrowUp"); // stops at the first
    expect(activeLabel()).toBe("No folder");
    key("s");
    expect(activeLabel()).toBe("Staging");
    key("Enter");
    expect(options()).toEqual([]);
    expect(combobox().dataset.value).toBe("f3");
    expect(document.activeElement).toBe(combobox());
    // Closed, a typed letter changes the value in place, from the current one on.
    key("p");
    expect(combobox().dataset.value).toBe("f1");
    key("p");
    expect(combobox().dataset.value).toBe("f2");
    expect(options()).toEqual([]);
  });

  it("closes on Escape without closing the dialog around it, and counts as a dialog while open", async () => {
    const onClose = vi.fn();
    await act(async () => page.root.render(<Form onClose={onClose} />));
    act(() => combobox().focus());
    key("Enter");
    expect(options()).toHaveLength(4);
    const dialogsWithList = useUi.getState().dialogs.length;
    key("Escape");
    expect(options()).toEqual([]);
    expect(onClose).not.toHaveBeenCalled();
    expect(useUi.getState().dialogs.length).toBe(dialogsWithList - 1);
    expect(anyDialogOpen(useUi.getState())).toBe(true);
    key("Escape");
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it("takes a clicked option, and closes on a click elsewhere with the value kept", async () => {
    await act(async () => page.root.render(<Form onClose={() => {}} initial="f1" />));
    act(() => combobox().click());
    expect(options()[1].getAttribute("aria-selected")).toBe("true");
    act(() => (options()[3] as HTMLElement).click());
    expect(combobox().dataset.value).toBe("f3");
    expect(combobox().textContent).toBe("Staging");
    act(() => combobox().click());
    act(() => document.body.dispatchEvent(new MouseEvent("mousedown", { bubbles: true })));
    expect(options()).toEqual([]);
    expect(combobox().dataset.value).toBe("f3");
  });
});
