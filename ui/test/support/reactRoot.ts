// A container in the document with a React root for each test of a file:
// made before each test, unmounted and taken out after it.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach } from "vitest";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

export interface ReactPage {
  readonly el: HTMLDivElement;
  readonly root: Root;
}

export function reactRoot(): ReactPage {
  let el: HTMLDivElement | null = null;
  let root: Root | null = null;
  beforeEach(() => {
    el = document.createElement("div");
    document.body.appendChild(el);
    root = createRoot(el);
  });
  afterEach(async () => {
    const done = root;
    if (done) await act(async () => done.unmount());
    el?.remove();
    el = root = null;
  });
  return {
    get el() {
      if (!el) throw new Error("no page outside a test");
      return el;
    },
    get root() {
      if (!root) throw new Error("no page outside a test");
      return root;
    },
  };
}
