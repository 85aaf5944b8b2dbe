import { describe, expect, it } from "vitest";
import { prefersWebglRenderer } from "../../src/platform/renderer";

describe("terminal renderer choice", () => {
  it("keeps the WebGL add-on for a GPU only", () => {
    const cases: [string | null, boolean][] = [
      [null, false],
      ["llvmpipe (LLVM 15.0.6, 256 bits)", false],
      ["Mesa/X.org llvmpipe", false],
      ["Google SwiftShader", false],
      ["softpipe", false],
      ["Software Rasterizer", false],
      ["Mesa Intel(R) UHD Graphics 620 (KBL GT2)", true],
      ["AMD Radeon RX 6600 (radeonsi, navi23, LLVM 15.0.6, DRM 3.49)", true],
      ["NVIDIA GeForce RTX 3060/PCIe/SSE2", true],
    ];
    for (const [renderer, webgl] of cases) expect([renderer, prefersWebglRenderer(renderer)]).toEqual([renderer, webgl]);
  });
});
