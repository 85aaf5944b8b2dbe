import { describe, expect, it } from "vitest";
import { decodeBase64 } from "../bridge/bridge.js";

describe("terminal output on the bridge", () => {
  it("decodes base64 back to the same bytes, every value included", () => {
    const all = Uint8Array.from({ length: 70000 }, (_, i) => (i * 131) % 256);
    for (const bytes of [new Uint8Array(0), all.subarray(0, 1), all.subarray(0, 2), all.subarray(0, 3), all]) {
      const decoded = decodeBase64(btoa(Array.from(bytes, (b) => String.fromCharCode(b)).join("")));
      expect(decoded).toBeInstanceOf(Uint8Array);
      expect(Array.from(decoded)).toEqual(Array.from(bytes));
    }
  });
});
