// The narrow-window rule: as a file side narrows, the date and permission
// columns go before the size column; the sides take turns only below their
// own width; toolbars and the title bar fold at theirs.
import { describe, expect, it } from "vitest";
import { BREAKPOINTS, searchFolded, sideColumns, sidesTakeTurns, toolbarIconsOnly } from "../../src/lib/layout";

describe("file side columns", () => {
  const { sideDetails: details, sideSize: size } = BREAKPOINTS;
  it.each([
    [1200, true, { size: true, modified: true, permissions: true }],
    [details, true, { size: true, modified: true, permissions: true }],
    [details, false, { size: true, modified: true, permissions: false }],
    [details - 1, true, { size: true, modified: false, permissions: false }],
    [size, true, { size: true, modified: false, permissions: false }],
    [size - 1, true, { size: false, modified: false, permissions: false }],
  ])("%d px (permissions %s)", (width, perms, want) => expect(sideColumns(width, perms)).toEqual(want));

  it("sheds columns in one order: never a date without a size", () => {
    for (let w = 0; w < 1400; w += 7) {
      const c = sideColumns(w, true);
      if (c.modified || c.permissions) expect(c.size).toBe(true);
    }
  });
});

describe("folding points", () => {
  it.each([
    [sidesTakeTurns, BREAKPOINTS.bothSides],
    [toolbarIconsOnly, BREAKPOINTS.toolbarLabels],
    [searchFolded, BREAKPOINTS.titleBarSearch],
  ])("%o folds below its width", (rule, at) => {
    expect(rule(at - 1)).toBe(true);
    expect(rule(at)).toBe(false);
    expect(rule(Number.POSITIVE_INFINITY)).toBe(false);
  });
});
