// A chosen picture becomes the workspace background: checked, decoded, scaled
// down and re-encoded as a JPEG small enough for local storage. The decoder and
// the encoder are the web view's; they come in as functions so the rules here
// run without a canvas.
import { WALLPAPER_MAX_CHARS } from "./storage";

export const MIN_BYTES = 12;
export const MAX_BYTES = 12 * 1024 * 1024;
export const MAX_PIXELS = 40_000_000;
export const LONG_SIDES = [1600, 1100, 760] as const;
export const JPEG_QUALITY = 0.78;
export const BACKDROP = "#101419";

export interface Decoded<S> {
  width: number;
  height: number;
  source: S;
}

export interface ImageCodec<S> {
  decode(bytes: Uint8Array): Promise<Decoded<S>>;
  /** Draws onto the backdrop colour at the given size and encodes; answers a data address. */
  encode(source: S, width: number, height: number, backdrop: string, quality: number): Promise<string>;
}

/** JPEG, PNG or WebP by their first bytes; anything else is refused before decoding. */
export function hasImageSignature(b: Uint8Array): boolean {
  const at = (offset: number, sig: number[]) => sig.every((v, i) => b[offset + i] === v);
  return (
    at(0, [0xff, 0xd8, 0xff]) ||
    at(0, [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]) ||
    (at(0, [0x52, 0x49, 0x46, 0x46]) && at(8, [0x57, 0x45, 0x42, 0x50]))
  );
}

/** The size with the longer side at most `longSide`, never enlarged. */
export function scaledSize(width: number, height: number, longSide: number): { width: number; height: number } {
  const scale = Math.min(1, longSide / Math.max(width, height));
  return { width: Math.max(1, Math.round(width * scale)), height: Math.max(1, Math.round(height * scale)) };
}

/** The data address to store, or null when the picture cannot become a background. */
export async function prepareWallpaper<S>(bytes: Uint8Array, codec: ImageCodec<S>): Promise<string | null> {
  if (bytes.length < MIN_BYTES || bytes.length > MAX_BYTES || !hasImageSignature(bytes)) return null;
  let image: Decoded<S>;
  try {
    image = await codec.decode(bytes);
  } catch {
    return null;
  }
  if (!(image.width > 0 && image.height > 0) || image.width * image.height > MAX_PIXELS) return null;
  try {
    for (const side of LONG_SIDES) {
      const { width, height } = scaledSize(image.width, image.height, side);
      const url = await codec.encode(image.source, width, height, BACKDROP, JPEG_QUALITY);
      if (url.startsWith("data:image/jpeg;") && url.length <= WALLPAPER_MAX_CHARS) return url;
    }
  } catch {
    // A canvas that cannot encode leaves the background as it was.
  }
  return null;
}

/** As `prepareWallpaper`, refusing an oversized file before reading it. */
export async function prepareWallpaperFile<S>(file: Blob, codec: ImageCodec<S>): Promise<string | null> {
  if (file.size < MIN_BYTES || file.size > MAX_BYTES) return null;
  return prepareWallpaper(new Uint8Array(await file.arrayBuffer()), codec);
}

/** The web view's own decoder and canvas. */
export const browserCodec: ImageCodec<ImageBitmap> = {
  async decode(bytes) {
    const bitmap = await createImageBitmap(new Blob([bytes as BlobPart]));
    return { width: bitmap.width, height: bitmap.height, source: bitmap };
  },
  async encode(source, width, height, backdrop, quality) {
    const canvas = document.createElement("canvas");
    canvas.width = width;
    canvas.height = height;
    const ctx = canvas.getContext("2d");
    if (!ctx) throw new Error("no canvas");
    ctx.fillStyle = backdrop;
    ctx.fillRect(0, 0, width, height);
    ctx.drawImage(source, 0, 0, width, height);
    return canvas.toDataURL("image/jpeg", quality);
  },
};
