// @vitest-environment happy-dom
// Escape closes the topmost dialog, also once focus has fallen to the body
// (a focused button that turned disabled while it worked drops it there).
import { act } from "react";
import { beforeEach, describe, expect, it } from "vitest";
import { reactRoot } from "../support/reactRoot";
import { Modal } from "../../src/components/ui";

const page = reactRoot();
let closed: string[];

function Dialogs({ nested }: { nested: boolean }) {
  return (
    <Modal title="Outer" onClose={() => closed.push("outer")}>
      <button>outer</button>
      {nested && (
        <Modal title="Inner" onClose={() => closed.push("inner")}>
          <button>inner</button>
        </Modal>
      )}
    </Modal>
  );
}

const escape = (target: EventTarget) =>
  act(() => target.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })));

beforeEach(() => {
  closed = [];
});

describe("Escape in dialogs", () => {
  it.each([
    ["focus inside the dialog", false, "inside", ["outer"]],
    ["focus fallen to the body", false, "body", ["outer"]],
    ["body, with a dialog above another", true, "body", ["inner"]],
    ["inside the lower of two dialogs", true, "outer-button", ["outer"]],
  ])("%s", async (_name, nested, where, expected) => {
    await act(async () => page.root.render(<Dialogs nested={nested} />));
    const buttons = [...page.el.querySelectorAll("button")].filter((b) => b.textContent === "outer");
    const target = where === "body" ? document.body : buttons[0];
    await escape(target);
    expect(closed).toEqual(expected);
  });
});
