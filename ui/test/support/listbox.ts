// Choosing in the page's own lists (components/Listbox) as a user does: open, then click the option.
import { act } from "react";

export function choose(combobox: Element, value: string): void {
  act(() => (combobox as HTMLElement).click());
  const option = document.querySelector(`[role="listbox"] [role="option"][data-value="${CSS.escape(value)}"]`) as HTMLElement | null;
  if (!option) throw new Error(`no option ${value} in the open list`);
  act(() => option.click());
}

/** The value the list shows. */
export const chosenValue = (combobox: Element) => combobox.getAttribute("data-value");
