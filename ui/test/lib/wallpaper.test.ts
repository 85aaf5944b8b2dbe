// The background image rules: which files are refused before decoding, the
// pixel limit, and the sizes tried until the JPEG fits in storage. The codec
// stands in for the web view's canvas and records what it was asked to do.
import { describe, expect, it } from "vitest";
import { hasImageSignature, prepareWallpaper, prepareWallpaperFile, scaledSize, type ImageCodec } from "../../src/lib/wallpaper";

const PNG = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];
const JPEG = [0xff, 0xd8, 0xff, 0xe0];
const WEBP = [0x52, 0x49, 0x46, 0x46, 1, 2, 3, 4, 0x57, 0x45, 0x42, 0x50];
const file = (head: number[], size = 64) => {
  const b = new Uint8Array(size);
  b.set(head.slice(0, size));
  return b;
};

/** Decodes to the given size; encodes to a data address of the length `lengthAt(longSide)`. */
function codec(width: number, height: number, lengthAt: (longSide: number) => number) {
  const asked: { width: number; height: number; backdrop: string; quality: number }[] = [];
  const c: ImageCodec<null> = {
    decode: async () => ({ width, height, source: null }),
    encode: async (_s, w, h, backdrop, quality) => {
      asked.push({ width: w, height: h, backdrop, quality });
      const prefix = "data:image/jpeg;base64,";
      return prefix + "A".repeat(Math.max(0, lengthAt(Math.max(w, h)) - prefix.length));
    },
  };
  return { c, asked };
}

describe("wallpaper", () => {
  const signatures: { name: string; bytes: Uint8Array; ok: boolean }[] = [
    { name: "JPEG", bytes: file(JPEG), ok: true },
    { name: "PNG", bytes: file(PNG), ok: true },
    { name: "WebP", bytes: file(WEBP), ok: true },
    { name: "RIFF that is not WebP", bytes: file([0x52, 0x49, 0x46, 0x46, 0, 0, 0, 0, 0x57, 0x41, 0x56, 0x45]), ok: false },
    { name: "GIF", bytes: file([0x47, 0x49, 0x46, 0x38, 0x39, 0x61]), ok: false },
    { name: "PNG cut short", bytes: file(PNG.slice(0, 7), 7), ok: false },
  ];
  it.each(signatures)("signature: $name", ({ bytes, ok }) => {
    expect(hasImageSignature(bytes)).toBe(ok);
  });

  const refusals: { name: string; bytes: Uint8Array; width: number; height: number }[] = [
    { name: "11 bytes", bytes: file(JPEG, 11), width: 10, height: 10 },
    { name: "over 12 MiB", bytes: file(JPEG, 12 * 1024 * 1024 + 1), width: 10, height: 10 },
    { name: "not an image", bytes: file([0x25, 0x50, 0x44, 0x46]), width: 10, height: 10 },
    { name: "over 40 million pixels", bytes: file(PNG), width: 8001, height: 5000 },
    { name: "no size", bytes: file(PNG), width: 0, height: 10 },
  ];
  it.each(refusals)("refuses $name", async ({ bytes, width, height }) => {
    const { c, asked } = codec(width, height, () => 1000);
    expect(await prepareWallpaper(bytes, c)).toBeNull();
    expect(asked).toEqual([]);
  });

  it("takes 12 bytes and 12 MiB exactly, and 40 million pixels exactly", async () => {
    for (const size of [12, 12 * 1024 * 1024]) {
      const { c } = codec(8000, 5000, () => 1000);
      expect(await prepareWallpaper(file(JPEG, size), c)).toMatch(/^data:image\/jpeg;/);
    }
  });

  it("tries 1600, 1100 and 760 pixels until the address fits in 850,000 characters", async () => {
    const cases: { lengths: Record<number, number>; sizes: number[]; stored: boolean }[] = [
      { lengths: { 1600: 850_000 }, sizes: [1600], stored: true },
      { lengths: { 1600: 850_001, 1100: 600_000 }, sizes: [1600, 1100], stored: true },
      { lengths: { 1600: 2_000_000, 1100: 900_000, 760: 840_000 }, sizes: [1600, 1100, 760], stored: true },
      { lengths: { 1600: 3_000_000, 1100: 1_500_000, 760: 850_001 }, sizes: [1600, 1100, 760], stored: false },
    ];
    for (const { lengths, sizes, stored } of cases) {
      const { c, asked } = codec(6000, 3000, (side) => lengths[side]);
      const url = await prepareWallpaper(file(PNG), c);
      expect(asked.map((a) => Math.max(a.width, a.height))).toEqual(sizes);
      expect(asked.every((a) => a.backdrop === "#101419" && a.quality === 0.78)).toBe(true);
      expect(url === null ? false : url.length <= 850_000).toBe(stored);
    }
  });

  it("never enlarges, keeps the shape, and refuses a file too big before reading it", async () => {
    expect(scaledSize(800, 600, 1600)).toEqual({ width: 800, height: 600 });
    expect(scaledSize(3000, 6000, 1100)).toEqual({ width: 550, height: 1100 });
    expect(scaledSize(10000, 1, 760)).toEqual({ width: 760, height: 1 });
    const huge = { size: 30_000_000, arrayBuffer: () => Promise.reject(new Error("read")) } as unknown as Blob;
    const { c } = codec(10, 10, () => 100);
    expect(await prepareWallpaperFile(huge, c)).toBeNull();
  });

  it("a decoder or encoder that fails refuses the picture", async () => {
    const failing: ImageCodec<null>[] = [
      { decode: () => Promise.reject(new Error("corrupt")), encode: async () => "data:image/jpeg;base64,AA" },
      { decode: async () => ({ width: 10, height: 10, source: null }), encode: () => Promise.reject(new Error("no canvas")) },
      { decode: async () => ({ width: 10, height: 10, source: null }), encode: async () => "data:image/png;base64,AA" },
    ];
    for (const c of failing) expect(await prepareWallpaper(file(JPEG), c)).toBeNull();
  });
});
